// Picture fixtures for the media tests: small files in every format, made on the spot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace vardel::testing {

struct Rgba {
  std::uint8_t r, g, b, a;
};
using PixelFn = std::function<Rgba(std::uint32_t x, std::uint32_t y)>;


void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// Names in a directory, sorted (none when it is missing).
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// PNG of colour type 2 (RGB), 6 (RGBA), 0 (grey) or 4 (grey + alpha), 8 or 16 bits, with an
// optional eXIf chunk carrying `orientation`. Deflate "stored" blocks: no compressor needed.
std::string png_bytes(std::uint32_t w, std::uint32_t h, int color_type, int bit_depth,
                      const PixelFn& px, std::optional<int> orientation = std::nullopt);
// Only the signature, IHDR and a token IDAT: enough for a decoder's header checks.
std::string png_header_only(std::uint32_t w, std::uint32_t h, int color_type, int bit_depth);
// Baseline JPEG through the rendition encoder, with an APP1 Exif block when `orientation` is set.
std::string jpeg_bytes(std::uint32_t w, std::uint32_t h, const PixelFn& px,
                       std::optional<int> orientation = std::nullopt);
// A TIFF structure with one IFD0 entry, Orientation = value (type SHORT).
std::string exif_tiff(int orientation, bool big_endian);
// A GIF (through giflib) whose frames are each filled with one colour of `frame_colours`.
void write_gif(const std::filesystem::path& path, int w, int h, const std::vector<Rgba>& frames);
// A lossless WebP.
std::string webp_bytes(int w, int h, const PixelFn& px);

struct JpegSegment {
  std::uint8_t marker;
  std::string payload;  // without the length field
};
// The marker segments from SOI up to and including SOS (SOI's payload empty).
std::vector<JpegSegment> jpeg_header_segments(const std::string& jpeg);

}  // namespace vardel::testing
