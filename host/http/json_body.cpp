/*
 * Turns an HTTP request body into one optional JSON value per field of a record spec, or into a
 * finished plain-text refusal. read_json_record is the whole path: it tests the Content-Type,
 * awaits the body within the request's limit and hands the bytes to parse_json_record, which does
 * no I/O. Parsing builds the tree before matching it to the spec, so a syntax fault anywhere in
 * the body is reported ahead of a missing or mistyped field. Calls share no state.
 */
#include "http/json_body.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vardel {
namespace {

// The characters of an HTTP token. The cast matters because isalnum is undefined for a negative
// char, which bytes above 127 can be.
bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

HttpResponse refusal(HttpStatus status, std::string_view fixed, std::string_view description) {
  return text_response(status, fmt::format("{}: {}", fixed, description));
}

std::string_view expected_name(JsonFieldType t) {
  switch (t) {
    case JsonFieldType::string:
      return "a string";
    case JsonFieldType::boolean:
      return "a boolean";
  }
  return "a value";
}

bool has_type(const Json& v, JsonFieldType t) {
  switch (t) {
    case JsonFieldType::string:
      return v.is_string();
    case JsonFieldType::boolean:
      return v.is_boolean();
  }
  // A new JsonFieldType needs a case both here and in expected_name; without one here, every
  // non-null value of that type is refused.
  return false;
}

// Checks one field's value; a null stands for "not given".
Result<std::optional<Json>, std::string> take_field(const JsonFieldSpec& field, const Json& v) {
  if (v.is_null()) {
    if (field.required)
      return tl::unexpected(json_type_error(v, expected_name(field.type)).message);
    // A success that holds no value, so the caller stores the same empty slot as for an absent
    // key.
    return std::optional<Json>{};
  }
  if (!has_type(v, field.type)) {
    return tl::unexpected(json_type_error(v, expected_name(field.type)).message);
  }
  return std::optional<Json>(v);
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" becomes "Application/JSON".
  std::string_view essence = trim_spaces_and_tabs(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  // The token test also refuses a second slash: "application/a/json" leaves the subtype "a/json",
  // and '/' is not a token character.
  if (!std::all_of(type.begin(), type.end(), is_tchar)) return false;
  if (!std::all_of(subtype.begin(), subtype.end(), is_tchar)) return false;
  if (lower(type) != "application") return false;
  std::string sub = lower(subtype);
  if (sub == "json") return true;
  // Only the part after the last '+' counts: "vnd.api+json" is accepted, "json+xml" is not.
  auto plus = sub.rfind('+');
  return plus != std::string::npos && sub.substr(plus + 1) == "json";
}

std::optional<HttpResponse> refuse_non_json(const HttpRequest& request) {
  auto ct = request.header(HttpField::content_type);
  if (ct && is_json_content_type(*ct)) return std::nullopt;
  return text_response(HttpStatus::unsupported_media_type, std::string(JSON_CONTENT_TYPE_REFUSAL));
}

Result<JsonRecordValues, HttpResponse> parse_json_record(std::string_view body,
                                                         const JsonRecordSpec& spec) {
  // A known field given twice is told apart from an unknown one (skipped like any unknown key)
  // by the top-level keys the builder notes.
  JsonValueBuilder sax(RepeatedKey::keep_first, body.size());
  bool ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok || sax.failure) {
    std::string what = sax.failure ? sax.failure->message : std::string("invalid JSON");
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest describes the fault.
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string::npos) {
      // Skips both characters of "] ". A message that does not start with '[' is kept whole, even
      // if "] " occurs later in it.
      what = what.substr(close + 2);
    }
    return tl::unexpected(refusal(HttpStatus::bad_request, JSON_SYNTAX_REFUSAL, what));
  }
  const Json& root = sax.root;
  const std::size_t n = spec.fields.size();
  JsonRecordValues values(n);
  auto data_refusal = [](std::string_view d) {
    return tl::unexpected(refusal(HttpStatus::unprocessable_entity, JSON_DATA_REFUSAL, d));
  };

  // The array form is positional, and both length checks come before the loop because root[i] is
  // not range-checked. With two fields, three elements give 400 and one gives 422; an optional
  // field still needs its place, filled with null.
  if (root.is_array()) {
    if (root.size() > n) {
      return tl::unexpected(refusal(
          HttpStatus::bad_request, JSON_SYNTAX_REFUSAL,
          fmt::format("trailing characters: invalid length {}, expected struct {} with {} elements",
                      root.size(), spec.name, n)));
    }
    if (root.size() < n) {
      return data_refusal(fmt::format("invalid length {}, expected struct {} with {} elements",
                                      root.size(), spec.name, n));
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto v = take_field(spec.fields[i], root[i]);
      if (!v) return data_refusal(v.error());
      values[i] = std::move(*v);
    }
    return values;
  }
  if (!root.is_object()) {
    return data_refusal(json_type_error(root, fmt::format("struct {}", spec.name)).message);
  }
  // Walks the spec, not the body, so with several faults the first faulty field in spec order is
  // the one reported.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& field = spec.fields[i];
    // Counted before the value is looked at, so a repeated key is refused even when the field is
    // optional or null.
    auto times = std::count(sax.top_keys.begin(), sax.top_keys.end(), field.key);
    if (times > 1) return data_refusal(fmt::format("duplicate field `{}`", field.key));
    auto it = root.find(field.key);
    if (it == root.end()) {
      if (field.required) return data_refusal(fmt::format("missing field `{}`", field.key));
      // values[i] stays empty, as the vector was built.
      continue;
    }
    auto v = take_field(field, *it);
    if (!v) return data_refusal(v.error());
    values[i] = std::move(*v);
  }
  return values;
}

// Both parameters are references held across the body read, so the request and the spec must
// outlive the returned awaitable.
boost::asio::awaitable<Result<JsonRecordValues, HttpResponse>> read_json_record(
    HttpRequest& request, const JsonRecordSpec& spec) {
  if (auto refused = refuse_non_json(request)) co_return tl::unexpected(std::move(*refused));
  auto body = co_await request.body->read_all(request.body_limit);
  if (!body) {
    auto status = body.error().kind == BodyError::Kind::too_large ? HttpStatus::payload_too_large
                                                                  : HttpStatus::bad_request;
    co_return tl::unexpected(refusal(status, BODY_BUFFER_REFUSAL, body.error().message));
  }
  co_return parse_json_record(*body, spec);
}

}  // namespace vardel
