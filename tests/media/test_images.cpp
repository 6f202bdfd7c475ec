/*
 * Makes media files for the tests and reads results back. PNGs are put together byte by byte, with
 * their own checksums and uncompressed deflate data, which allows odd depths and files that are
 * only a header. JPEG, GIF and WebP go through encoders, and an Exif block is spliced into the
 * finished JPEG. exif_tiff() serves both Exif carriers, big-endian for PNG and little-endian for
 * JPEG, so readers meet both byte orders.
 */
#include "test_images.hpp"

#include <gif_lib.h>
#include <webp/encode.h>

#include <array>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>

#include "media/jpeg_writer.hpp"

namespace vardel::testing {
namespace fs = std::filesystem;

// Creates missing parent directories and replaces an existing file. Binary mode keeps the bytes
// exactly as given.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads report a missing directory through ec instead of throwing, so the
  // loop body never runs and the list stays empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The CRC-32 that PNG uses: the register starts as all ones and is inverted at the end. The table
// holds the effect of eight single-bit steps for each byte value.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG fields and the zlib checksum require: 0x01020304 becomes 01
// 02 03 04.
void put32(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

// The length counts the body alone, while the checksum covers the type and the body. An empty IEND
// therefore has length 0 but still a CRC over its four letters.
void chunk(std::string& png, const char* type, const std::string& body) {
  put32(png, static_cast<std::uint32_t>(body.size()));
  std::string typed = std::string(type, 4) + body;
  png += typed;
  put32(png, crc32(typed));
}

// Thirteen bytes: two sizes of four, depth, colour type, and three zeros for compression, filter
// and interlace method.
std::string ihdr(std::uint32_t w, std::uint32_t h, int color_type, int bit_depth) {
  std::string b;
  put32(b, w);
  put32(b, h);
  b.push_back(static_cast<char>(bit_depth));
  b.push_back(static_cast<char>(color_type));
  b.append(3, '\0');
  return b;
}

const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

std::string png_bytes(std::uint32_t w, std::uint32_t h, int color_type, int bit_depth,
                      const PixelFn& px, std::optional<int> orientation) {
  // Samples per pixel: 3 for RGB, 4 for RGBA, 1 for grey, 2 for grey with alpha. The grey types
  // take their value from the red component.
  const int channels = color_type == 2 ? 3 : color_type == 6 ? 4 : color_type == 0 ? 1 : 2;
  const int bytes = bit_depth / 8;
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back('\0');  // filter: none
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba c = px(x, y);
      std::uint8_t v[4];
      if (channels >= 3) {
        v[0] = c.r, v[1] = c.g, v[2] = c.b, v[3] = c.a;
      } else {
        v[0] = c.r, v[1] = c.a;
      }
      for (int k = 0; k < channels; ++k) {
        raw.push_back(static_cast<char>(v[k]));
        // Writing the byte twice scales the full 8-bit range to the full 16-bit one: 128 becomes
        // 0x8080, which is 32896.
        if (bytes == 2) raw.push_back(static_cast<char>(v[k]));  // 16-bit: v * 257
      }
    }
  }
  // zlib stream of stored blocks.
  std::string z = "\x78\x01";
  std::size_t at = 0;
  // A stored block holds at most 65535 bytes: 70000 bytes become a block of 65535 with flag 0 and
  // one of 4465 with flag 1. Length and its complement are little-endian. The loop tests at the
  // end so that empty data still gets the final block deflate needs.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 over the raw bytes, not over the block headers; zlib stores it big-endian after the
  // last block.
  std::uint32_t a = 1, b = 0;
  for (char ch : raw) {
    a = (a + static_cast<std::uint8_t>(ch)) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string png = kPngSignature;
  chunk(png, "IHDR", ihdr(w, h, color_type, bit_depth));
  if (orientation) chunk(png, "eXIf", exif_tiff(*orientation, true));
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

// The IDAT holds a zlib header and no pixels, so huge dimensions can be declared without building
// an image of that size.
std::string png_header_only(std::uint32_t w, std::uint32_t h, int color_type, int bit_depth) {
  std::string png = kPngSignature;
  chunk(png, "IHDR", ihdr(w, h, color_type, bit_depth));
  chunk(png, "IDAT", std::string("\x78\x01", 2));
  chunk(png, "IEND", "");
  return png;
}

std::string exif_tiff(int orientation, bool big) {
  std::string t;
  auto p16 = [&](unsigned v) {
    if (big) {
      t.push_back(static_cast<char>(v >> 8)), t.push_back(static_cast<char>(v));
    } else {
      t.push_back(static_cast<char>(v)), t.push_back(static_cast<char>(v >> 8));
    }
  };
  auto p32 = [&](std::uint32_t v) {
    if (big) {
      p16(v >> 16), p16(v & 0xFFFF);
    } else {
      p16(v & 0xFFFF), p16(v >> 16);
    }
  };
  t += big ? "MM" : "II";
  p16(42);
  // IFD0 starts at offset 8, directly after the byte order mark, the number 42 and this field (2 +
  // 2 + 4 bytes).
  p32(8);
  p16(2);                               // two entries: another tag first, so the reader has to walk
  p16(0x010F), p16(2), p32(1), p32(0);  // Make, ASCII, empty
  // A SHORT sits in the first two bytes of the four-byte value field in either byte order, so it
  // is written as two halves. A single p32 would misplace it in the big-endian form.
  p16(0x0112), p16(3), p32(1), p16(static_cast<unsigned>(orientation)), p16(0);  // Orientation
  p32(0);
  return t;
}

std::string jpeg_bytes(std::uint32_t w, std::uint32_t h, const PixelFn& px,
                       std::optional<int> orientation) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba c = px(x, y);
      std::uint8_t* p = rgb.data() + (std::size_t{y} * w + x) * 3;
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
  auto jpeg = image::encode_jpeg(rgb, w, h, 90);
  if (!jpeg) throw std::runtime_error("encode failed");
  std::string out(jpeg->begin(), jpeg->end());
  if (orientation) {
    // The explicit length 6 keeps the two zero bytes, which a plain C string would lose. PNG's
    // eXIf chunk takes the TIFF data without this prefix.
    const std::string body = std::string("Exif\0\0", 6) + exif_tiff(*orientation, false);
    std::string app1 = "\xFF\xE1";
    // The segment length includes its own two bytes: 6 for the prefix, 38 for the TIFF data and 2
    // make 46.
    app1.push_back(static_cast<char>((body.size() + 2) >> 8));
    app1.push_back(static_cast<char>((body.size() + 2) & 0xFF));
    app1 += body;
    // Offset 2 is just behind the SOI marker, ahead of every other segment.
    out.insert(2, app1);
  }
  return out;
}

void write_gif(const fs::path& path, int w, int h, const std::vector<Rgba>& frames) {
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  if (gif == nullptr) throw std::runtime_error("gif open");
  // The frame number doubles as the pixel value, so callers may pass at most four frames for this
  // table of four colours.
  GifColorType colours[4] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  for (std::size_t i = 0; i < frames.size() && i < 4; ++i) {
    colours[i] = {frames[i].r, frames[i].g, frames[i].b};
  }
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 2, 0, map);
  std::vector<GifPixelType> line(static_cast<std::size_t>(w));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    std::fill(line.begin(), line.end(), static_cast<GifPixelType>(f));
    for (int y = 0; y < h; ++y) EGifPutLine(gif, line.data(), w);
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &err);
}

std::string webp_bytes(int w, int h, const PixelFn& px) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgba c = px(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out);
  // The encoder allocates the output; it is copied into the string before WebPFree releases it.
  std::string bytes(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return bytes;
}

std::vector<JpegSegment> jpeg_header_segments(const std::string& j) {
  std::vector<JpegSegment> segs;
  if (j.size() < 2) return segs;
  segs.push_back({0xD8, {}});
  std::size_t at = 2;
  while (at + 4 <= j.size()) {
    const auto marker = static_cast<std::uint8_t>(j[at + 1]);
    const std::size_t len =
        (static_cast<std::uint8_t>(j[at + 2]) << 8) | static_cast<std::uint8_t>(j[at + 3]);
    // The length field counts itself, so the payload is len - 2 bytes. A segment at offset 2 with
    // length 46 has 44 payload bytes, and the next begins at 50.
    segs.push_back({marker, j.substr(at + 4, len - 2)});
    // Compressed scan data follows SOS and has no length fields to step over, so the walk ends
    // here.
    if (marker == 0xDA) break;
    at += 2 + len;
  }
  return segs;
}

}  // namespace vardel::testing
