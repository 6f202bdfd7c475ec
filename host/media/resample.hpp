// Geometry of pictures: the triangle-filter shrink, Exif orientation and the 8-bit RGB form the
// JPEG writer takes.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "media/image.hpp"

namespace vardel::image {

// The size that fits a width x height picture into a square of `longest_side`: both sides scaled
// by min(side / width, side / height) in double precision, rounded half away from zero and at
// least 1. The longer side becomes exactly `longest_side`.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t longest_side);

// Resamples `src` to new_width x new_height with a separable triangle filter in floating point:
// for n source samples shrunk (or grown) to m, s = n / m, support = max(1, s); output x is
// centred on source position (x + 0.5) * s - 0.5 and each source sample i contributes
// max(0, 1 - |i - centre| / support), the weights normalised to 1; results are rounded half away
// from zero and clamped to the sample range. Samples beyond the picture's edge do not exist and
// take no part. Both sizes must be at least 1. A large picture is resampled on up to four
// threads in bands of output rows, with the same result as on one.
Picture resize_triangle(const Picture& src, std::uint32_t new_width, std::uint32_t new_height);

// Turns a picture upright by its Exif Orientation (1-8; anything else is treated as 1).
Picture apply_orientation(Picture src, int orientation);

// Interleaved 8-bit RGB: grey repeated into three channels, 16-bit samples scaled to 0-255.
std::vector<std::uint8_t> to_rgb8(const Picture& src);
// The same, taking the samples over when they already are 8-bit RGB.
std::vector<std::uint8_t> to_rgb8(Picture&& src);

}  // namespace vardel::image
