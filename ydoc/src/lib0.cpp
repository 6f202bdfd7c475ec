// lib0 primitives. Byte layouts follow lib0's encoding.js / decoding.js exactly; floats and
// bigints are big-endian because lib0 writes them through a DataView with littleEndian=false.
#include "ydoc/lib0.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace ydoc {

namespace {

// Sends the top byte first by shifting 56, 48 and so on down to 0, so the result doesn't depend on
// the host's byte order.
void put_be64(Encoder& e, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) e.write_u8(static_cast<std::uint8_t>(v >> (i * 8)));
}

// Object keys that JavaScript orders before all others: canonical array indexes.
bool is_array_index(std::string_view k) {
  // Ten digits are enough for the largest index, and the cap also keeps v far from overflowing.
  if (k.empty() || k.size() > 10) return false;
  // "0" is an index but "01" is not: a canonical number has no leading zeros, so "01" stays an
  // ordinary string key.
  if (k.size() > 1 && k[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The bound is exclusive: "4294967294" is an index, while "4294967295" is ordered with the
  // string keys.
  return v < 4294967295ULL;
}

// Call this just for keys that is_array_index accepted; it checks neither digits nor overflow
// itself.
std::uint64_t index_value(std::string_view k) {
  std::uint64_t v = 0;
  for (char c : k) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

}  // namespace

// Works in three passes: drop duplicates, move index keys to the front, then sort those
// numerically. Keys b, 2, a, 1, b become b, 2, a, 1 after the first pass, 2, 1, b, a after the
// second and 1, 2, b, a at the end, with b holding its last value.
AnyMap js_object_from_pairs(std::vector<std::pair<std::string, Any>> raw) {
  // A later duplicate replaces the value but keeps the first position, as assignment to an
  // existing property does in JavaScript.
  AnyMap out;
  // The reserve is needed for correctness, not just speed: pos keeps views into the keys stored in
  // out, and a reallocation would move the strings and leave those views dangling.
  out.reserve(raw.size());
  std::unordered_map<std::string_view, std::size_t> pos;
  for (auto& kv : raw) {
    auto it = pos.find(kv.first);
    if (it != pos.end()) {
      out[it->second].second = std::move(kv.second);
      continue;
    }
    out.push_back(std::move(kv));
    // The view is taken from the stored key because kv was moved from on the line before. pos must
    // not be used once the partition below starts moving elements.
    pos.emplace(out.back().first, out.size() - 1);
  }
  std::stable_partition(out.begin(), out.end(),
                        [](const auto& kv) { return is_array_index(kv.first); });
  auto mid = std::find_if(out.begin(), out.end(),
                          [](const auto& kv) { return !is_array_index(kv.first); });
  // Just the index keys are sorted; the string keys behind mid keep their insertion order.
  std::stable_sort(out.begin(), mid, [](const auto& a, const auto& b) {
    return index_value(a.first) < index_value(b.first);
  });
  return out;
}

// Keeps the order that js_object_from_pairs sets up: an existing key keeps its place, and a new
// string key goes to the end.
void any_map_set(AnyMap& m, std::string key, Any value) {
  for (auto& kv : m) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  if (is_array_index(key)) {
    // Integer-like keys sit in ascending numeric order in front of the string keys.
    std::uint64_t v = index_value(key);
    // Finds the first entry that is not a smaller index. Setting "5" in a map with keys 2, 7, a
    // stops at 7 and inserts before it; with no larger index it stops at the first string key or
    // the end.
    auto it = m.begin();
    while (it != m.end() && is_array_index(it->first) && index_value(it->first) < v) ++it;
    m.insert(it, {std::move(key), std::move(value)});
    return;
  }
  m.emplace_back(std::move(key), std::move(value));
}

// Returns null both for a value that is not a map and for a missing key. The pointer refers into
// the map's own storage, so changing the map can invalidate it.
const Any* Any::get(std::string_view key) const {
  const AnyMap* m = as_map();
  if (!m) return nullptr;
  for (const auto& kv : *m)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

// The first byte holds a continuation bit, the sign bit and six bits of magnitude; later bytes
// hold seven bits each, low bits first. For -100 the first byte is 0x80 | 0x40 | 0x24 = 0xE4 and
// the second is 0x01. The sign is a separate argument so that minus zero can be written, as the
// single byte 0x40.
void Encoder::write_var_int_sign(std::uint64_t num, bool negative) {
  write_u8(
      static_cast<std::uint8_t>((num > 0x3F ? 0x80 : 0) | (negative ? 0x40 : 0) | (num & 0x3F)));
  num >>= 6;
  while (num > 0) {
    write_u8(static_cast<std::uint8_t>((num > 0x7F ? 0x80 : 0) | (num & 0x7F)));
    num >>= 7;
  }
}

void Encoder::write_var_int(std::int64_t v) {
  bool neg = v < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not fit a
  // signed 64-bit value.
  std::uint64_t mag = neg ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
  write_var_int_sign(mag, neg);
}

void Encoder::write_float32(float f) {
  std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  for (int i = 3; i >= 0; --i) write_u8(static_cast<std::uint8_t>(u >> (i * 8)));
}

void Encoder::write_float64(double d) { put_be64(*this, std::bit_cast<std::uint64_t>(d)); }

void Encoder::write_bigint64(std::int64_t v) { put_be64(*this, static_cast<std::uint64_t>(v)); }

void Encoder::write_any(const Any& a) {
  switch (a.kind()) {
    case Any::Kind::Undefined:
      write_u8(127);
      return;
    case Any::Kind::Null:
      write_u8(126);
      return;
    case Any::Kind::Bool:
      write_u8(*a.as_bool() ? 120 : 121);
      return;
    case Any::Kind::Number: {
      double d = *a.as_number();
      // Whole numbers take the integer form just up to 2^31 - 1 in magnitude. 2147483648 falls
      // through and, being a power of two, is written as a float32.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 2147483647.0) {
        write_u8(125);
        // signbit is used instead of d < 0 because minus zero does not compare below zero and
        // would lose its sign.
        bool neg = std::signbit(d);
        write_var_int_sign(static_cast<std::uint64_t>(std::fabs(d)), neg);
      } else if (std::isnan(d) || static_cast<double>(static_cast<float>(d)) == d) {
        // NaN never equals itself in JavaScript's isFloat32 test, so lib0 writes it as float64.
        if (std::isnan(d)) {
          write_u8(123);
          write_float64(d);
        } else {
          // Reached by values that survive narrowing to float unchanged, such as 0.5 or an
          // infinity; 0.1 does not and takes the eight-byte form.
          write_u8(124);
          write_float32(static_cast<float>(d));
        }
      } else {
        write_u8(123);
        write_float64(d);
      }
      return;
    }
    case Any::Kind::BigInt:
      write_u8(122);
      write_bigint64(a.as_bigint()->value);
      return;
    case Any::Kind::String:
      write_u8(119);
      write_var_string(*a.as_string());
      return;
    case Any::Kind::Binary:
      write_u8(116);
      write_var_uint8_array(*a.as_bytes());
      return;
    case Any::Kind::Array: {
      write_u8(117);
      const auto& arr = *a.as_array();
      write_var_uint(arr.size());
      for (const auto& x : arr) write_any(x);
      return;
    }
    case Any::Kind::Map: {
      write_u8(118);
      const auto& m = *a.as_map();
      std::size_t n = 0;
      for (const auto& kv : m) n += 1, (void)kv;
      write_var_uint(n);
      for (const auto& kv : m) {
        write_var_string(kv.first);
        write_any(kv.second);
      }
      return;
    }
  }
}

// Collects seven bits per byte, lowest group first, until a byte without the top bit. The bytes AC
// 02 give 44 + (2 << 7) = 300.
Result<std::uint64_t> Decoder::read_var_uint_slow() {
  std::uint64_t num = 0;
  int shift = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return eob();
    std::uint8_t r = *p_++;
    std::uint64_t bits = r & 0x7F;
    // The tenth byte is shifted by 63, where a single bit still fits; a larger value would
    // silently lose its high bits.
    if (shift == 63 && bits > 1)
      return make_error(ErrorCode::InvalidVarInt, "var-uint wider than 64 bits");
    num |= bits << shift;
    if (r < 0x80) return num;
    shift += 7;
  }
  return make_error(ErrorCode::InvalidVarInt, "var-uint longer than 10 bytes");
}

// Returns the magnitude and reports the sign separately, so that read_any_depth can tell minus
// zero from zero. On empty input, negative is left untouched.
Result<std::uint64_t> Decoder::read_var_int_sign(bool& negative) {
  if (p_ == end_) return eob();
  std::uint8_t r = *p_++;
  std::uint64_t num = r & 0x3F;
  negative = (r & 0x40) != 0;
  if ((r & 0x80) == 0) return num;
  int shift = 6;
  for (int i = 0; i < 9; ++i) {
    if (p_ == end_) return eob();
    r = *p_++;
    std::uint64_t bits = r & 0x7F;
    // The shifts run 6, 13 and so on up to 62. At 62 two bits still fit, so the last byte may be
    // at most 3.
    if (shift >= 63 || (shift > 57 && (bits >> (64 - shift)) != 0))
      return make_error(ErrorCode::InvalidVarInt, "var-int wider than 64 bits");
    num |= bits << shift;
    if (r < 0x80) return num;
    shift += 7;
  }
  return make_error(ErrorCode::InvalidVarInt, "var-int longer than 10 bytes");
}

Result<std::int64_t> Decoder::read_var_int() {
  bool neg = false;
  auto m = read_var_int_sign(neg);
  if (!m) return tl::unexpected(m.error());
  // With the magnitude limited to INT64_MAX, neither the cast nor the negation below can overflow.
  if (*m > static_cast<std::uint64_t>(INT64_MAX))
    return make_error(ErrorCode::InvalidVarInt, "var-int out of range");
  return neg ? -static_cast<std::int64_t>(*m) : static_cast<std::int64_t>(*m);
}

// The span borrows the input buffer and must not outlive it. When too few bytes are left, the read
// position does not move.
Result<std::span<const std::uint8_t>> Decoder::read_bytes(std::size_t n) {
  if (n > remaining()) return eob();
  std::span<const std::uint8_t> s(p_, n);
  p_ += n;
  return s;
}

Result<std::span<const std::uint8_t>> Decoder::read_var_uint8_array() {
  auto n = read_var_uint();
  if (!n) return tl::unexpected(n.error());
  // Compared in 64 bits before the narrowing cast, which could cut a huge length down to a small
  // one where size_t has 32 bits.
  if (*n > remaining()) return eob();
  return read_bytes(static_cast<std::size_t>(*n));
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      // Skip quickly over runs of ASCII, the common case.
      while (p + 8 <= e) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ULL) break;
        p += 8;
      }
      continue;
    }
    // Covers stray continuation bytes 80 to BF, and C0 and C1, which could only begin overlong
    // two-byte forms.
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (e - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (e - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return false;  // surrogates
      p += 3;
    } else if (c < 0xF5) {
      if (e - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
        return false;
      // After F0 a second byte below 90 would be an overlong form of a code point below U+10000;
      // after F4, one from 90 up would exceed U+10FFFF.
      if (c == 0xF0 && p[1] < 0x90) return false;
      if (c == 0xF4 && p[1] >= 0x90) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The view points into the input buffer; read_var_string makes a copy for callers that need to
// keep the text.
Result<std::string_view> Decoder::read_var_string_view() {
  auto b = read_var_uint8_array();
  if (!b) return tl::unexpected(b.error());
  std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!is_valid_utf8(s)) return make_error(ErrorCode::InvalidUtf8, "string is not valid UTF-8");
  return s;
}

Result<std::string> Decoder::read_var_string() {
  auto v = read_var_string_view();
  if (!v) return tl::unexpected(v.error());
  return std::string(*v);
}

Result<float> Decoder::read_float32() {
  auto b = read_bytes(4);
  if (!b) return tl::unexpected(b.error());
  std::uint32_t u = 0;
  // Rebuilds the value from big-endian bytes: 3F 80 00 00 becomes 0x3F800000, which is 1.0f.
  for (auto x : *b) u = (u << 8) | x;
  return std::bit_cast<float>(u);
}

Result<double> Decoder::read_float64() {
  auto b = read_bytes(8);
  if (!b) return tl::unexpected(b.error());
  std::uint64_t u = 0;
  for (auto x : *b) u = (u << 8) | x;
  return std::bit_cast<double>(u);
}

Result<std::int64_t> Decoder::read_bigint64() {
  auto b = read_bytes(8);
  if (!b) return tl::unexpected(b.error());
  std::uint64_t u = 0;
  for (auto x : *b) u = (u << 8) | x;
  return static_cast<std::int64_t>(u);
}

// Arrays and maps recurse with depth + 1, so the limit bounds stack use however the input is
// nested. It is tested before the tag is read.
Result<Any> Decoder::read_any_depth(int depth) {
  if (depth > kMaxNesting)
    return make_error(ErrorCode::NestingTooDeep, "any value nested too deep");
  auto tag = read_u8();
  if (!tag) return tl::unexpected(tag.error());
  switch (*tag) {
    case 127:
      return Any(Undefined{});
    case 126:
      return Any(Null{});
    case 125: {
      bool neg = false;
      auto m = read_var_int_sign(neg);
      if (!m) return tl::unexpected(m.error());
      double d = static_cast<double>(*m);
      // The negation is done on the double because an integer has no minus zero.
      return Any(neg ? -d : d);
    }
    case 124: {
      auto f = read_float32();
      if (!f) return tl::unexpected(f.error());
      return Any(static_cast<double>(*f));
    }
    case 123: {
      auto f = read_float64();
      if (!f) return tl::unexpected(f.error());
      return Any(*f);
    }
    case 122: {
      auto v = read_bigint64();
      if (!v) return tl::unexpected(v.error());
      return Any(BigInt{*v});
    }
    case 121:
      return Any(false);
    case 120:
      return Any(true);
    case 119: {
      auto s = read_var_string();
      if (!s) return tl::unexpected(s.error());
      return Any(std::move(*s));
    }
    case 118: {
      auto n = read_var_uint();
      if (!n) return tl::unexpected(n.error());
      // Each member needs at least two bytes (empty key, one-byte value).
      if (*n > remaining() / 2) return eob();
      std::vector<std::pair<std::string, Any>> raw;
      raw.reserve(static_cast<std::size_t>(*n));
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto k = read_var_string();
        if (!k) return tl::unexpected(k.error());
        auto v = read_any_depth(depth + 1);
        if (!v) return tl::unexpected(v.error());
        raw.emplace_back(std::move(*k), std::move(*v));
      }
      AnyMap m = js_object_from_pairs(std::move(raw));
      return Any(std::move(m));
    }
    case 117: {
      auto n = read_var_uint();
      if (!n) return tl::unexpected(n.error());
      // Each element takes at least its tag byte, so a count above the bytes left cannot be met.
      // Checking before the reserve keeps a short input with a huge count from causing a huge
      // allocation.
      if (*n > remaining()) return eob();
      AnyArray a;
      a.reserve(static_cast<std::size_t>(*n));
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto v = read_any_depth(depth + 1);
        if (!v) return tl::unexpected(v.error());
        a.push_back(std::move(*v));
      }
      return Any(std::move(a));
    }
    case 116: {
      auto b = read_var_uint8_array();
      if (!b) return tl::unexpected(b.error());
      // Copies the bytes, since the span refers to the decoder's input while the returned value
      // may live longer.
      return Any(std::vector<std::uint8_t>(b->begin(), b->end()));
    }
    default:
      return make_error(ErrorCode::UnexpectedValue, "unknown any tag " + std::to_string(*tag));
  }
}

}  // namespace ydoc
