#include "common/json.hpp"

#include <vector>

#include <fmt/format.h>

namespace vardel {
namespace {

// Builds the DOM itself so that it can see each key before it is stored: nlohmann's own DOM
// builder silently keeps the last of two equal keys.
class StrictSax final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(std::size_t size) : input_size(size) {}

  std::size_t input_size;
  Json root;
  std::optional<JsonError> failure;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail(JsonErrorKind::syntax, "binary value"); }

  bool start_object(std::size_t) override {
    if (!put(Json::object())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool key(string_t& k) override {
    Json* obj = stack_.back();
    if (obj->contains(k)) return fail(JsonErrorKind::data, fmt::format("duplicate field `{}`", k));
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!put(Json::array())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The lexer counts the end-of-input marker as one character read, so a fault found only
    // after the last byte (an empty, blank or cut-off text) lies past the input's size. The
    // message cannot tell: trailing data reads "...; expected end of input".
    bool eof = position > input_size;
    return fail(eof ? JsonErrorKind::eof : JsonErrorKind::syntax, ex.what());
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
      auto [it, ok] = parent->emplace(std::move(pending_key_), std::move(v));
      last_ = &it.value();
    } else {
      parent->push_back(std::move(v));
      last_ = &parent->back();
    }
    return true;
  }
  bool fail(JsonErrorKind kind, std::string message) {
    if (!failure) failure = JsonError{kind, std::move(message)};
    return false;
  }

  std::vector<Json*> stack_;
  Json* last_ = nullptr;
  std::string pending_key_;
};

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
  if (!check(*v)) return unexpected(json_type_error(*v, expected));
  return std::optional<T>(v->get<T>());
}

bool is_u64(const Json& v) { return v.is_number_unsigned(); }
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
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

JsonResult<std::string> write_json(const Json& value, JsonLayout layout) {
  try {
    return value.dump(layout == JsonLayout::pretty ? 2 : -1, ' ', false,
                      Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(JsonError{JsonErrorKind::data, e.what()});
  }
}

JsonResult<Json> parse_strict(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return unexpected(JsonError{JsonErrorKind::syntax, "invalid UTF-8"});
  }
  StrictSax sax(text.size());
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

JsonError json_type_error(const Json& value, std::string_view expected) {
  return JsonError{JsonErrorKind::data,
                   fmt::format("invalid type: {}, expected {}", type_name(value), expected)};
}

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

}  // namespace vardel
