// Any: the plain JavaScript-like value that Yjs stores in ContentAny, ContentJSON, embeds,
// format attributes and map values (lib0's "any" data model).
//
// Numbers are JavaScript numbers (double). `BigInt` is lib0's signed 64-bit bigint. Objects keep
// JavaScript's own key order (array-index keys ascending first, then insertion order), so a
// value re-encodes to the bytes JavaScript would write. Values own all their data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ydoc {

using Bytes = std::vector<std::uint8_t>;

struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
struct BigInt {
  std::int64_t value;
  bool operator==(const BigInt&) const = default;
};

class Any;
using AnyArray = std::vector<Any>;
using AnyMap = std::vector<std::pair<std::string, Any>>;

class Any {
 public:
  using Storage = std::variant<Undefined, Null, bool, double, BigInt, std::string,
                               std::vector<std::uint8_t>, AnyArray, AnyMap>;
  enum class Kind { Undefined, Null, Bool, Number, BigInt, String, Binary, Array, Map };

  Any() : v_(Undefined{}) {}
  Any(Undefined) : v_(Undefined{}) {}
  Any(Null) : v_(Null{}) {}
  Any(std::nullptr_t) : v_(Null{}) {}
  Any(bool b) : v_(b) {}
  Any(double d) : v_(d) {}
  Any(int i) : v_(static_cast<double>(i)) {}
  Any(std::int64_t i) : v_(static_cast<double>(i)) {}
  Any(BigInt b) : v_(b) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(std::string_view s) : v_(std::string(s)) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(std::vector<std::uint8_t> b) : v_(std::move(b)) {}
  Any(AnyArray a) : v_(std::move(a)) {}
  Any(AnyMap m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_null() const { return kind() == Kind::Null; }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const double* as_number() const { return std::get_if<double>(&v_); }
  const BigInt* as_bigint() const { return std::get_if<BigInt>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const std::vector<std::uint8_t>* as_bytes() const {
    return std::get_if<std::vector<std::uint8_t>>(&v_);
  }
  const AnyArray* as_array() const { return std::get_if<AnyArray>(&v_); }
  const AnyMap* as_map() const { return std::get_if<AnyMap>(&v_); }
  AnyArray* as_array() { return std::get_if<AnyArray>(&v_); }
  AnyMap* as_map() { return std::get_if<AnyMap>(&v_); }
  // Member lookup on a map value; nullptr for a missing key or a non-map.
  const Any* get(std::string_view key) const;
  const Storage& storage() const { return v_; }

  bool operator==(const Any& o) const { return v_ == o.v_; }

  // JSON text as JSON.stringify writes it: undefined members are left out, undefined array
  // elements and non-finite numbers become null, numbers use JavaScript's number-to-string,
  // bytes are an object of index keys (like a Uint8Array), bigint is written as its digits
  // (JSON.stringify would throw). A top-level undefined gives "undefined".
  std::string to_json() const;
  // JavaScript's String(value), used where Yjs interpolates values into XML text.
  std::string to_js_string() const;
  // Parses JSON text (JSON.parse rules, nesting bounded); std::nullopt when malformed.
  static bool parse_json(std::string_view text, Any& out);

 private:
  Storage v_;
};

// Inserts or replaces `key` in a JavaScript-ordered object.
void any_map_set(AnyMap& m, std::string key, Any value);
// Builds an object from decoded members: duplicates keep the first position and the last value,
// array-index keys move to the front in numeric order.
AnyMap js_object_from_pairs(std::vector<std::pair<std::string, Any>> members);
// JavaScript's Number.prototype.toString() for a double.
std::string js_number_to_string(double d);

}  // namespace ydoc
