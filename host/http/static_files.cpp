/*
 * Turns a request path into a file under the root and builds the complete HTTP answer for it. A
 * request goes from WebRoot::serve through resolve_web_path to look_up, which runs on the blocking
 * pool, opens the file and has plan_file_answer choose the status, headers and slice; finish then
 * makes the response out of the Lookup. Path splitting, range choice and answer planning touch no
 * disk and depend on their arguments alone. Misses in serve end in serve_not_found, which reuses
 * serve_shell and changes only the status.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "http/http_date.hpp"
#include "office/fsx.hpp"
#include "runtime/blocking.hpp"  // TaskFailure

namespace vardel {
namespace {

// Bodies up to this size are read whole by the same blocking job that opens the file, which
// spares small files (most of the front end) a second trip to the pool.
constexpr std::uint64_t kInlineBody = 65'536;

// Extensions are stored in lower case without the dot, since content_type_for lowers the file's
// extension and then compares byte for byte; an upper-case entry would not match.
struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr MimeEntry kMimeTable[] = {
    {"html", "text/html"},       {"htm", "text/html"},
    {"css", "text/css"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"json", "application/json"},
    {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},       {"md", "text/markdown"},
    {"xml", "text/xml"},         {"csv", "text/csv"},
    {"svg", "image/svg+xml"},    {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},
    {"avif", "image/avif"},      {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},        {"woff", "font/woff"},
    {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
    {"otf", "font/otf"},         {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},  {"zip", "application/zip"},
    {"mp4", "video/mp4"},        {"webm", "video/webm"},
    {"ogg", "audio/ogg"},        {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and bytes of UTF-8 names are negative where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_decimal_u64(s); }

// The outcome of looking a web path up on disk (runs on the blocking pool).
struct Lookup {
  // Starting as missing lets look_up return early on a failure without setting anything.
  enum class Kind { file, redirect, missing } kind = Kind::missing;
  FileAnswer answer;
  std::shared_ptr<OpenFile> file;
  std::string inline_body;
  // Tells finish whether inline_body or file carries the bytes. With neither, as for an empty file
  // or a 304, the body stays as plan_file_answer left it.
  bool body_inline = false;
};

// Opens first and then examines the open descriptor, so the type, size, time and bytes all belong
// to the same file even if the path is replaced meanwhile. The descriptor is handed on only for
// large bodies.
Lookup look_up(const std::filesystem::path& full, bool directory_request,
               const FileConditions& request, std::string_view content_type) {
  Lookup out;
  // O_NONBLOCK: opening a FIFO that somebody left in the web root must not hang the pool.
  auto fd = sys::open(full, O_RDONLY | O_NONBLOCK);
  if (!fd) return out;
  auto st = sys::fstat(fd->get());
  if (!st) return out;
  if (S_ISDIR(st->st_mode)) {
    // With directory_request the caller has already appended index.html, so a directory found here
    // is one named index.html. It counts as missing, since redirecting a path that already ends
    // with a slash would not help.
    if (!directory_request) out.kind = Lookup::Kind::redirect;
    return out;
  }
  // FIFOs, sockets and devices have no fixed size to plan a range against, so they are treated as
  // not found.
  if (!S_ISREG(st->st_mode)) return out;
  out.kind = Lookup::Kind::file;
  auto size = static_cast<std::uint64_t>(st->st_size);
  out.answer =
      plan_file_answer(request, size, static_cast<std::int64_t>(st->st_mtim.tv_sec), content_type);
  // Refusals, 304 and empty files need no bytes, so neither a read nor an open descriptor is
  // passed on.
  if (!out.answer.send_file || out.answer.length == 0) return out;
  if (out.answer.length <= kInlineBody) {
    // A newly opened file stands at offset 0, so only a range that starts later needs the seek.
    if (out.answer.offset != 0 &&
        !sys::lseek(fd->get(), static_cast<off_t>(out.answer.offset), SEEK_SET)) {
      // The kind was already set to file above and must be taken back, or the caller would send a
      // 200 or 206 head without its body.
      out.kind = Lookup::Kind::missing;
      return out;
    }
    auto bytes = sys::read_up_to(fd->get(), out.answer.length);
    if (!bytes) {
      out.kind = Lookup::Kind::missing;
      return out;
    }
    out.inline_body = std::move(*bytes);
    out.body_inline = true;
    return out;
  }
  // The descriptor moves into shared ownership, so the file stays open after this job ends, for as
  // long as the response refers to it.
  out.file = std::make_shared<OpenFile>(OpenFile{std::move(*fd), size});
  return out;
}

// The body is attached for HEAD as well, and head_only marks the response, so the choice of body
// does not depend on the method. The Lookup is consumed.
HttpResponse finish(Lookup&& l, bool head_only) {
  HttpResponse r = std::move(l.answer.head);
  if (l.answer.send_file) {
    if (l.body_inline) {
      r.body = std::move(l.inline_body);
    } else if (l.file) {
      r.file = FilePart{std::move(l.file), l.answer.offset, l.answer.length};
    }
  }
  r.head_only = head_only;
  return r;
}

HttpResponse method_not_allowed() {
  HttpResponse r = empty_response(HttpStatus::method_not_allowed);
  r.headers.set(HttpField::allow, "GET,HEAD");
  return r;
}

bool is_get_or_head(const RequestHead& h) {
  return h.method() == HttpVerb::get || h.method() == HttpVerb::head;
}

}  // namespace

std::optional<WebPath> resolve_web_path(std::string_view raw_path) {
  WebPath out;
  out.trailing_slash = !raw_path.empty() && raw_path.back() == '/';
  // Decoding comes before splitting so that escapes cannot hide structure: "%2e%2e" is caught as
  // "..", and "a%2Fb" becomes the two segments "a" and "b". The trailing slash is judged on the
  // raw path, so a final "%2F" does not count as one.
  std::string decoded = percent_decode(raw_path);
  if (decoded.find('\0') != std::string::npos || !is_valid_utf8(decoded)) return std::nullopt;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    // When no slash is left, slash is npos and substr takes the whole remainder as the last
    // segment. For "/a//b/" the segments are "a" and "b".
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // A ".." refuses the whole path instead of dropping a segment, even where the result would
    // still lie inside the root, as in "/a/../b".
    if (seg == "..") return std::nullopt;
    out.segments.emplace_back(seg);
  }
  return out;
}

std::string directory_redirect_location(std::string_view raw_path,
                                        std::optional<std::string_view> query) {
  // "//host/x" and "/\host/x" are read by browsers as a reference to another host; one leading
  // slash is all a path on this host needs.
  while (!raw_path.empty() && (raw_path.front() == '/' || raw_path.front() == '\\')) {
    raw_path.remove_prefix(1);
  }
  // The raw path is used, not the decoded one, so its escapes reach the browser unchanged.
  // "//docs" with query "x=1" gives "/docs/?x=1".
  std::string loc = fmt::format("/{}/", raw_path);
  if (query) loc += fmt::format("?{}", *query);
  return loc;
}

std::string_view content_type_for(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A name without a dot, or ending in one, has no extension to look up. Only the part after the
  // last dot counts, so "a.tar.zip" is application/zip.
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) {
    return "application/octet-stream";
  }
  std::string ext = ascii_lower(file_name.substr(dot + 1));
  for (const auto& e : kMimeTable) {
    // The view refers to a string literal in the table, so it stays valid after file_name is gone;
    // serve relies on this when it hands the type to a pool job.
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

// Each range is checked in turn, and the first bad one makes the whole header unsatisfiable, so
// "multiple" is returned only when all of them are valid. Results are inclusive bounds below size.
// An empty file satisfies no range.
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeChoice none;
  if (!header) return none;
  RangeChoice bad{RangeChoice::Kind::unsatisfiable};
  std::string_view v = trim_spaces_and_tabs(*header);
  // The unit is compared case-sensitively. Another unit is answered like an unsatisfiable range,
  // not ignored.
  if (v.substr(0, 6) != "bytes=") return bad;
  v.remove_prefix(6);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  while (true) {
    auto comma = v.find(',');
    std::string_view spec = trim_spaces_and_tabs(v.substr(0, comma));
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return bad;
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    std::uint64_t first, last;
    if (a.empty()) {
      auto n = parse_u64(b);  // the last n bytes
      if (!n || *n == 0 || size == 0) return bad;
      // For a size of 2000, "-500" gives 1500 to 1999, and "-5000" gives the whole file. The
      // comparison comes first because size - n would wrap around for a larger n.
      first = *n >= size ? 0 : size - *n;
      last = size - 1;
    } else {
      auto s = parse_u64(a);
      if (!s || *s >= size) return bad;
      first = *s;
      if (b.empty()) {
        last = size - 1;
      } else {
        auto e = parse_u64(b);
        if (!e || *e < first) return bad;
        // An end beyond the file is cut to its last byte: "0-9999" of 2000 bytes becomes 0 to
        // 1999.
        last = std::min(*e, size - 1);
      }
    }
    ranges.emplace_back(first, last);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  if (ranges.size() > 1) return RangeChoice{RangeChoice::Kind::multiple};
  return RangeChoice{RangeChoice::Kind::single, ranges[0].first, ranges[0].second};
}

FileConditions FileConditions::of(const RequestHead& request) {
  // Values are copied into strings, so the conditions hold no views into the request when a pool
  // job carries them. An absent header stays nullopt, distinct from an empty one.
  auto get = [&](HttpField f) -> std::optional<std::string> {
    auto it = request.find(f);
    if (it == request.end()) return std::nullopt;
    return std::string(it->value());
  };
  return FileConditions{get(HttpField::if_modified_since), get(HttpField::if_unmodified_since),
                        get(HttpField::range)};
}

FileAnswer plan_file_answer(const FileConditions& request, std::uint64_t size, std::int64_t mtime,
                            std::string_view content_type) {
  FileAnswer out;
  HttpResponse& r = out.head;
  // These three headers are set before any check, so 304, 412 and 416 answers carry them too.
  r.headers.set(HttpField::content_type, content_type);
  r.headers.set(HttpField::accept_ranges, "bytes");
  r.headers.set(HttpField::last_modified, format_http_date(mtime));

  if (const auto& ius = request.if_unmodified_since) {
    // A date that does not parse is ignored, here and below, as if the header were absent. This
    // check comes first, so 412 wins when both conditions would apply.
    if (auto since = parse_http_date(*ius); since && mtime > *since) {
      r.status = HttpStatus::precondition_failed;
      return out;
    }
  }
  if (const auto& ims = request.if_modified_since) {
    // Equal times mean unchanged: Last-Modified is sent in whole seconds from this same mtime, so
    // a client that echoes it gets 304.
    if (auto since = parse_http_date(*ims); since && mtime <= *since) {
      r.status = HttpStatus::not_modified;
      return out;
    }
  }
  RangeChoice range = choose_range(request.range, size);
  switch (range.kind) {
    case RangeChoice::Kind::none:
      r.status = HttpStatus::ok;
      out.send_file = true;
      out.offset = 0;
      out.length = size;
      return out;
    case RangeChoice::Kind::single:
      r.status = HttpStatus::partial_content;
      r.headers.set(HttpField::content_range,
                    fmt::format("bytes {}-{}/{}", range.first, range.last, size));
      out.send_file = true;
      out.offset = range.first;
      // Both bounds are inclusive, hence the one: 1500 to 1999 is 500 bytes.
      out.length = range.last - range.first + 1;
      return out;
    case RangeChoice::Kind::unsatisfiable:
      r.status = HttpStatus::range_not_satisfiable;
      r.headers.set(HttpField::content_range, fmt::format("bytes */{}", size));
      return out;
    case RangeChoice::Kind::multiple:
      r.status = HttpStatus::range_not_satisfiable;
      r.headers.set(HttpField::content_range, fmt::format("bytes */{}", size));
      r.body = "Cannot serve multipart range requests";
      return out;
  }
  return out;
}

boost::asio::awaitable<HttpResponse> WebRoot::serve(const HttpRequest& request) const {
  if (!is_get_or_head(request.head)) co_return method_not_allowed();
  auto path = resolve_web_path(request.path());
  if (!path) co_return co_await serve_not_found(request);
  std::filesystem::path full = root_;
  // A segment holds no slash, so it is never an absolute path, which operator/= would let replace
  // the root.
  for (const auto& s : path->segments) full /= s;
  std::string name = path->segments.empty() ? std::string() : path->segments.back();
  // A slash after a plain file's name leads to a path below that file, which cannot be opened and
  // so ends as not found. For "/" there are no segments, and the root's own index.html is served.
  if (path->trailing_slash) {
    full /= "index.html";
    name = "index.html";
  }
  // A named job: g++ 12 mishandles lambda temporaries with non-trivial captures inside co_await.
  auto job = [full, dir = path->trailing_slash, conditions = FileConditions::of(request.head),
              type = content_type_for(name)] { return look_up(full, dir, conditions, type); };
  // Even a small file from the page cache can stall on a slow card (an evicted page, a busy
  // disk), so the lookup runs on the pool like every other disk step; a file larger than
  // kInlineBody is then streamed from the pool by the connection, chunk by chunk.
  Result<Lookup, runtime::TaskFailure> looked = co_await runtime::spawn_blocking(std::move(job));
  // A job that failed in the pool is answered like a missing file.
  if (!looked || looked->kind == Lookup::Kind::missing) co_return co_await serve_not_found(request);
  if (looked->kind == Lookup::Kind::redirect) {
    HttpResponse r = empty_response(HttpStatus::temporary_redirect);
    r.headers.set(HttpField::location,
                  directory_redirect_location(request.path(), request.query()));
    co_return r;
  }
  co_return finish(std::move(*looked), request.head.method() == HttpVerb::head);
}

boost::asio::awaitable<HttpResponse> WebRoot::serve_shell(const HttpRequest& request) const {
  if (!is_get_or_head(request.head)) co_return method_not_allowed();
  auto job = [full = root_ / "200.html", conditions = FileConditions::of(request.head)] {
    return look_up(full, false, conditions, "text/html");
  };
  Result<Lookup, runtime::TaskFailure> looked = co_await runtime::spawn_blocking(std::move(job));
  // A directory named 200.html comes back as a redirect, which makes no sense for the shell, so
  // anything but a file is an empty 404. Calling serve_not_found here would recurse.
  if (!looked || looked->kind != Lookup::Kind::file) {
    co_return empty_response(HttpStatus::not_found);
  }
  co_return finish(std::move(*looked), request.head.method() == HttpVerb::head);
}

boost::asio::awaitable<HttpResponse> WebRoot::serve_not_found(const HttpRequest& request) const {
  HttpResponse r = co_await serve_shell(request);
  // Only the status is replaced; the headers and body that serve_shell chose for the request's
  // conditions and range stay.
  r.status = HttpStatus::not_found;
  co_return r;
}

}  // namespace vardel
