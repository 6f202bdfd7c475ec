// lib0 binary encoding: the primitive layer under every Yjs update, state vector and
// awareness message.
//
// Encoder appends to an owned byte buffer and cannot fail. Decoder reads from a borrowed span
// (the caller keeps the bytes alive while the decoder is used); every read returns a Result,
// and a failed read leaves the cursor where it was in the middle of the failed value, so the
// caller should stop reading. Neither class is thread-safe; distinct instances are independent.
//
// Wire rules that matter for hostile input:
//  - a var-uint of more than 10 bytes, or one that does not fit 64 bits, is InvalidVarInt;
//  - a length or count larger than the bytes left is EndOfBuffer (nothing is allocated first);
//  - strings must be valid UTF-8 (lib0 reads them with a fatal TextDecoder);
//  - `read_any` nests at most `kMaxNesting` arrays/objects deep (NestingTooDeep).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ydoc/any.hpp>
#include <ydoc/error.hpp>

namespace ydoc {

inline constexpr int kMaxNesting = 256;

class Encoder {
 public:
  explicit Encoder(std::size_t reserve = 1024) { buf_.reserve(reserve); }

  void write_u8(std::uint8_t b) { buf_.push_back(b); }
  void write_bytes(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void write_var_uint(std::uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<std::uint8_t>(v));
  }
  // lib0 var-int: first byte holds a continuation bit, the sign bit and 6 value bits.
  // `negative` with magnitude 0 writes JavaScript's -0.
  void write_var_int(std::int64_t v);
  void write_var_int_sign(std::uint64_t magnitude, bool negative);
  void write_var_string(std::string_view s) {
    write_var_uint(s.size());
    buf_.insert(buf_.end(), s.begin(), s.end());
  }
  // A byte string: var-uint length, then the bytes.
  void write_var_uint8_array(std::span<const std::uint8_t> b) {
    write_var_uint(b.size());
    write_bytes(b);
  }
  void write_float32(float f);          // big-endian
  void write_float64(double d);         // big-endian
  void write_bigint64(std::int64_t v);  // big-endian two's complement
  // The lib0 "any" encoding, choosing number tags exactly as lib0 does (integers up to 2^31-1
  // in magnitude as var-int, then float32 when exact, else float64).
  void write_any(const Any& a);

  std::size_t size() const { return buf_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data)
      : p_(data.data()), end_(data.data() + data.size()) {}

  bool empty() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* position() const { return p_; }

  Result<std::uint8_t> read_u8() {
    if (p_ == end_) return eob();
    return *p_++;
  }
  Result<std::uint64_t> read_var_uint() {
    // Fast path for the overwhelmingly common one-byte value.
    if (p_ != end_ && *p_ < 0x80) return *p_++;
    return read_var_uint_slow();
  }
  Result<std::int64_t> read_var_int();
  // Reads a var-int keeping JavaScript's -0 distinct: sets `negative` and returns the magnitude.
  Result<std::uint64_t> read_var_int_sign(bool& negative);
  Result<std::string> read_var_string();
  // Borrowed view into the decoder's input.
  Result<std::string_view> read_var_string_view();
  Result<std::span<const std::uint8_t>> read_var_uint8_array();
  Result<std::span<const std::uint8_t>> read_bytes(std::size_t n);
  Result<float> read_float32();
  Result<double> read_float64();
  Result<std::int64_t> read_bigint64();
  Result<Any> read_any() { return read_any_depth(0); }

 private:
  Result<std::uint64_t> read_var_uint_slow();
  Result<Any> read_any_depth(int depth);
  static tl::unexpected<Error> eob() {
    return tl::unexpected(Error{ErrorCode::EndOfBuffer, "unexpected end of buffer"});
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// True when `s` is well-formed UTF-8 as a fatal TextDecoder accepts it.
bool is_valid_utf8(std::string_view s);

}  // namespace ydoc
