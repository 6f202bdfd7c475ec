// The JSON request-body reader of the API routes.
//
// A route that takes a JSON record refuses, in this order and before its handler runs:
//   415  a Content-Type that is missing or not `application/json` / `application/*+json`
//        (tested before a byte of the body is read; parameters such as a charset are fine);
//   413  a body longer than the route's limit;
//   400  a body that cannot be read, that is not one well-formed JSON value followed by nothing
//        but whitespace, or an array form with more elements than the record has fields;
//   422  well-formed JSON of the wrong shape: a required field missing or null, a known key twice,
//        a value of the wrong type, an array form with too few elements.
// Each refusal is `text/plain; charset=utf-8`: the fixed text, ": " and a description of the
// fault (415: the fixed text alone). A record is an object keyed by field name in any order, with
// unknown keys skipped whatever they hold, or an array of every field's value in field order.
// An optional field that is absent or null is not given.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "http/message.hpp"

namespace vardel {

inline constexpr std::string_view JSON_CONTENT_TYPE_REFUSAL =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view BODY_BUFFER_REFUSAL = "Failed to buffer the request body";
inline constexpr std::string_view JSON_SYNTAX_REFUSAL = "Failed to parse the request body as JSON";
inline constexpr std::string_view JSON_DATA_REFUSAL =
    "Failed to deserialize the JSON body into the target type";

enum class JsonFieldType { string, boolean };

struct JsonFieldSpec {
  std::string_view key;
  JsonFieldType type;
  bool required;
};

struct JsonRecordSpec {
  std::string_view name;  // shows in descriptions ("struct CreateFolderRequest")
  std::vector<JsonFieldSpec> fields;
};

// One value per field of the record layout, in field order; none for a field not given. Present values
// have the field's type.
using JsonRecordValues = std::vector<std::optional<Json>>;

// True when a Content-Type value is a JSON media type by the rule above.
bool is_json_content_type(std::string_view value);

// The 415 answer when the request's Content-Type is not JSON; none when it is.
std::optional<HttpResponse> refuse_non_json(const HttpRequest& request);

// Reads the record from bytes already taken; the refusal is the 400 or 422 answer.
Result<JsonRecordValues, HttpResponse> parse_json_record(std::string_view body,
                                                         const JsonRecordSpec& spec);

// The whole reader: Content-Type, body (within `request.body_limit`), parsing.
boost::asio::awaitable<Result<JsonRecordValues, HttpResponse>> read_json_record(
    HttpRequest& request, const JsonRecordSpec& spec);

}  // namespace vardel
