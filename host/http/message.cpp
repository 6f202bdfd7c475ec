/*
 * Reads a request body held in memory, takes the request target and captured path segments apart,
 * and builds simple responses. A string body is refused by its full size before a byte of it is
 * given out, whether it is read whole or in pieces. Accessors that return views point into the
 * request's own strings, so those must not change while a view is in use. The path and query come
 * back still percent-encoded.
 */
#include "http/message.hpp"

#include <algorithm>

#include "common/json.hpp"

namespace vardel {

boost::asio::awaitable<Result<std::string, BodyError>> StringBodySource::read_all(
    std::size_t limit) {
  consumed_ = true;
  if (body_.size() > limit) {
    co_return tl::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
  }
  // A member is not moved implicitly by co_return, so without the explicit move the whole body
  // would be copied. The source cannot give the body again.
  co_return std::move(body_);
}

// A 10-byte body read through a 4-byte buffer gives 4, 4, 2 and then 0 bytes; `consumed_` is
// already true after the 2.
boost::asio::awaitable<Result<std::size_t, BodyError>> StringBodySource::read_some(
    std::span<char> buf, std::size_t limit) {
  // The whole body is known at once, as a Content-Length would declare it.
  if (body_.size() > limit) {
    consumed_ = true;
    co_return tl::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
  }
  const std::size_t n = std::min(buf.size(), body_.size() - offset_);
  std::copy_n(body_.data() + offset_, n, buf.data());
  offset_ += n;
  if (offset_ == body_.size()) consumed_ = true;
  co_return n;
}

std::optional<std::string_view> PathParams::raw(std::string_view name) const {
  for (const auto& [k, v] : entries) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// Decoding comes after the split into segments, so a captured "a%2Fb" is one segment whose value
// "a/b" holds a slash. "%FF" gives none, since that byte is not UTF-8.
std::optional<std::string> PathParams::decoded(std::string_view name) const {
  auto r = raw(name);
  if (!r) return std::nullopt;
  std::string d = percent_decode(*r);
  if (!is_valid_utf8(d)) return std::nullopt;
  return d;
}

std::string_view HttpRequest::path() const {
  std::string_view t = head.target();
  // Cutting the query first keeps a "://" inside it from being taken for a scheme.
  t = t.substr(0, t.find('?'));
  // Absolute form ("http://host:3883/x"): the path is what follows the authority.
  if (!t.empty() && t.front() != '/') {
    auto scheme = t.find("://");
    if (scheme == std::string_view::npos) return t;
    auto slash = t.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
  }
  return t;
}

std::optional<std::string_view> HttpRequest::query() const {
  std::string_view t = head.target();
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // "/a?" gives an empty query, which is distinct from the none of "/a".
  return t.substr(q + 1);
}

std::optional<std::string_view> HttpRequest::header(HttpField f) const {
  auto it = head.find(f);
  if (it == head.end()) return std::nullopt;
  return it->value();
}

bool HttpResponse::bodiless_status() const {
  auto code = static_cast<unsigned>(status);
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

HttpResponse make_response(HttpStatus status, std::string_view content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.set(HttpField::content_type, content_type);
  r.body = std::move(body);
  return r;
}

HttpResponse json_response(HttpStatus status, std::string body) {
  return make_response(status, "application/json", std::move(body));
}

HttpResponse text_response(HttpStatus status, std::string body) {
  return make_response(status, "text/plain; charset=utf-8", std::move(body));
}

HttpResponse empty_response(HttpStatus status) {
  HttpResponse r;
  r.status = status;
  return r;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes in one pass and does not rescan its output, so "%252e" becomes "%2e" and not ".".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace vardel
