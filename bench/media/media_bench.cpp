// Rendition time for a 4000 x 3000 JPEG and PNG, next to ImageMagick's `convert -resize
// 2048x2048` and libvips' `vipsthumbnail -s 2048` on the same files (each run when installed),
// and the throughput of a 100 MB upload through the multipart reader to the disk, next to a plain
// write of the same bytes and the reader alone.
//
// Usage: vardel_media_bench [work-dir]   (default: a fresh directory under /tmp)
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/jpeg_writer.hpp"
#include "media/media.hpp"
#include "media/multipart.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Something like a photograph: smooth light with fine grain, so both codecs have real work.
std::vector<std::uint8_t> scene(std::uint32_t w, std::uint32_t h) {
  // Three bytes per pixel, row after row: 4000 x 3000 gives 36,000,000 bytes. Widening w first
  // keeps the product out of 32-bit arithmetic.
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  // The fixed seed gives repeated runs of the same build the same picture, so their timings can be
  // compared.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> grain(-12, 12);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fx = x / static_cast<double>(w), fy = y / static_cast<double>(h);
      // The three waves stay within 28 to 228, 38 to 218 and 30 to 190. With 12 of grain either
      // way the extremes are 16 and 240, so the clamp below is a guard for changed constants.
      const int base[3] = {static_cast<int>(128 + 100 * std::sin(fx * 9 + fy * 3)),
                           static_cast<int>(128 + 90 * std::cos(fy * 7 - fx * 2)),
                           static_cast<int>(110 + 80 * std::sin((fx + fy) * 5))};
      for (int c = 0; c < 3; ++c) {
        rgb[(std::size_t{y} * w + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(base[c] + grain(rng), 0, 255));
      }
    }
  }
  return rgb;
}

// Writes tightly packed 8-bit RGB, so rgb must hold w * h * 3 bytes. libpng needs this order:
// output and header settings first, then the info, the rows from top to bottom, and the end.
void write_png(const fs::path& path, const std::vector<std::uint8_t>& rgb, std::uint32_t w,
               std::uint32_t h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rgb.data() + std::size_t{y} * w * 3);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sorts its own copy, so the caller's order stays as it was. Five runs give index 2, the middle
// one; an even count gives the upper of the two middle values. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The shell's command -v exits with 0 when it finds the tool, and it takes a bare name as well as
// a full path.
bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns the median in seconds, or -1 as soon as one run fails. The time includes starting the
// shell and the tool, which the in-process rendition does not pay.
double time_command(const std::string& cmd, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return -1;
    t.push_back(seconds_since(start));
  }
  return median(t);
}

// A multipart body of one file part of `size` bytes, produced in large copies.
class BodySource final : public vardel::ByteSource {
 public:
  BodySource(std::string head, std::uint64_t size, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), size_(size), filler_(1 << 20, 'v') {}
  // Serves the body as three regions in turn and does not cross from one to the next within a
  // call, so a read may be shorter than buf. With a 10-byte head, a size of 100 and a 64-byte
  // buffer, the calls return 10, 64, 36 and then the tail; after that 0 marks the end.
  vardel::Result<std::size_t> read(std::span<char> buf) override {
    const std::uint64_t total = head_.size() + size_ + tail_.size();
    if (at_ >= total) return std::size_t{0};
    std::size_t n = 0;
    if (at_ < head_.size()) {
      n = std::min(buf.size(), head_.size() - static_cast<std::size_t>(at_));
      std::memcpy(buf.data(), head_.data() + at_, n);
    } else if (at_ < head_.size() + size_) {
      // The filler size is a third limit because the copy starts at the front of that 1 MiB block
      // every time. Repeating it avoids holding the whole part in memory.
      n = static_cast<std::size_t>(
          std::min<std::uint64_t>({buf.size(), head_.size() + size_ - at_, filler_.size()}));
      std::memcpy(buf.data(), filler_.data(), n);
    } else {
      const std::size_t off = static_cast<std::size_t>(at_ - head_.size() - size_);
      n = std::min(buf.size(), tail_.size() - off);
      std::memcpy(buf.data(), tail_.data() + off, n);
    }
    at_ += n;
    return n;
  }

 private:
  std::string head_, tail_;
  std::uint64_t size_;
  std::string filler_;
  // Position in the whole body, counted across head, filler and tail. Nothing rewinds it, so each
  // measurement below needs a new BodySource.
  std::uint64_t at_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vardel-media-bench";
  fs::create_directories(work);
  constexpr std::uint32_t W = 4000, H = 3000;
  const auto rgb = scene(W, H);
  const auto jpeg = vardel::image::encode_jpeg(rgb, W, H, 90);
  const fs::path jpg_path = work / "scene.jpg";
  // Both fixtures come from the same pixels, so a difference between their timings is due to the
  // file format.
  const fs::path png_path = work / "scene.png";
  std::ofstream(jpg_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()),
             static_cast<std::streamsize>(jpeg->size()));
  write_png(png_path, rgb, W, H);
  std::printf("fixtures: %s (%zu bytes), %s (%ju bytes)\n", jpg_path.c_str(), jpeg->size(),
              png_path.c_str(), static_cast<std::uintmax_t>(fs::file_size(png_path)));

  constexpr int kRuns = 5;
  const bool magick = have("/usr/bin/convert");
  const bool vips = have("vipsthumbnail");
  for (const fs::path& in : {jpg_path, png_path}) {
    std::vector<double> ours;
    for (int i = 0; i < kRuns; ++i) {
      // Removes the previous result outside the timed span, so no run starts with a finished
      // rendition in place.
      fs::remove(work / "r.board.jpg");
      const auto start = Clock::now();
      if (!vardel::make_board_rendition(work, "r", in, vardel::BOARD_RENDITION_MAX_SIDE)) {
        std::printf("rendition failed for %s\n", in.c_str());
        return 1;
      }
      ours.push_back(seconds_since(start));
    }
    const double t_ours = median(ours);
    std::printf("\n%s\n  vardel rendition       %8.1f ms\n", in.filename().c_str(), t_ours * 1000);
    if (magick) {
      const double t = time_command(
          "/usr/bin/convert " + in.string() + " -resize 2048x2048 " + (work / "im.jpg").string(),
          3);
      // Time of the tool divided by our median: 300 ms against 150 ms prints 2.00x, and a value
      // below 1 means convert was the quicker one. The vipsthumbnail ratio reads the same way.
      std::printf("  convert -resize        %8.1f ms   (vardel is %.2fx faster)\n", t * 1000,
                  t / t_ours);
    } else {
      std::printf("  convert -resize        not installed (apt-get install imagemagick)\n");
    }
    if (vips) {
      const double t = time_command(
          "vipsthumbnail " + in.string() + " -s 2048 -o " + (work / "vips.jpg").string(), 3);
      std::printf("  vipsthumbnail -s 2048  %8.1f ms   (ratio vips/vardel %.2f)\n", t * 1000,
                  t / t_ours);
    } else {
      std::printf("  vipsthumbnail          not installed (apt-get install libvips-tools)\n");
    }
  }

  // Upload throughput: 100 MB through the reader and the store, against the disk alone.
  constexpr std::uint64_t kSize = 100'000'000;
  const std::string boundary = "benchboundary0123456789";
  // The boundary line carries two extra dashes in front, and the empty line after the headers is
  // where the file's bytes begin.
  const std::string head =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  // The leading line break belongs to the delimiter, not to the file, and the two dashes at the
  // end close the whole body.
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const fs::path office = work / "office";
  fs::remove_all(office);
  fs::create_directories(office);

  {
    BodySource body(head, kSize, tail);
    vardel::MultipartReader reader(body, boundary);
    // Started before next_part, so parsing the part's headers counts too.
    auto start = Clock::now();
    (void)reader.next_part();
    std::vector<char> buf(vardel::COPY_CHUNK_BYTES);
    std::uint64_t got = 0;
    for (;;) {
      auto n = reader.read(buf);
      // An error and the end of the part both stop the loop. The printed byte count tells them
      // apart: a full pass shows 100000000.
      if (!n || *n == 0) break;
      got += *n;
    }
    const double t = seconds_since(start);
    std::printf("\nmultipart reader alone  %8.0f MB/s (%ju bytes)\n", kSize / t / 1e6,
                static_cast<std::uintmax_t>(got));
  }
  {
    // Uses the same chunk size as the reader loop above, so the two rates differ by the work done
    // and not by the size of the steps.
    std::vector<char> buf(vardel::COPY_CHUNK_BYTES, 'v');
    const fs::path raw = work / "raw.bin";
    auto start = Clock::now();
    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::uint64_t done = 0; done < kSize;) {
      // The last chunk is cut to what is left, so exactly kSize bytes are written.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kSize - done));
      // A partial write counts as a failure and ends the benchmark.
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) return 1;
      done += n;
    }
    ::close(fd);
    const double t = seconds_since(start);
    std::printf("plain write to disk     %8.0f MB/s\n", kSize / t / 1e6);
    fs::remove(raw);
  }
  {
    BodySource body(head, kSize, tail);
    vardel::UploadRequest req;
    // The header names the boundary without the two dashes that introduce it in the body.
    const std::string type = "multipart/form-data; boundary=" + boundary;
    req.content_type = type;
    auto start = Clock::now();
    // The callback ignores its arguments and answers true every time.
    const auto reply = vardel::upload_index_media(
        office, req, body, [](const fs::path&, std::uint64_t) { return true; });
    const double t = seconds_since(start);
    // The status is printed but not checked, so read the rate together with it. MB here means
    // 1,000,000 bytes: 2 seconds would print 50.
    std::printf("upload (reader + store) %8.0f MB/s (status %d)\n", kSize / t / 1e6, reply.status);
  }
  // Only the office goes; the fixtures and renditions stay in the work directory.
  fs::remove_all(office);
  return 0;
}
