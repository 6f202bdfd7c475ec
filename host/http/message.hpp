// The request and response values that HTTP handling works on.
//
// Handling never sees a socket: the server parses a request head, hands it over together with a
// `BodySource` that reads the body only when a handler asks for it, and writes the `HttpResponse`
// that comes back. Tests drive the same handlers with a body held in memory.
//
// Thread safety: a request and its response belong to the one task that serves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/result.hpp"
#include "sync/gate.hpp"
#include "sys/sys.hpp"

namespace vardel {

namespace bhttp = boost::beast::http;

using HttpStatus = bhttp::status;
using HttpVerb = bhttp::verb;
using HttpField = bhttp::field;
using HttpFields = bhttp::fields;
// Method, target, version and header fields of a request.
using RequestHead = bhttp::request_header<HttpFields>;

// The default request-body limit of every route that sets none of its own (2 MiB).
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2'097'152;
// The limit of the upload routes: 1 MiB above the largest file the upload handler takes.
inline constexpr std::size_t UPLOAD_BODY_LIMIT = 105'906'176;

// Why a request body could not be taken.
struct BodyError {
  enum class Kind {
    too_large,   // more bytes than the limit
    unreadable,  // the connection failed or the framing (chunks) was broken
  };
  Kind kind;
  std::string message;  // "length limit exceeded" or the transport's description
};

// The body of one request, read on demand. The first read of a request that carries
// `Expect: 100-continue` answers "100 Continue" first, so a client waits for the head checks and
// not for nothing.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body, failing with `too_large` as soon as more than `limit` bytes are known to
  // come (a Content-Length above it fails before any byte is read). A request without a body
  // gives the empty text. May be called once per request.
  virtual boost::asio::awaitable<Result<std::string, BodyError>> read_all(std::size_t limit) = 0;
  // Reads the next bytes of the body into `buf`: 1 to buf.size() of them, or 0 at the body's end
  // (and for an empty `buf`). Fails with `too_large` once more than `limit` bytes in all are known
  // to come (a Content-Length above it fails before any byte is read), with `unreadable` when the
  // connection or the framing fails; a failed read is the last one. Nothing is buffered beyond
  // what the connection already received. A request's body is read either by `read_all` or by
  // `read_some` calls, never both; pass the same `limit` to every call.
  virtual boost::asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> buf,
                                                                           std::size_t limit) = 0;
  // True once the body was read to its end (or the request has none).
  virtual bool consumed() const = 0;
};

// A body already in memory (tests, and requests whose body the server has buffered).
class StringBodySource final : public BodySource {
 public:
  explicit StringBodySource(std::string body = {}) : body_(std::move(body)) {}
  boost::asio::awaitable<Result<std::string, BodyError>> read_all(std::size_t limit) override;
  boost::asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> buf,
                                                                   std::size_t limit) override;
  bool consumed() const override { return consumed_; }

 private:
  std::string body_;
  std::size_t offset_ = 0;  // of the next byte `read_some` gives
  bool consumed_ = false;
};

// The path parameters a route pattern captured, raw (still percent-encoded), in pattern order.
struct PathParams {
  std::vector<std::pair<std::string, std::string>> entries;
  // The raw segment captured under `name`, or none.
  std::optional<std::string_view> raw(std::string_view name) const;
  // The segment percent-decoded; none when it is missing or does not decode to UTF-8.
  std::optional<std::string> decoded(std::string_view name) const;
};

struct HttpRequest {
  RequestHead head;
  Reached reached;                              // the host's own address the connection arrived at
  BodySource* body = nullptr;                   // never null while a handler runs
  std::size_t body_limit = DEFAULT_BODY_LIMIT;  // set by the router for the matched route
  PathParams params;                            // set by the router for the matched route

  // The request target without its query ("" stays "").
  std::string_view path() const;
  // The query without "?", none when the target has no "?".
  std::optional<std::string_view> query() const;
  // The first value of a header, none when absent.
  std::optional<std::string_view> header(HttpField f) const;
};

// An open file shared by the response that streams it.
struct OpenFile {
  sys::Fd fd;
  std::uint64_t size = 0;
};

// Bytes of a file sent as the body, in place of `HttpResponse::body`.
struct FilePart {
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpResponse {
  HttpStatus status = HttpStatus::ok;
  HttpFields headers;
  std::string body;
  std::optional<FilePart> file;  // when set, the body is these bytes and `body` is unused
  // The answer to a HEAD request: the head of the GET answer, Content-Length included, and no
  // body bytes.
  bool head_only = false;

  // The number of body bytes the GET answer carries.
  std::uint64_t content_length() const { return file ? file->length : body.size(); }
  // True for statuses that never carry a body (1xx, 204, 304).
  bool bodiless_status() const;
};

// 200-style answers with a body and its Content-Type.
HttpResponse make_response(HttpStatus status, std::string_view content_type, std::string body);
// The compact JSON text `body` as `application/json`.
HttpResponse json_response(HttpStatus status, std::string body);
// `text/plain; charset=utf-8`.
HttpResponse text_response(HttpStatus status, std::string body);
// No body, no Content-Type.
HttpResponse empty_response(HttpStatus status);

// Percent-decodes `text` ("%2e" -> "."); a "%" not followed by two hex digits stays as it is.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace vardel
