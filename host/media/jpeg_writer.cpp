#include "media/jpeg_writer.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// jpeglib.h needs stdio's FILE declared first.
#include <jpeglib.h>

namespace vardel::image {
namespace {

struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}
void no_output(j_common_ptr) {}

// Kept in the caller's frame so that a longjmp out of libjpeg loses nothing (see image.cpp).
struct EncodeRun {
  jpeg_compress_struct cinfo;
  ErrorJump err;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool created = false;
};

[[gnu::noinline]] bool encode_into(EncodeRun& run, const std::uint8_t* rgb, std::uint32_t width,
                                   std::uint32_t height, int quality) {
  jpeg_compress_struct& c = run.cinfo;
  c.err = jpeg_std_error(&run.err.mgr);
  run.err.mgr.error_exit = error_exit;
  run.err.mgr.output_message = no_output;
  if (setjmp(run.err.jump)) return false;
  jpeg_create_compress(&c);
  run.created = true;
  jpeg_mem_dest(&c, &run.buffer, &run.size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Defaults give the Annex K Huffman tables, no restart markers, no optimised coding and the
  // slow-but-exact integer DCT.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCbCr);
  jpeg_set_quality(&c, quality, TRUE);  // baseline: tables clamped to 1..255
  for (int i = 0; i < 3; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  c.optimize_coding = FALSE;
  c.restart_interval = 0;
  c.write_JFIF_header = TRUE;
  c.JFIF_major_version = 1;
  c.JFIF_minor_version = 2;
  c.density_unit = 0;
  c.X_density = 1;
  c.Y_density = 1;
  c.write_Adobe_marker = FALSE;
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

struct Segment {
  int key;
  std::size_t begin;
  std::size_t end;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb,
                                                     std::uint32_t width, std::uint32_t height,
                                                     int quality) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) return std::nullopt;
  if (rgb.size() != std::size_t{width} * height * 3) return std::nullopt;
  auto run = std::make_unique<EncodeRun>();
  const bool ok = encode_into(*run, rgb.data(), width, height, quality);
  if (run->created) jpeg_destroy_compress(&run->cinfo);
  std::optional<std::vector<std::uint8_t>> result;
  if (ok && run->buffer != nullptr) {
    result = reorder_header_segments({run->buffer, static_cast<std::size_t>(run->size)});
  }
  std::free(run->buffer);
  return result;
}

std::optional<std::vector<std::uint8_t>> reorder_header_segments(std::span<const std::uint8_t> j) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
  // libjpeg writes its tables before the frame header; the rendition's layout puts the frame
  // header first. Every segment is moved whole, so the bytes themselves stay libjpeg's.
  std::vector<Segment> segments;
  std::size_t at = 2;
  std::size_t sos = 0;
  for (;;) {
    if (at + 4 > j.size() || j[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = j[at + 1];
    const std::size_t len = (std::size_t{j[at + 2]} << 8) | j[at + 3];
    if (len < 2 || at + 2 + len > j.size()) return std::nullopt;
    if (marker == 0xDA) {
      sos = at;
      break;
    }
    int key = 1;  // APPn other than APP0, COM and anything unknown keep their place after APP0
    if (marker == 0xE0) {
      key = 0;
    } else if (marker == 0xC0) {
      key = 2;
    } else if (marker == 0xDB && len > 2) {
      key = 10 + (j[at + 4] & 0x0F);  // by table id
    } else if (marker == 0xC4 && len > 2) {
      const int tc = j[at + 4] >> 4;    // 0 = DC, 1 = AC
      const int th = j[at + 4] & 0x0F;  // table id
      key = 20 + th * 2 + tc;
    }
    segments.push_back({key, at, at + 2 + len});
    at += 2 + len;
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.key < b.key; });
  std::vector<std::uint8_t> out;
  out.reserve(j.size());
  out.insert(out.end(), j.begin(), j.begin() + 2);
  for (const Segment& s : segments) {
    out.insert(out.end(), j.begin() + static_cast<std::ptrdiff_t>(s.begin),
               j.begin() + static_cast<std::ptrdiff_t>(s.end));
  }
  out.insert(out.end(), j.begin() + static_cast<std::ptrdiff_t>(sos), j.end());
  return out;
}

}  // namespace vardel::image
