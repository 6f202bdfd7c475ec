/*
 * Reads JSON text into an ordered tree, hands out typed members, and writes trees back as text.
 * parse_strict checks the encoding, then lets the library's parser drive a JsonValueBuilder, whose
 * stack of open containers decides where each value lands. A callback that returns false stops the
 * parse, and the builder's recorded failure becomes the result. Record readers then use the
 * required accessors, which build on the optional ones and their shared lookup and type check.
 */
#include "common/json.hpp"

#include <vector>

#include <fmt/format.h>

namespace vardel {
namespace {

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return "value";
  }
  return "value";
}

// A non-object yields nullptr like an absent key. The pointer refers into obj, so it must not be
// kept across a change to obj.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

JsonError missing(std::string_view key) {
  return JsonError{JsonErrorKind::data, fmt::format("missing field `{}`", key)};
}

template <class T, class Check>
JsonResult<std::optional<T>> optional_of(const Json& obj, std::string_view key, Check check,
                                         std::string_view expected) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<T>{};
  // The check must come before get<T>(), which converts between number types without complaint:
  // 1.5 read as an unsigned integer would become 1.
  if (!check(*v)) return unexpected(json_type_error(*v, expected));
  return std::optional<T>(v->get<T>());
}

bool is_u64(const Json& v) { return v.is_number_unsigned(); }
// The parser stores non-negative integers as unsigned, and is_number_integer() is true for both
// kinds. So -5 passes by the first test, 5 by the second, and 9223372036854775808 is refused,
// being one above INT64_MAX.
bool is_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0 in
    // two bytes, ED A0 80 to 0xD800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

JsonResult<std::string> write_json(const Json& value, JsonLayout layout) {
  try {
    // An indent of -1 selects the compact layout; false leaves non-ASCII unescaped, and the strict
    // handler throws on invalid UTF-8, which the catch turns into a failure.
    return value.dump(layout == JsonLayout::pretty ? 2 : -1, ' ', false,
                      Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(JsonError{JsonErrorKind::data, e.what()});
  }
}

// put() runs first because it sets last_ to the stored object's address, which then becomes the
// open container.
bool JsonValueBuilder::start_object(std::size_t) {
  if (!put(Json::object())) return false;
  stack_.push_back(last_);
  return true;
}

// Only keys met while the root is the sole open container are noted: {"a":{"b":1}} leaves just "a"
// in top_keys. The key waits in pending_key_ until its value arrives in put().
bool JsonValueBuilder::key(string_t& k) {
  Json* obj = stack_.back();
  if (stack_.size() == 1 && obj == &root) top_keys.push_back(k);
  if (rule_ == RepeatedKey::refuse && obj->contains(k))
    return fail(JsonErrorKind::data, fmt::format("duplicate field `{}`", k));
  pending_key_ = std::move(k);
  return true;
}

bool JsonValueBuilder::end_object() {
  stack_.pop_back();
  return true;
}

bool JsonValueBuilder::start_array(std::size_t) {
  if (!put(Json::array())) return false;
  stack_.push_back(last_);
  return true;
}

bool JsonValueBuilder::end_array() {
  stack_.pop_back();
  return true;
}

bool JsonValueBuilder::parse_error(std::size_t position, const std::string&,
                                   const nlohmann::detail::exception& ex) {
  // The lexer counts the end-of-input marker as one character read, so a fault found only after
  // the last byte (an empty, blank or cut-off text) lies past the input's size. The message
  // cannot tell: trailing data reads "...; expected end of input".
  const bool eof = position > input_size_;
  // An empty text has size 0 and fails at position 1, so eof; "[1]x" has size 4 and fails at
  // position 4, so syntax.
  return fail(eof ? JsonErrorKind::eof : JsonErrorKind::syntax, ex.what());
}

// Addresses on the stack stay valid because a container gains no further members while one of its
// children is open. The first may point at root, a member, so the builder must not be moved during
// a parse.
bool JsonValueBuilder::put(Json v) {
  if (stack_.empty()) {
    root = std::move(v);
    last_ = &root;
    return true;
  }
  Json* parent = stack_.back();
  if (parent->is_object()) {
    // emplace keeps the value already there: the first of repeated keys (when they are let in).
    auto [it, inserted] = parent->emplace(std::move(pending_key_), std::move(v));
    last_ = &it.value();
  } else {
    parent->push_back(std::move(v));
    last_ = &parent->back();
  }
  return true;
}

// Keeps the first failure; the false result tells the parser to stop.
bool JsonValueBuilder::fail(JsonErrorKind kind, std::string message) {
  if (!failure) failure = JsonError{kind, std::move(message)};
  return false;
}

JsonResult<Json> parse_strict(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return unexpected(JsonError{JsonErrorKind::syntax, "invalid UTF-8"});
  }
  JsonValueBuilder sax(RepeatedKey::refuse, text.size());
  bool ok = false;
  try {
    // strict = true refuses anything after the value but whitespace.
    ok = Json::sax_parse(text, &sax, Json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(JsonError{JsonErrorKind::syntax, e.what()});
  }
  if (!ok) {
    if (sax.failure) return unexpected(*sax.failure);
    return unexpected(JsonError{JsonErrorKind::syntax, "invalid JSON"});
  }
  return std::move(sax.root);
}

// A value of -1 asked for as u64 gives "invalid type: integer `-1`, expected u64".
JsonError json_type_error(const Json& value, std::string_view expected) {
  return JsonError{JsonErrorKind::data,
                   fmt::format("invalid type: {}, expected {}", type_name(value), expected)};
}

// Call this before the accessors, which would report a missing field for a non-object instead of
// its wrong type.
JsonResult<void> json_expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) return unexpected(json_type_error(value, what));
  return {};
}

JsonResult<std::optional<std::string>> json_opt_string(const Json& obj, std::string_view key) {
  return optional_of<std::string>(
      obj, key, [](const Json& v) { return v.is_string(); }, "a string");
}
JsonResult<std::optional<std::uint64_t>> json_opt_u64(const Json& obj, std::string_view key) {
  return optional_of<std::uint64_t>(obj, key, is_u64, "u64");
}
JsonResult<std::optional<std::int64_t>> json_opt_i64(const Json& obj, std::string_view key) {
  return optional_of<std::int64_t>(obj, key, is_i64, "i64");
}
JsonResult<std::optional<bool>> json_opt_bool(const Json& obj, std::string_view key) {
  return optional_of<bool>(
      obj, key, [](const Json& v) { return v.is_boolean(); }, "a boolean");
}

// Two layers are unwrapped: the outer result fails on a wrong type, the inner optional is empty
// for an absent or null member. The other required accessors do the same.
JsonResult<std::string> json_string(const Json& obj, std::string_view key) {
  auto v = json_opt_string(obj, key);
  if (!v) return unexpected(v.error());
  if (!*v) return unexpected(missing(key));
  return std::move(**v);
}
JsonResult<std::uint64_t> json_u64(const Json& obj, std::string_view key) {
  auto v = json_opt_u64(obj, key);
  if (!v) return unexpected(v.error());
  if (!*v) return unexpected(missing(key));
  return **v;
}
JsonResult<std::int64_t> json_i64(const Json& obj, std::string_view key) {
  auto v = json_opt_i64(obj, key);
  if (!v) return unexpected(v.error());
  if (!*v) return unexpected(missing(key));
  return **v;
}
JsonResult<bool> json_bool(const Json& obj, std::string_view key) {
  auto v = json_opt_bool(obj, key);
  if (!v) return unexpected(v.error());
  if (!*v) return unexpected(missing(key));
  return **v;
}

std::string api_error_body(std::string_view code) {
  Json body = Json::object();
  body["error"] = std::string(code);
  return body.dump();
}

}  // namespace vardel
