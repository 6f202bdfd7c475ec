#include "http/json_body.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

namespace vardel {
namespace {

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

// Builds the DOM and notes the keys of the top-level object as they come, so that a known field
// given twice can be told apart from an unknown one (which is skipped like any unknown key).
class RecordSax final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::vector<std::string> top_keys;
  std::optional<std::string> syntax_error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return put(Json(nullptr)); }
  bool start_object(std::size_t) override {
    put(Json::object());
    stack_.push_back(last_);
    return true;
  }
  bool key(string_t& k) override {
    if (stack_.size() == 1 && stack_.front() == &root) top_keys.push_back(k);
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    put(Json::array());
    stack_.push_back(last_);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest describes the fault.
    if (auto close = what.find("] ");
        !what.empty() && what.front() == '[' && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    syntax_error = std::move(what);
    return false;
  }

 private:
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      last_ = &root;
      return true;
    }
    Json* parent = stack_.back();
    if (parent->is_object()) {
      // A repeated key inside a nested value keeps its first value; only top-level keys matter.
      auto [it, inserted] = parent->emplace(std::move(pending_key_), std::move(v));
      last_ = &it.value();
    } else {
      parent->push_back(std::move(v));
      last_ = &parent->back();
    }
    return true;
  }

  std::vector<Json*> stack_;
  Json* last_ = nullptr;
  std::string pending_key_;
};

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
  return false;
}

// Checks one field's value; a null stands for "not given".
Result<std::optional<Json>, std::string> take_field(const JsonFieldSpec& field, const Json& v) {
  if (v.is_null()) {
    if (field.required)
      return tl::unexpected(json_type_error(v, expected_name(field.type)).message);
    return std::optional<Json>{};
  }
  if (!has_type(v, field.type)) {
    return tl::unexpected(json_type_error(v, expected_name(field.type)).message);
  }
  return std::optional<Json>(v);
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view essence = trim(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  if (!std::all_of(type.begin(), type.end(), is_tchar)) return false;
  if (!std::all_of(subtype.begin(), subtype.end(), is_tchar)) return false;
  if (lower(type) != "application") return false;
  std::string sub = lower(subtype);
  if (sub == "json") return true;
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
  RecordSax sax;
  bool ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok || sax.syntax_error) {
    return tl::unexpected(refusal(HttpStatus::bad_request, JSON_SYNTAX_REFUSAL,
                                  sax.syntax_error.value_or("invalid JSON")));
  }
  const Json& root = sax.root;
  const std::size_t n = spec.fields.size();
  JsonRecordValues values(n);
  auto data_refusal = [](std::string_view d) {
    return tl::unexpected(refusal(HttpStatus::unprocessable_entity, JSON_DATA_REFUSAL, d));
  };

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
  for (std::size_t i = 0; i < n; ++i) {
    const auto& field = spec.fields[i];
    auto times = std::count(sax.top_keys.begin(), sax.top_keys.end(), field.key);
    if (times > 1) return data_refusal(fmt::format("duplicate field `{}`", field.key));
    auto it = root.find(field.key);
    if (it == root.end()) {
      if (field.required) return data_refusal(fmt::format("missing field `{}`", field.key));
      continue;
    }
    auto v = take_field(field, *it);
    if (!v) return data_refusal(v.error());
    values[i] = std::move(*v);
  }
  return values;
}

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
