// Decoded pictures and the decoders for the four formats the host renders: PNG, JPEG, GIF, WebP.
//
// A `Picture` holds samples in the picture's own depth (8 or 16 bits) with one channel (grey) or
// three (colour). Alpha is dropped while decoding: every later step treats each channel on its
// own and the rendition is opaque with the stored colours, so carrying alpha along would only
// cost memory and time without changing one output sample.
//
// Only this library includes the codecs' headers; nothing of them shows in this header.
//
// Thread safety: every function is reentrant; calls on different pictures run in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vardel::image {

enum class Depth { u8, u16 };

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 (grey) or 3 (RGB), interleaved, rows top to bottom, no padding
  Depth depth = Depth::u8;
  std::vector<std::uint8_t> samples8;    // when depth == u8
  std::vector<std::uint16_t> samples16;  // when depth == u16

  static Picture make(std::uint32_t width, std::uint32_t height, int channels, Depth depth);
  std::size_t sample_count() const {
    return static_cast<std::size_t>(width) * height * static_cast<std::size_t>(channels);
  }
};

enum class Format { png, jpeg, gif, webp };

// The format that a lower-cased extension names: png/apng, jpg/jpeg/jfif, gif, webp.
std::optional<Format> format_for_extension(std::string_view lower_ext);

enum class DecodeError {
  open,         // the file cannot be opened or read
  header,       // the headers cannot be read
  too_large,    // the decoded picture would need more than the limit
  orientation,  // the metadata holding the orientation cannot be read
  data,         // the picture data is broken
};

struct Decoded {
  Picture picture;
  int orientation = 1;  // Exif Orientation, 1 to 8
};

// Decodes the first (or only) frame of the file as `format`. `decode_limit` bounds width x height
// x bytes per pixel of the file's own colour type (alpha and 16-bit samples counted), checked
// from the headers before any picture data is decoded. Blocking.
Result<Decoded, DecodeError> decode_file(const std::filesystem::path& path, Format format,
                                         std::uint64_t decode_limit);

// The Orientation tag (0x0112) of IFD0 in a TIFF structure (the body of an Exif block, after
// any "Exif\0\0" prefix, which is also accepted here). 1 when absent, unreadable or outside 1-8.
int exif_orientation(std::span<const std::uint8_t> exif);

}  // namespace vardel::image
