/*
 * Checks how stored pictures become board renditions, and the image code beneath that. The
 * rendition tests write generated pictures into a temporary directory, call make_board_rendition
 * and decode the resulting JPEG to compare size and colours, with tolerances for JPEG loss.
 * Further tests call the decoder's size limit, the Exif reader, the scaler and the orientation
 * code directly, against values worked out by hand. The last group reads the encoder's output
 * marker by marker, so a change in segment order or tables fails even if the picture looks the
 * same.
 */
#include "media/image.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "media/jpeg_writer.hpp"
#include "media/media.hpp"
#include "media/resample.hpp"
#include "test_images.hpp"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using testing::Rgba;
using testing::TempDir;

Rgba grey(std::uint8_t v) { return {v, v, v, 255}; }

// A failed decode is recorded but does not end the test: the caller gets an empty picture, so
// check its size before indexing the samples.
image::Decoded decode(const fs::path& p, image::Format f) {
  auto d = image::decode_file(p, f, RENDITION_DECODE_LIMIT);
  EXPECT_TRUE(d.has_value());
  return d ? std::move(*d) : image::Decoded{};
}

// A rendition made in a fresh directory: its size, or none when no file was written.
struct RenditionCase {
  std::string name;
  // `side` is the limit for the longer edge, in pixels.
  std::uint32_t w, h, side;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> expect;
};

TEST(Rendition, SizesFollowTheLimit) {
  // Sizes are scaled by limit / longer edge. 2049 x 1536 gives 1536 * 2048 / 2049 = 1535.25, hence
  // 1535. The panorama's height would be 0.2 and is held at 1, since a picture needs at least one
  // row. A picture exactly at the limit gets no rendition.
  const std::vector<RenditionCase> cases = {
      {"exactly the board limit", 2048, 1536, 2048, std::nullopt},
      {"one pixel over", 2049, 1536, 2048, std::pair{2048u, 1535u}},
      {"index photograph at its limit", 640, 480, 640, std::nullopt},
      {"index photograph twice too large", 1280, 960, 640, std::pair{640u, 480u}},
      {"panorama", 10000, 1, 2048, std::pair{2048u, 1u}},
      {"tall strip", 3, 5000, 2048, std::pair{1u, 2048u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the file count at the end of the loop exact.
    TempDir dir;
    const fs::path stored = dir.path() / "abc.jpg";
    testing::write_file(stored, testing::jpeg_bytes(c.w, c.h, [](auto x, auto y) {
                          return grey(static_cast<std::uint8_t>((x + y) & 0xFF));
                        }));
    // The output is named after the id, not after the stored file, and the return value says
    // whether a rendition was written.
    const bool made = make_board_rendition(dir.path(), "abc", stored, c.side);
    EXPECT_EQ(made, c.expect.has_value());
    const fs::path out = dir.path() / "abc.board.jpg";
    // Fatal, because the decode below needs the file to be there when one is expected.
    ASSERT_EQ(fs::exists(out), c.expect.has_value());
    if (c.expect) {
      const auto d = decode(out, image::Format::jpeg);
      EXPECT_EQ(d.picture.width, c.expect->first);
      EXPECT_EQ(d.picture.height, c.expect->second);
    }
    // Nothing but the stored file and the rendition: no temporary left behind.
    EXPECT_EQ(testing::list_dir(dir.path()).size(), c.expect ? 2u : 1u);
  }
}

TEST(Rendition, OrientationSixComesOutUpright) {
  // The camera was turned: the stored picture's left edge is the scene's top. Mark the left
  // quarter red, the rest blue.
  TempDir dir;
  // The upper-case extension must be accepted as JPEG too.
  const fs::path stored = dir.path() / "cam.JPG";
  testing::write_file(stored,
                      testing::jpeg_bytes(
                          4000, 3000,
                          [](auto x, auto) {
                            return x < 1000 ? Rgba{230, 20, 20, 255} : Rgba{20, 20, 230, 255};
                          },
                          6));
  // Turning comes with a swap of the edges: 4000 x 3000 becomes 3000 x 4000, which fits the limit
  // as 1536 x 2048. The red quarter then covers rows 0 to 511.
  ASSERT_TRUE(make_board_rendition(dir.path(), "cam", stored, BOARD_RENDITION_MAX_SIDE));
  const fs::path out = dir.path() / "cam.board.jpg";
  const auto d = decode(out, image::Format::jpeg);
  // These two are fatal because the lambda below uses 1536 as the row length.
  ASSERT_EQ(d.picture.width, 1536u);
  ASSERT_EQ(d.picture.height, 2048u);
  EXPECT_EQ(d.orientation, 1);  // no Exif left in the rendition
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    // Samples are packed RGB with no row padding: pixel (768, 100) starts at (100 * 1536 + 768) *
    // 3 = 463104.
    const std::uint8_t* p = d.picture.samples8.data() + (std::size_t{y} * 1536 + x) * 3;
    return Rgba{p[0], p[1], p[2], 255};
  };
  EXPECT_GT(at(768, 100).r, 200);  // the top is red
  EXPECT_LT(at(768, 100).b, 60);
  EXPECT_GT(at(768, 1900).b, 200);  // the bottom is blue
  // The range is APP1 to APP15, where Exif and colour profiles are kept. APP0 is left out of it
  // because the JFIF header belongs there.
  for (const auto& s : testing::jpeg_header_segments(testing::read_file(out))) {
    EXPECT_FALSE(s.marker >= 0xE1 && s.marker <= 0xEF) << "metadata segment " << int(s.marker);
  }
}

TEST(Rendition, AlphaIsDroppedNotBlended) {
  TempDir dir;
  const fs::path stored = dir.path() / "t.png";
  // Colour type 6 is RGBA. The colour is constant while alpha alternates between 128 and 0, so any
  // use of alpha would show: blending on black at 128 would turn 200 into about 100.
  testing::write_file(stored, testing::png_bytes(3000, 8, 6, 8, [](auto x, auto) {
                        return Rgba{200, 100, 50, static_cast<std::uint8_t>(x & 1 ? 0 : 128)};
                      }));
  ASSERT_TRUE(make_board_rendition(dir.path(), "t", stored, 2048));
  const auto d = decode(dir.path() / "t.board.jpg", image::Format::jpeg);
  ASSERT_EQ(d.picture.channels, 3);
  // One step is one RGB pixel. A margin of 3 allows for scaling and JPEG rounding but not for
  // blending.
  for (std::size_t i = 0; i < d.picture.samples8.size(); i += 3) {
    ASSERT_NEAR(d.picture.samples8[i], 200, 3);
    ASSERT_NEAR(d.picture.samples8[i + 1], 100, 3);
    ASSERT_NEAR(d.picture.samples8[i + 2], 50, 3);
  }
}

TEST(Rendition, FormatsByExtensionOnly) {
  TempDir dir;
  // Both pictures are 3000 pixels wide, above the limit of 2048, so a refusal below cannot come
  // from the size.
  const std::string png = testing::png_bytes(3000, 4, 2, 8, [](auto, auto) { return grey(9); });
  const std::string jpeg = testing::jpeg_bytes(3000, 4, [](auto, auto) { return grey(9); });
  struct Case {
    std::string file;
    // Points at one of the two strings above, which outlive the table.
    const std::string* bytes;
    bool made;
  };
  const std::vector<Case> cases = {
      {"a.jpg", &png, false},                          // a PNG under a JPEG name is not sniffed
      {"b", &jpeg, false},                             // no extension
      {"c.bmp", &jpeg, false},                         // not a format that gets renditions
      {"d.svg", &png, false},  {"e.PNG", &png, true},  // extensions compare in lower case
      {"f.jfif", &jpeg, true}, {"g.apng", &png, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::write_file(dir.path() / c.file, *c.bytes);
    // The cases share one directory, so each file starts with a letter of its own; that letter is
    // the id and keeps the renditions apart.
    const std::string id = c.file.substr(0, 1);
    EXPECT_EQ(make_board_rendition(dir.path(), id, dir.path() / c.file, 2048), c.made);
    EXPECT_EQ(fs::exists(dir.path() / (id + ".board.jpg")), c.made);
  }
}

TEST(Rendition, DecodeLimitIsCheckedFromTheHeaders) {
  TempDir dir;
  // 16384 x 16384 RGBA at 8 bits would need 1 GiB: refused from its header alone (the picture
  // data here is a token that would not decode).
  testing::write_file(dir.path() / "big.png", testing::png_header_only(16384, 16384, 6, 8));
  auto big = image::decode_file(dir.path() / "big.png", image::Format::png, RENDITION_DECODE_LIMIT);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), image::DecodeError::too_large);
  EXPECT_FALSE(make_board_rendition(dir.path(), "big", dir.path() / "big.png", 2048));
  EXPECT_FALSE(fs::exists(dir.path() / "big.board.jpg"));
  // The bound counts bytes of the file's own colour type: 100 x 100 RGBA is 40,000 bytes, and a
  // limit of exactly that lets it through to the (broken) data.
  testing::write_file(dir.path() / "edge.png", testing::png_header_only(100, 100, 6, 8));
  // The error tells how far the decoder got: `data` means the size check passed and the pixel data
  // failed, `too_large` means it stopped at the header. So 40,000 bytes against a limit of 40,000
  // is allowed, and one byte less is not.
  auto edge = image::decode_file(dir.path() / "edge.png", image::Format::png, 40'000);
  ASSERT_FALSE(edge.has_value());
  EXPECT_EQ(edge.error(), image::DecodeError::data);
  auto over = image::decode_file(dir.path() / "edge.png", image::Format::png, 39'999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), image::DecodeError::too_large);
  // A 16-bit RGB PNG counts 6 bytes per pixel, a JPEG in colour 3.
  testing::write_file(dir.path() / "deep.png", testing::png_header_only(100, 100, 2, 16));
  // 100 * 100 * 6 = 60,000 bytes, one more than the limit given.
  EXPECT_EQ(image::decode_file(dir.path() / "deep.png", image::Format::png, 59'999).error(),
            image::DecodeError::too_large);
  testing::write_file(dir.path() / "c.jpg",
                      testing::jpeg_bytes(100, 100, [](auto, auto) { return grey(3); }));
  EXPECT_EQ(image::decode_file(dir.path() / "c.jpg", image::Format::jpeg, 29'999).error(),
            image::DecodeError::too_large);
  // This file is a complete JPEG, so at exactly 100 * 100 * 3 = 30,000 bytes it decodes to the
  // end.
  EXPECT_TRUE(image::decode_file(dir.path() / "c.jpg", image::Format::jpeg, 30'000).has_value());
}

TEST(Rendition, AnimatedGifGivesItsFirstFrame) {
  TempDir dir;
  // The first frame is red and the second green, so the red and green samples checked below tell
  // which one was used. The height is 6 * 2048 / 3000 = 4.1, hence 4.
  testing::write_gif(dir.path() / "anim.gif", 3000, 6, {{250, 0, 0, 255}, {0, 250, 0, 255}});
  ASSERT_TRUE(make_board_rendition(dir.path(), "anim", dir.path() / "anim.gif", 2048));
  const auto d = decode(dir.path() / "anim.board.jpg", image::Format::jpeg);
  EXPECT_EQ(d.picture.width, 2048u);
  EXPECT_EQ(d.picture.height, 4u);
  EXPECT_GT(d.picture.samples8[0], 200);
  EXPECT_LT(d.picture.samples8[1], 60);
}

TEST(Rendition, WebPAndSixteenBitPng) {
  TempDir dir;
  testing::write_file(dir.path() / "w.webp", testing::webp_bytes(2500, 10, [](auto, auto) {
                        return Rgba{10, 120, 240, 255};
                      }));
  ASSERT_TRUE(make_board_rendition(dir.path(), "w", dir.path() / "w.webp", 2048));
  auto d = decode(dir.path() / "w.board.jpg", image::Format::jpeg);
  EXPECT_EQ(d.picture.width, 2048u);
  EXPECT_NEAR(d.picture.samples8[2], 240, 3);

  // Colour type 4 at 16 bits is grey with alpha. The grey is taken from the first component, 77,
  // and has to survive the step down to 8 bits; the alpha of 10 must not darken it.
  testing::write_file(dir.path() / "s.png", testing::png_bytes(700, 7, 4, 16, [](auto, auto) {
                        return Rgba{77, 0, 0, 10};
                      }));
  ASSERT_TRUE(make_board_rendition(dir.path(), "s", dir.path() / "s.png", 640));
  d = decode(dir.path() / "s.board.jpg", image::Format::jpeg);
  EXPECT_EQ(d.picture.width, 640u);
  EXPECT_NEAR(d.picture.samples8[0], 77, 2);
  EXPECT_NEAR(d.picture.samples8[1], 77, 2);  // grey repeated into all three channels
}

// For a PNG the orientation comes from its eXIf chunk. Value 8 is a quarter turn, so 300 x 100
// becomes 100 x 300 and then 50 x 150 under the limit of 150.
TEST(Rendition, PngOrientationFromEXIf) {
  TempDir dir;
  testing::write_file(dir.path() / "o.png",
                      testing::png_bytes(
                          300, 100, 2, 8, [](auto, auto) { return grey(1); }, 8));
  ASSERT_TRUE(make_board_rendition(dir.path(), "o", dir.path() / "o.png", 150));
  const auto d = decode(dir.path() / "o.board.jpg", image::Format::jpeg);
  EXPECT_EQ(d.picture.width, 50u);
  EXPECT_EQ(d.picture.height, 150u);
}

TEST(Exif, OrientationTag) {
  // TIFF data may be in either byte order, so each case runs in both.
  for (bool big : {false, true}) {
    for (int v = 1; v <= 8; ++v) {
      const std::string t = testing::exif_tiff(v, big);
      EXPECT_EQ(
          image::exif_orientation({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}), v);
    }
    // Orientations run from 1 to 8. Anything else, like a missing or damaged tag, has to read as
    // 1, which leaves the picture as it is.
    const std::string bad = testing::exif_tiff(9, big);
    EXPECT_EQ(
        image::exif_orientation({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}),
        1);
    // A TIFF header of 8 bytes, an entry count of 2 and one entry of 12 need at least 22 bytes, so
    // 20 cannot hold the tag and the reader must stop at the end of its input.
    const std::string cut = testing::exif_tiff(6, big).substr(0, 20);
    EXPECT_EQ(
        image::exif_orientation({reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()}),
        1);
  }
  // The explicit length of 6 keeps the two NUL bytes, which a plain literal would lose. The reader
  // has to accept the data with this JPEG APP1 prefix as well as without it.
  const std::string prefixed = std::string("Exif\0\0", 6) + testing::exif_tiff(3, false);
  EXPECT_EQ(image::exif_orientation(
                {reinterpret_cast<const std::uint8_t*>(prefixed.data()), prefixed.size()}),
            3);
}

// The longer edge becomes the limit and the other is rounded to the nearest pixel, but not below
// 1: 1535.25 goes down to 1535 and 682.67 up to 683.
TEST(Resample, FitWithin) {
  EXPECT_EQ(image::fit_within(2049, 1536, 2048), (std::pair{2048u, 1535u}));
  EXPECT_EQ(image::fit_within(4000, 3000, 2048), (std::pair{2048u, 1536u}));
  EXPECT_EQ(image::fit_within(10000, 1, 2048), (std::pair{2048u, 1u}));
  EXPECT_EQ(image::fit_within(1280, 960, 640), (std::pair{640u, 480u}));
  EXPECT_EQ(image::fit_within(3000, 1000, 2048), (std::pair{2048u, 683u}));  // 682.67
}

TEST(Resample, TriangleWeightsByHand) {
  // 4 -> 2: s = 2, support 2. Output 0 is centred on 0.5 with weights .75 .75 .25 (sum 1.75);
  // output 1 on 2.5 with .25 .75 .75.
  image::Picture p = image::Picture::make(4, 1, 1, image::Depth::u8);
  p.samples8 = {0, 100, 200, 255};
  const image::Picture out = image::resize_triangle(p, 2, 1);
  // (0 * .75 + 100 * .75 + 200 * .25) / 1.75 = 71.4 and (100 * .25 + 200 * .75 + 255 * .75) / 1.75
  // = 209.3. Dividing by the weights actually used keeps the edges from darkening where the filter
  // reaches outside the picture.
  EXPECT_EQ(out.samples8, (std::vector<std::uint8_t>{71, 209}));
  // 16-bit samples keep their range.
  image::Picture q = image::Picture::make(1, 4, 1, image::Depth::u16);
  q.samples16 = {0, 10000, 20000, 65535};
  // One column of four rows, so this also covers the vertical direction; the weights are the same
  // as above.
  const image::Picture vq = image::resize_triangle(q, 1, 2);
  EXPECT_EQ(vq.samples16[0], 7143);   // (7500 + 5000) / 1.75 = 7142.86
  EXPECT_EQ(vq.samples16[1], 38086);  // (2500 + 15000 + 49151.25) / 1.75 = 38086.4
}

TEST(Resample, EveryOrientation) {
  // 3 x 2 picture with samples 0..5 row by row:  0 1 2 / 3 4 5.
  image::Picture p = image::Picture::make(3, 2, 1, image::Depth::u8);
  p.samples8 = {0, 1, 2, 3, 4, 5};
  // Each row is the result read row by row. For 6 the first output row is the left column from
  // bottom to top, 3 0, followed by 4 1 and 5 2.
  const std::vector<std::vector<std::uint8_t>> expect = {
      {0, 1, 2, 3, 4, 5},  // 1
      {2, 1, 0, 5, 4, 3},  // 2 mirrored
      {5, 4, 3, 2, 1, 0},  // 3 turned 180
      {3, 4, 5, 0, 1, 2},  // 4 flipped
      {0, 3, 1, 4, 2, 5},  // 5 transposed
      {3, 0, 4, 1, 5, 2},  // 6 turned 90 clockwise
      {5, 2, 4, 1, 3, 0},  // 7 transverse
      {2, 5, 1, 4, 0, 3},  // 8 turned 270 clockwise
  };
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const image::Picture r = image::apply_orientation(p, o);
    EXPECT_EQ(r.samples8, expect[static_cast<std::size_t>(o - 1)]);
    // Orientations 5 to 8 swap the axes, so 3 x 2 becomes 2 x 3. The samples alone would not show
    // a wrong width.
    EXPECT_EQ(r.width, o >= 5 ? 2u : 3u);
  }
}

// The rendition file, marker by marker.
TEST(JpegLayout, SegmentsAndTables) {
  std::vector<std::uint8_t> rgb(40 * 24 * 3, 128);
  const auto jpeg = image::encode_jpeg(rgb, 40, 24, RENDITION_JPEG_QUALITY);
  ASSERT_TRUE(jpeg.has_value());
  const std::string bytes(jpeg->begin(), jpeg->end());
  const auto segs = testing::jpeg_header_segments(bytes);
  std::vector<int> markers;
  for (const auto& s : segs) markers.push_back(s.marker);
  // In order: SOI, APP0, SOF0, two DQT, four DHT, SOS. The frame header stands before the
  // quantisation tables, and each table has a segment of its own; the indexes below rely on this.
  EXPECT_EQ(markers,
            (std::vector<int>{0xD8, 0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
  ASSERT_EQ(segs.size(), 10u);
  // Version 1.2, no density unit, a 1 x 1 ratio and no thumbnail. The length is given because the
  // payload contains NUL bytes.
  EXPECT_EQ(segs[1].payload, std::string("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14));
  // 8-bit samples, height 0x18 = 24, width 0x28 = 40 and three components. Each has sampling 0x11,
  // so the chroma keeps full resolution; the first uses quantisation table 0, the other two table
  // 1.
  EXPECT_EQ(segs[2].payload,
            std::string("\x08\x00\x18\x00\x28\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 15));
  // Annex K tables scaled by 36 %, in zig-zag order.
  static const int kLuma[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
  static const int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  // Entry i is the row-by-row index of the i-th coefficient in file order: entry 2 is 8, the first
  // value of the second row.
  static const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  for (int t = 0; t < 2; ++t) {
    const std::string& q = segs[3 + static_cast<std::size_t>(t)].payload;
    // One byte for precision and table id, then 64 divisors.
    ASSERT_EQ(q.size(), 65u);
    EXPECT_EQ(q[0], static_cast<char>(t));  // 8-bit precision, table id t
    const int* base = t == 0 ? kLuma : kChroma;
    for (int i = 0; i < 64; ++i) {
      // Adding 50 rounds to the nearest: 16 gives 626 / 100 = 6 and 99 gives 3614 / 100 = 36. The
      // clamp keeps the divisor from being 0 and within one byte.
      const int expect = std::clamp((base[kZigzag[i]] * 36 + 50) / 100, 1, 255);
      EXPECT_EQ(static_cast<std::uint8_t>(q[1 + static_cast<std::size_t>(i)]), expect)
          << "table " << t << " at " << i;
    }
  }
  // The natural first rows the layout promises.
  const std::string& luma = segs[3].payload;
  // The file positions of the first row's eight values, the inverse of kZigzag. With the literal
  // results below, this check does not depend on the formula above.
  const int row_zz[8] = {0, 1, 5, 6, 14, 15, 27, 28};
  const int luma_row[8] = {6, 4, 4, 6, 9, 14, 18, 22};
  const int chroma_row[8] = {6, 6, 9, 17, 36, 36, 36, 36};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(static_cast<std::uint8_t>(luma[1 + static_cast<std::size_t>(row_zz[i])]),
              luma_row[i]);
    EXPECT_EQ(static_cast<std::uint8_t>(segs[4].payload[1 + static_cast<std::size_t>(row_zz[i])]),
              chroma_row[i]);
  }
  // DC0, AC0, DC1, AC1 with the typical tables' code counts.
  const std::string dc_luma_bits("\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00",
                                 16);
  const std::string dc_chroma_bits(
      "\x00\x03\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00", 16);
  // Sixteen counts, one for each code length from 1 to 16 bits. These add up to 162, the number of
  // symbols that must follow.
  const std::string ac_luma_bits("\x00\x02\x01\x03\x03\x02\x04\x03\x05\x05\x04\x04\x00\x00\x01\x7d",
                                 16);
  const std::string ac_chroma_bits(
      "\x00\x02\x01\x02\x04\x04\x03\x04\x07\x05\x04\x04\x00\x01\x02\x77", 16);
  // The byte before the counts holds the table class in its high half (0 DC, 1 AC) and the id in
  // its low half. Here it is NUL, so it needs the constructor with a length.
  EXPECT_EQ(segs[5].payload.substr(0, 17), std::string("\x00", 1) + dc_luma_bits);
  EXPECT_EQ(segs[6].payload.substr(0, 17), "\x10" + ac_luma_bits);
  EXPECT_EQ(segs[7].payload.substr(0, 17), "\x01" + dc_chroma_bits);
  EXPECT_EQ(segs[8].payload.substr(0, 17), "\x11" + ac_chroma_bits);
  // One id byte and 16 counts make 17, followed by one symbol for each code: 12 for DC and 162 for
  // AC.
  EXPECT_EQ(segs[5].payload.size(), 17u + 12u);
  EXPECT_EQ(segs[6].payload.size(), 17u + 162u);
  // A single scan holds all three components: the first uses Huffman tables 0, the others tables
  // 1. The last three bytes select coefficients 0 to 63 at full precision, as baseline JPEG
  // requires.
  EXPECT_EQ(segs[9].payload, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10));
  // No restart markers anywhere and EOI last.
  EXPECT_EQ(bytes.find("\xFF\xDD"), std::string::npos);
  // Searching the raw bytes works because an 0xFF within the compressed data is followed by a
  // stuffed 0x00, so such a pair would be a real marker.
  for (int m = 0xD0; m <= 0xD7; ++m) {
    EXPECT_EQ(bytes.find(std::string{'\xFF', static_cast<char>(m)}), std::string::npos);
  }
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
}

TEST(JpegLayout, ReorderRefusesGarbage) {
  // A correct SOI followed by 0x00 where the next marker's 0xFF has to be. The function must
  // return nothing instead of a partly reordered header.
  const std::uint8_t junk[] = {0xFF, 0xD8, 0x00, 0x01};
  EXPECT_FALSE(image::reorder_header_segments(junk).has_value());
}

}  // namespace
}  // namespace vardel
