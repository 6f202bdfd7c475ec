#include "media/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <system_error>
#include <thread>

namespace vardel::image {
namespace {

// The filter weights of one axis, output sample by output sample, zero weights at either end
// trimmed off so the inner loops only touch contributing samples.
struct Taps {
  std::vector<std::uint32_t> first;  // first contributing source index
  std::vector<std::uint32_t> count;  // number of contributing samples
  std::vector<std::size_t> offset;   // where this output's weights start in `weights`
  std::vector<float> weights;
};

Taps make_taps(std::uint32_t n, std::uint32_t m) {
  Taps t;
  t.first.resize(m);
  t.count.resize(m);
  t.offset.resize(m);
  const double s = static_cast<double>(n) / static_cast<double>(m);
  const double support = std::max(1.0, s);
  std::vector<double> w;
  for (std::uint32_t x = 0; x < m; ++x) {
    const double centre = (static_cast<double>(x) + 0.5) * s - 0.5;
    const auto lo = static_cast<long>(std::max(0.0, std::floor(centre - support)));
    const auto hi =
        static_cast<long>(std::min(static_cast<double>(n) - 1.0, std::ceil(centre + support)));
    w.clear();
    long first = -1;
    double sum = 0;
    for (long i = lo; i <= hi; ++i) {
      const double weight =
          std::max(0.0, 1.0 - std::abs(static_cast<double>(i) - centre) / support);
      if (weight == 0.0 && first < 0) continue;
      if (first < 0) first = i;
      w.push_back(weight);
      sum += weight;
    }
    while (!w.empty() && w.back() == 0.0) w.pop_back();
    // The source sample nearest the centre is always within half a sample of it, so at least one
    // weight is positive whenever m >= 1.
    t.first[x] = static_cast<std::uint32_t>(first);
    t.count[x] = static_cast<std::uint32_t>(w.size());
    t.offset[x] = t.weights.size();
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return t;
}

template <class T>
T round_clamp(float v) {
  constexpr float kMax = static_cast<float>(static_cast<T>(~T{0}));
  v = std::clamp(v, 0.0f, kMax);
  return static_cast<T>(v + 0.5f);  // v >= 0: truncation of v + 0.5 rounds halves away from zero
}

// Vertical pass first, one output row at a time into a float row, then the horizontal pass of
// that row straight into the output: no full-size intermediate picture is ever held.
template <class T, int C>
void resize_row_range(const T* src, std::uint32_t sw, T* dst, std::uint32_t dw, const Taps& vt,
                      const Taps& ht, std::uint32_t y_begin, std::uint32_t y_end) {
  const std::size_t src_stride = std::size_t{sw} * C;
  const std::size_t dst_stride = std::size_t{dw} * C;
  std::vector<float> acc(src_stride);
  float* const a = acc.data();
  for (std::uint32_t y = y_begin; y < y_end; ++y) {
    const float* wv = vt.weights.data() + vt.offset[y];
    const std::uint32_t rows = vt.count[y];
    const T* r0 = src + src_stride * vt.first[y];
    {
      const float w0 = wv[0];
      for (std::size_t j = 0; j < src_stride; ++j) a[j] = w0 * static_cast<float>(r0[j]);
    }
    for (std::uint32_t k = 1; k < rows; ++k) {
      const float wk = wv[k];
      const T* r = r0 + src_stride * k;
      for (std::size_t j = 0; j < src_stride; ++j) a[j] += wk * static_cast<float>(r[j]);
    }
    T* out = dst + dst_stride * y;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const float* wh = ht.weights.data() + ht.offset[x];
      const float* p = a + std::size_t{ht.first[x]} * C;
      float sum[C] = {};
      for (std::uint32_t k = 0; k < ht.count[x]; ++k) {
        for (int c = 0; c < C; ++c) sum[c] += wh[k] * p[k * C + c];
      }
      for (int c = 0; c < C; ++c) out[std::size_t{x} * C + c] = round_clamp<T>(sum[c]);
    }
  }
}

// Output rows are independent, so a large picture is shared out over a few threads in bands;
// each output sample is computed exactly as it would be on one thread.
template <class T, int C>
void resize_rows(const T* src, std::uint32_t sw, std::uint32_t sh, T* dst, std::uint32_t dw,
                 std::uint32_t dh) {
  const Taps vt = make_taps(sh, dh);
  const Taps ht = make_taps(sw, dw);
  constexpr std::uint64_t kSamplesPerThread =
      2'000'000;  // below this a thread costs more than it saves
  const std::uint64_t work = std::uint64_t{sw} * sh * C;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const auto threads = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(work / kSamplesPerThread, 1, std::min(4u, hw)));
  if (threads <= 1 || dh < threads) {
    resize_row_range<T, C>(src, sw, dst, dw, vt, ht, 0, dh);
    return;
  }
  std::vector<std::thread> pool;
  const std::uint32_t band = (dh + threads - 1) / threads;
  for (std::uint32_t t = 1; t < threads; ++t) {
    const std::uint32_t b = std::min(dh, t * band);
    const std::uint32_t e = std::min(dh, b + band);
    if (b >= e) break;
    try {
      pool.emplace_back([=, &vt, &ht] { resize_row_range<T, C>(src, sw, dst, dw, vt, ht, b, e); });
    } catch (const std::system_error&) {
      // No thread to be had: this thread does that band itself.
      resize_row_range<T, C>(src, sw, dst, dw, vt, ht, b, e);
    }
  }
  resize_row_range<T, C>(src, sw, dst, dw, vt, ht, 0, std::min(dh, band));
  for (auto& th : pool) th.join();
}

template <class T>
void resize_any(const T* src, const Picture& in, T* dst, std::uint32_t dw, std::uint32_t dh) {
  if (in.channels == 1) {
    resize_rows<T, 1>(src, in.width, in.height, dst, dw, dh);
  } else {
    resize_rows<T, 3>(src, in.width, in.height, dst, dw, dh);
  }
}

// Where the sample at (x, y) of the upright picture comes from in the decoded one.
template <class T>
std::vector<T> orient_samples(const std::vector<T>& in, std::uint32_t w, std::uint32_t h, int ch,
                              int orientation, std::uint32_t ow, std::uint32_t oh) {
  std::vector<T> out(in.size());
  for (std::uint32_t y = 0; y < oh; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) {
      std::uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2:  // mirrored left to right
          sx = w - 1 - x;
          break;
        case 3:  // turned 180 degrees
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:  // mirrored top to bottom
          sy = h - 1 - y;
          break;
        case 5:  // turned 90 degrees clockwise, then mirrored left to right (a transpose)
          sx = y;
          sy = x;
          break;
        case 6:  // turned 90 degrees clockwise
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:  // turned 270 degrees clockwise, then mirrored left to right
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:  // turned 270 degrees clockwise
          sx = w - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      const T* s = in.data() + (std::size_t{sy} * w + sx) * ch;
      T* d = out.data() + (std::size_t{y} * ow + x) * ch;
      for (int c = 0; c < ch; ++c) d[c] = s[c];
    }
  }
  return out;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t longest_side) {
  const double side = static_cast<double>(longest_side);
  const double r = std::min(side / static_cast<double>(width), side / static_cast<double>(height));
  auto scale = [r](std::uint32_t v) {
    const double scaled = std::round(static_cast<double>(v) * r);  // halves away from zero
    return static_cast<std::uint32_t>(std::max(1.0, scaled));
  };
  return {scale(width), scale(height)};
}

Picture resize_triangle(const Picture& src, std::uint32_t new_width, std::uint32_t new_height) {
  Picture out = Picture::make(new_width, new_height, src.channels, src.depth);
  if (src.depth == Depth::u8) {
    resize_any(src.samples8.data(), src, out.samples8.data(), new_width, new_height);
  } else {
    resize_any(src.samples16.data(), src, out.samples16.data(), new_width, new_height);
  }
  return out;
}

Picture apply_orientation(Picture src, int orientation) {
  if (orientation < 2 || orientation > 8) return src;
  const bool swap = orientation >= 5;
  const std::uint32_t ow = swap ? src.height : src.width;
  const std::uint32_t oh = swap ? src.width : src.height;
  Picture out;
  out.width = ow;
  out.height = oh;
  out.channels = src.channels;
  out.depth = src.depth;
  if (src.depth == Depth::u8) {
    out.samples8 =
        orient_samples(src.samples8, src.width, src.height, src.channels, orientation, ow, oh);
  } else {
    out.samples16 =
        orient_samples(src.samples16, src.width, src.height, src.channels, orientation, ow, oh);
  }
  return out;
}

std::vector<std::uint8_t> to_rgb8(Picture&& src) {
  if (src.depth == Depth::u8 && src.channels == 3) return std::move(src.samples8);
  return to_rgb8(static_cast<const Picture&>(src));
}

std::vector<std::uint8_t> to_rgb8(const Picture& src) {
  const std::size_t pixels = std::size_t{src.width} * src.height;
  std::vector<std::uint8_t> out(pixels * 3);
  auto put = [&](std::size_t i, auto sample_of) {
    for (int c = 0; c < 3; ++c) out[3 * i + c] = sample_of(src.channels == 1 ? i : 3 * i + c);
  };
  if (src.depth == Depth::u8) {
    if (src.channels == 3) return src.samples8;
    for (std::size_t i = 0; i < pixels; ++i) put(i, [&](std::size_t j) { return src.samples8[j]; });
  } else {
    // 65535 maps to 255: the nearest 8-bit value of v / 257.
    for (std::size_t i = 0; i < pixels; ++i) {
      put(i, [&](std::size_t j) {
        return static_cast<std::uint8_t>((std::uint32_t{src.samples16[j]} + 128) / 257);
      });
    }
  }
  return out;
}

}  // namespace vardel::image
