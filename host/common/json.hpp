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

}  // namespace vardel
