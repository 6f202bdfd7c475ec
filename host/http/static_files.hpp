// The static web root: every path that no route takes is served from the front end's files.
//
//   - GET and HEAD only; any other method is 405 with Allow "GET,HEAD" and no body.
//   - The path (without its query) is percent-decoded as a whole, then split at "/"; empty and
//     "." segments are skipped; a ".." segment, a NUL byte or a path that is not UTF-8 is not
//     found. Every remaining segment is a plain name, so nothing outside the root is opened.
//   - A directory is served by its index.html when the path ends with "/", and otherwise
//     redirected (307) to the path with "/" appended, the query kept. The redirect never starts
//     with two slashes, which a browser would read as another host.
//   - A file gets Content-Type by extension, Last-Modified, Accept-Ranges "bytes", one byte range
//     (206/416; several ranges are 416 "Cannot serve multipart range requests"), and the
//     if-modified-since (304) and if-unmodified-since (412) checks. Accept-Encoding is ignored.
//   - Anything not found is answered with the root's 200.html by the same rules and status 404;
//     without 200.html, an empty 404.
//
// Files are opened and read anew for every request, always on the blocking pool (never on an
// event loop): a file of up to 64 KiB whole by the job that opens it, a larger one streamed by
// the connection in 64 KiB chunks. Thread safety: a
// `WebRoot` is immutable and may serve any number of requests at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace vardel {

// The decoded segments of a web path, or none when it is refused.
struct WebPath {
  std::vector<std::string> segments;
  bool trailing_slash = false;  // the raw path ends with "/"
};
std::optional<WebPath> resolve_web_path(std::string_view raw_path);

// The Location of the directory redirect for a raw path and optional query.
std::string directory_redirect_location(std::string_view raw_path,
                                        std::optional<std::string_view> query);

// The Content-Type for a file name by its extension (case-insensitive);
// "application/octet-stream" when the extension is not in the table.
std::string_view content_type_for(std::string_view file_name);

// The byte range a Range header asks of a file of `size` bytes.
struct RangeChoice {
  enum class Kind { none, single, unsatisfiable, multiple } kind = Kind::none;
  std::uint64_t first = 0;  // single: inclusive bounds
  std::uint64_t last = 0;
};
RangeChoice choose_range(std::optional<std::string_view> range_header, std::uint64_t size);

// The request headers the file rules look at.
struct FileConditions {
  std::optional<std::string> if_modified_since;
  std::optional<std::string> if_unmodified_since;
  std::optional<std::string> range;
  static FileConditions of(const RequestHead& request);
};

// What the file rules answer for a file of `size` bytes last modified at `mtime` (Unix seconds):
// the status and head; for 200 and 206 the slice of the file that is the body.
struct FileAnswer {
  HttpResponse head;  // status and headers; body set only for the multipart refusal
  bool send_file = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
FileAnswer plan_file_answer(const FileConditions& request, std::uint64_t size, std::int64_t mtime,
                            std::string_view content_type);

class WebRoot {
 public:
  explicit WebRoot(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // A request that no route matched.
  boost::asio::awaitable<HttpResponse> serve(const HttpRequest& request) const;
  // The shell page `200.html` with status 200 (the `/200` route).
  boost::asio::awaitable<HttpResponse> serve_shell(const HttpRequest& request) const;

 private:
  boost::asio::awaitable<HttpResponse> serve_not_found(const HttpRequest& request) const;

  std::filesystem::path root_;
};

}  // namespace vardel
