// The project's JSON layer over nlohmann-json: a strict reader and an exact writer.
//
// Writer: members keep insertion order (`Json` is an ordered_json). Two layouts, byte for byte:
// compact (no whitespace) and pretty (two-space indentation, one member or element per line,
// ": " after keys, `[]` and `{}` for empty containers), never a final line feed. Strings are
// escaped only where JSON requires it: `"` and `\`, \b \f \n \r \t, other characters below
// U+0020 as \u00xx in lower-case hex; everything else (non-ASCII, `/`, U+007F) as it is. A string
// that is not valid UTF-8 cannot be written and is a failure, never a replacement.
//
// Reader: `parse_strict` refuses a key given twice in one object, trailing data after the value,
// and invalid UTF-8. The typed accessors below turn the remaining record rules into values:
// unknown keys are skipped by simply not being asked for, `null` reads as absent for optional
// members, a wrong type or a missing required member is a `data` error.
//
// No function here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vardel {

using Json = nlohmann::ordered_json;

enum class JsonErrorKind {
  syntax,  // not JSON at all, or trailing characters
  eof,     // the text ends inside a value (an empty or cut-off file)
  data,    // valid JSON that is not the expected record (type, missing or duplicate member)
};

struct JsonError {
  JsonErrorKind kind;
  std::string message;
  const std::string& text() const { return message; }
};

template <class T>
using JsonResult = Result<T, JsonError>;

enum class JsonLayout { compact, pretty };

// What a value builder does with a key given twice in one object.
enum class RepeatedKey {
  refuse,      // a `data` failure "duplicate field `<key>`" (the office's files)
  keep_first,  // the first value stays (request bodies, which judge their own top-level keys)
};

// Builds the DOM from nlohmann's SAX events itself, so that it sees each key before it is
// stored (nlohmann's own builder silently keeps the last of two equal keys). It notes the keys of
// a top-level object in order, repeats included. `input_size` tells a text that ends inside a
// value (`eof`) from any other syntax fault; the failure's message is the library's.
class JsonValueBuilder final : public nlohmann::json_sax<Json> {
 public:
  JsonValueBuilder(RepeatedKey rule, std::size_t input_size) : rule_(rule), input_size_(input_size) {}

  Json root;
  std::vector<std::string> top_keys;
  std::optional<JsonError> failure;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail(JsonErrorKind::syntax, "binary value"); }
  bool start_object(std::size_t) override;
  bool key(string_t& k) override;
  bool end_object() override;
  bool start_array(std::size_t) override;
  bool end_array() override;
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override;

 private:
  bool put(Json v);
  bool fail(JsonErrorKind kind, std::string message);

  RepeatedKey rule_;
  std::size_t input_size_;
  std::vector<Json*> stack_;
  Json* last_ = nullptr;
  std::string pending_key_;
};

// Fails only for a string that is not valid UTF-8.
JsonResult<std::string> write_json(const Json& value, JsonLayout layout);

// Parses one JSON value, refusing duplicate keys and trailing non-whitespace.
JsonResult<Json> parse_strict(std::string_view text);

// Typed member access for record readers. `what` names the record in messages.
// Required: missing or null is an error ("missing field `key`"); wrong type is an error.
JsonResult<std::string> json_string(const Json& obj, std::string_view key);
JsonResult<std::uint64_t> json_u64(const Json& obj, std::string_view key);
JsonResult<std::int64_t> json_i64(const Json& obj, std::string_view key);
JsonResult<bool> json_bool(const Json& obj, std::string_view key);
// Optional: missing or null is nullopt; a wrong type is an error.
JsonResult<std::optional<std::string>> json_opt_string(const Json& obj, std::string_view key);
JsonResult<std::optional<std::uint64_t>> json_opt_u64(const Json& obj, std::string_view key);
JsonResult<std::optional<std::int64_t>> json_opt_i64(const Json& obj, std::string_view key);
JsonResult<std::optional<bool>> json_opt_bool(const Json& obj, std::string_view key);
// "invalid type: X, expected Y" for `value`; `expected` names the wanted type ("a string").
JsonError json_type_error(const Json& value, std::string_view expected);
// Fails unless `value` is an object.
JsonResult<void> json_expect_object(const Json& value, std::string_view what);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The body of every API refusal or failure: {"error":"<code>"}, compact (the code escaped as
// JSON, though the codes are plain snake_case words).
std::string api_error_body(std::string_view code);

}  // namespace vardel
