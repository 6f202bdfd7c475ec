// JSON text and JavaScript string conversion of Any values. Yjs stores embeds, format values
// and ContentJSON elements as JSON.stringify output, so these follow ECMAScript to the byte.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ydoc/any.hpp"
#include "ydoc/lib0.hpp"

namespace ydoc {

std::string js_number_to_string(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = false;
  std::size_t i = 0;
  if (sci[0] == '-') neg = true, i = 1;
  std::string digits;
  std::size_t epos = sci.find('e');
  for (std::size_t j = i; j < epos; ++j)
    if (sci[j] != '.') digits.push_back(sci[j]);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int e = std::atoi(sci.c_str() + epos + 1);
  int k = static_cast<int>(digits.size());
  int n = e + 1;
  std::string out = neg ? "-" : "";
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += (n - 1) >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

namespace {

void json_quote(std::string& out, const std::string& s) {
  // JSON.stringify escapes ", \, control characters and (well-formed stringify) lone surrogates;
  // our strings are valid UTF-8, so there are no lone surrogates to escape.
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void to_json_rec(const Any& a, std::string& out, int depth) {
  if (depth > kMaxNesting) {
    out += "null";
    return;
  }
  switch (a.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null:
      out += "null";
      return;
    case Any::Kind::Bool:
      out += *a.as_bool() ? "true" : "false";
      return;
    case Any::Kind::Number: {
      double d = *a.as_number();
      out += std::isfinite(d) ? js_number_to_string(d) : "null";
      return;
    }
    case Any::Kind::BigInt:
      out += std::to_string(a.as_bigint()->value);
      return;
    case Any::Kind::String:
      json_quote(out, *a.as_string());
      return;
    case Any::Kind::Binary: {
      out.push_back('{');
      const auto& b = *a.as_bytes();
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(',');
        out += '"' + std::to_string(i) + "\":" + std::to_string(b[i]);
      }
      out.push_back('}');
      return;
    }
    case Any::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : *a.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        to_json_rec(x, out, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Any::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : *a.as_map()) {
        if (kv.second.is_undefined()) continue;
        if (!first) out.push_back(',');
        first = false;
        json_quote(out, kv.first);
        out.push_back(':');
        to_json_rec(kv.second, out, depth + 1);
      }
      out.push_back('}');
      return;
    }
  }
}

struct JsonParser {
  const char* p;
  const char* e;
  void ws() {
    while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  static void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool hex4(std::uint32_t& v) {
    if (e - p < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p++;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  bool str(std::string& s) {
    ++p;  // opening quote
    while (p < e) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        s.push_back(static_cast<char>(c));
        ++p;
        continue;
      }
      ++p;
      if (p >= e) return false;
      char x = *p++;
      switch (x) {
        case '"':
          s.push_back('"');
          break;
        case '\\':
          s.push_back('\\');
          break;
        case '/':
          s.push_back('/');
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'u': {
          std::uint32_t v;
          if (!hex4(v)) return false;
          if (v >= 0xD800 && v <= 0xDBFF && e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const char* save = p;
            p += 2;
            std::uint32_t lo;
            if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              put_utf8(s, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
            p = save;
          }
          // A lone surrogate cannot live in UTF-8; TextEncoder would write U+FFFD for it.
          if (v >= 0xD800 && v <= 0xDFFF) v = 0xFFFD;
          put_utf8(s, v);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool value(Any& out, int depth) {
    if (depth > kMaxNesting) return false;
    ws();
    if (p >= e) return false;
    char c = *p;
    if (c == '{') {
      ++p;
      std::vector<std::pair<std::string, Any>> raw;
      ws();
      if (p < e && *p == '}') {
        ++p;
        out = Any(AnyMap{});
        return true;
      }
      while (true) {
        ws();
        if (p >= e || *p != '"') return false;
        std::string k;
        if (!str(k)) return false;
        ws();
        if (p >= e || *p != ':') return false;
        ++p;
        Any v;
        if (!value(v, depth + 1)) return false;
        raw.emplace_back(std::move(k), std::move(v));
        ws();
        if (p < e && *p == ',') {
          ++p;
          continue;
        }
        if (p < e && *p == '}') {
          ++p;
          break;
        }
        return false;
      }
      out = Any(js_object_from_pairs(std::move(raw)));
      return true;
    }
    if (c == '[') {
      ++p;
      AnyArray arr;
      ws();
      if (p < e && *p == ']') {
        ++p;
        out = Any(std::move(arr));
        return true;
      }
      while (true) {
        Any v;
        if (!value(v, depth + 1)) return false;
        arr.push_back(std::move(v));
        ws();
        if (p < e && *p == ',') {
          ++p;
          continue;
        }
        if (p < e && *p == ']') {
          ++p;
          break;
        }
        return false;
      }
      out = Any(std::move(arr));
      return true;
    }
    if (c == '"') {
      std::string s;
      if (!str(s)) return false;
      out = Any(std::move(s));
      return true;
    }
    auto lit = [&](const char* w) {
      std::size_t n = std::strlen(w);
      if (static_cast<std::size_t>(e - p) >= n && std::memcmp(p, w, n) == 0) {
        p += n;
        return true;
      }
      return false;
    };
    if (lit("true")) return out = Any(true), true;
    if (lit("false")) return out = Any(false), true;
    if (lit("null")) return out = Any(Null{}), true;
    // Number, with JSON's grammar.
    const char* s = p;
    if (p < e && *p == '-') ++p;
    if (p >= e) return false;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < e && *p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    if (p < e && *p == '.') {
      ++p;
      if (p >= e || *p < '0' || *p > '9') return false;
      while (p < e && *p >= '0' && *p <= '9') ++p;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < e && (*p == '+' || *p == '-')) ++p;
      if (p >= e || *p < '0' || *p > '9') return false;
      while (p < e && *p >= '0' && *p <= '9') ++p;
    }
    double d = 0;
    auto r = std::from_chars(s, p, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow; JSON.parse gives Infinity or 0.
      bool neg = *s == '-';
      bool big = false;
      for (const char* q = s; q < p; ++q)
        if (*q == 'e' || *q == 'E') big = q[1] != '-';
      if (std::find(s, p, 'e') == p && std::find(s, p, 'E') == p) big = true;
      d = big ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
    } else if (r.ec != std::errc()) {
      return false;
    }
    out = Any(d);
    return true;
  }
};

void js_string_rec(const Any& a, std::string& out, int depth) {
  if (depth > kMaxNesting) return;
  switch (a.kind()) {
    case Any::Kind::Undefined:
      out += depth == 0 ? "undefined" : "";
      return;
    case Any::Kind::Null:
      out += depth == 0 ? "null" : "";
      return;
    case Any::Kind::Bool:
      out += *a.as_bool() ? "true" : "false";
      return;
    case Any::Kind::Number:
      out += js_number_to_string(*a.as_number());
      return;
    case Any::Kind::BigInt:
      out += std::to_string(a.as_bigint()->value);
      return;
    case Any::Kind::String:
      out += *a.as_string();
      return;
    case Any::Kind::Binary: {
      bool first = true;
      for (auto b : *a.as_bytes()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(b);
      }
      return;
    }
    case Any::Kind::Array: {
      // Array.prototype.join: null and undefined elements become empty.
      bool first = true;
      for (const auto& x : *a.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        js_string_rec(x, out, depth + 1);
      }
      return;
    }
    case Any::Kind::Map:
      out += "[object Object]";
      return;
  }
}

}  // namespace

std::string Any::to_json() const {
  if (is_undefined()) return "undefined";
  std::string out;
  to_json_rec(*this, out, 0);
  return out;
}

std::string Any::to_js_string() const {
  std::string out;
  js_string_rec(*this, out, 0);
  return out;
}

bool Any::parse_json(std::string_view text, Any& out) {
  JsonParser jp{text.data(), text.data() + text.size()};
  Any v;
  if (!jp.value(v, 0)) return false;
  jp.ws();
  if (jp.p != jp.e) return false;
  out = std::move(v);
  return true;
}

}  // namespace ydoc
