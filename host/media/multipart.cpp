/*
 * Cuts a multipart/form-data body into its parts piece by piece. The unread bytes are the range
 * from begin_ to end_ of one buffer, filled by fill() from a ByteSource or by feed() when the
 * caller pushes them. next_part() moves through preamble, delimiter, headers and body until the
 * closing delimiter, and read() hands out the current part's bytes. Both keep their progress in
 * members, so either can be called again after a pending result, while an error recorded by
 * fail_now() is returned by later calls of both. The functions for media types are independent of
 * the reader's state.
 */
#include "media/multipart.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "office/fsx.hpp"

namespace vardel {
namespace {

// One buffer per reader. It is as large as one copy step of the store, so that a step is one
// search and one copy; the extra room keeps a possible delimiter prefix from the previous fill.
constexpr std::size_t kBufferBytes = 262'144 + 256;
// A part's headers are a few lines; anything longer is not a form a browser sends.
constexpr std::size_t kMaxHeaderBytes = 16'384;
// Limits the blanks between a delimiter and its line break: 1024 of them pass and the next one
// makes the body malformed.
constexpr std::size_t kMaxPadding = 1'024;

// Changes ASCII letters only and ignores the locale, unlike std::tolower, which also must not be
// given a negative char.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// RFC 7230 tchar.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// The name keeps the case it was sent in, so it has to be compared with iequals(). The value has
// its quotes removed and stays empty for a bare word.
struct Param {
  std::string name;
  std::string value;
};

// Parameters after the first ";" of a header value: `name=token` or `name="quoted"`. In a quoted
// value only \" stands for a quote; any other backslash is kept, since browsers send Windows
// paths unescaped. None when the text does not parse.
std::optional<std::vector<Param>> parse_params(std::string_view s) {
  std::vector<Param> params;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ';')) ++i;
    if (i >= s.size()) break;
    const std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    Param p;
    p.name = std::string(trim_spaces_and_tabs(s.substr(name_start, i - name_start)));
    if (i >= s.size() || s[i] == ';') {
      if (!is_token(p.name)) return std::nullopt;
      params.push_back(std::move(p));  // a bare word such as "form-data"
      continue;
    }
    ++i;  // '='
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // With this rule the quoted text C:\pics\a\"b.png becomes C:\pics\a"b.png: the first two
        // backslashes stay, the one before the quote goes.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
          p.value.push_back('"');
          i += 2;
          continue;
        }
        if (s[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        p.value.push_back(s[i++]);
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t v = i;
      while (i < s.size() && s[i] != ';') ++i;
      // An unquoted value runs to the next ";" and is not checked as a token, so it can be empty
      // or hold blanks; the caller has to judge it.
      p.value = std::string(trim_spaces_and_tabs(s.substr(v, i - v)));
    }
    // A nameless parameter such as "=x" is refused here, because a token has at least one
    // character.
    if (!is_token(p.name)) return std::nullopt;
    params.push_back(std::move(p));
  }
  return params;
}

MultipartError malformed() { return MultipartError{MultipartError::Kind::malformed, {}}; }

}  // namespace

// Serves the bytes in pieces of at most max_read_ and fails with EIO once fail_after_ bytes are
// out. With 10 bytes, max_read_ 3, fail_after_ 4 and a large buffer, the reads give 3 bytes, 1
// byte, then the error.
Result<std::size_t> MemorySource::read(std::span<char> buf) {
  if (fail_after_ && at_ >= *fail_after_) return unexpected(IoError::from_errno(EIO));
  std::size_t n = std::min({buf.size(), bytes_.size() - at_, max_read_});
  if (fail_after_) n = std::min(n, *fail_after_ - at_);
  std::memcpy(buf.data(), bytes_.data() + at_, n);
  at_ += n;
  return n;
}

// A count of zero means end of file. A read that a signal interrupted before it got a byte is
// repeated, so EINTR never reaches the caller as a failure.
Result<std::size_t> FdSource::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(IoError::last());
  }
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  const std::string_view essence = trim_spaces_and_tabs(content_type.substr(0, semi));
  // Returning without a ";" also protects the substr below: npos + 1 wraps to 0, and the essence
  // itself would be parsed as parameters.
  if (!iequals(essence, "multipart/form-data") || semi == std::string_view::npos) {
    return std::nullopt;
  }
  auto params = parse_params(content_type.substr(semi + 1));
  if (!params) return std::nullopt;
  for (const Param& p : *params) {
    if (!iequals(p.name, "boundary")) continue;
    // RFC 2046 allows a boundary 70 characters. With the line break and two dashes in front, a
    // delimiter is then at most 74 bytes, which fits the buffer's extra room. The first boundary
    // parameter decides, even if a later one would pass.
    if (p.value.empty() || p.value.size() > 70) return std::nullopt;
    return p.value;
  }
  return std::nullopt;
}

// Lower-cases type, subtype and parameter names and evens out the spacing: "Image/PNG
// ;Charset=UTF-8" becomes "image/png; charset=UTF-8". Empty pieces, such as after a trailing ";",
// are skipped, but a parameter without "=" or without a value gives none for the whole text.
std::optional<std::string> normalize_media_type(std::string_view text) {
  const std::size_t semi = text.find(';');
  const std::string_view essence = trim_spaces_and_tabs(text.substr(0, semi));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return std::nullopt;
  std::string out;
  for (char c : type) out.push_back(lower(c));
  out.push_back('/');
  for (char c : subtype) out.push_back(lower(c));
  if (semi == std::string_view::npos) return out;
  std::string_view rest = text.substr(semi + 1);
  // Each parameter keeps its value as it was sent, quotes included.
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view piece = trim_spaces_and_tabs(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim_spaces_and_tabs(piece.substr(0, eq));
    const std::string_view value = trim_spaces_and_tabs(piece.substr(eq + 1));
    if (!is_token(name) || value.empty()) return std::nullopt;
    out += "; ";
    for (char c : name) out.push_back(lower(c));
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string MultipartError::text() const {
  switch (kind) {
    case Kind::malformed:
      return "the multipart body is malformed or incomplete";
    case Kind::too_large:
      return "the body is larger than its limit";
    case Kind::source:
      return io.text();
    case Kind::pending:
      return "more of the body is needed";
  }
  return "the multipart body cannot be read";
}

// A null body marks a reader that is fed; fill() tells the two modes apart by it.
MultipartReader::MultipartReader(ByteSource* body, std::string boundary,
                                 std::optional<std::uint64_t> body_limit)
    : body_(body), delimiter_("\r\n--" + boundary), body_limit_(body_limit) {
  buf_.resize(kBufferBytes);
  // The first delimiter may open the body without a line break in front of it; a line break
  // placed before the body lets one search find it either way.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

// Only the address of the source is kept, so the source must outlive the reader.
MultipartReader::MultipartReader(ByteSource& body, std::string boundary,
                                 std::optional<std::uint64_t> body_limit)
    : MultipartReader(&body, std::move(boundary), body_limit) {}

MultipartReader::MultipartReader(std::string boundary, std::optional<std::uint64_t> body_limit)
    : MultipartReader(nullptr, std::move(boundary), body_limit) {}

// Bytes that arrive after feed_end() or feed_failure() are dropped. The buffer may be moved or
// reallocated here, so no view into it survives a feed.
void MultipartReader::feed(std::span<const char> bytes) {
  if (bytes.empty() || fed_end_ || fed_failure_) return;
  compact();
  // What is left unread is at most a part's headers or a delimiter's length, so the buffer
  // stays near one chunk.
  if (buf_.size() - end_ < bytes.size()) buf_.resize(end_ + bytes.size());
  std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  // The limit covers the whole body, with preamble, delimiters and headers, but not the two bytes
  // the constructor placed.
  body_read_ += bytes.size();
  if (body_limit_ && body_read_ > *body_limit_) {
    (void)fail_now(MultipartError{MultipartError::Kind::too_large, {}});
  }
}

// Only sets a flag: what is already buffered is still parsed, and fill() acts on the end when the
// parser asks for more.
void MultipartReader::feed_end() { fed_end_ = true; }

// Like the end, the failure shows only once the buffered bytes no longer suffice. After feed_end()
// it is ignored, since the body is already complete.
void MultipartReader::feed_failure(IoError error) {
  if (!fed_end_) fed_failure_ = std::move(error);
}

Result<void, MultipartError> MultipartReader::fail(MultipartError e) {
  return unexpected(fail_now(std::move(e)));
}

// Makes the error permanent by storing it with the failed state. A result the caller may recover
// from, such as pending, must not pass through here.
MultipartError MultipartReader::fail_now(MultipartError e) {
  state_ = State::failed;
  error_ = e;
  return e;
}

// Moves the unread bytes to the front to make room behind them. Views into the buffer are wrong
// afterwards, which is why the parsing loops build theirs anew on each turn.
void MultipartReader::compact() {
  if (begin_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

// Success means either that bytes were added or that source_ended_ was set and nothing was added,
// so callers have to look at that flag before they wait for more. Asking again after the end is
// malformed, which keeps the loops from spinning.
Result<void, MultipartError> MultipartReader::fill() {
  if (source_ended_) return fail(malformed());  // the body ended inside the form
  if (!body_) {
    if (fed_failure_) return fail(MultipartError{MultipartError::Kind::source, *fed_failure_});
    if (fed_end_) {
      source_ended_ = true;
      return {};
    }
    // Returned without fail(), so the state stays as it is and the same call can go on after the
    // next feed.
    return unexpected(MultipartError{MultipartError::Kind::pending, {}});
  }
  if (end_ == buf_.size()) compact();
  // Reading into an empty span would return 0 and be mistaken for the end of the body.
  if (end_ == buf_.size()) return fail(malformed());
  auto n = body_->read({buf_.data() + end_, buf_.size() - end_});
  if (!n) return fail(MultipartError{MultipartError::Kind::source, n.error()});
  if (*n == 0) {
    source_ended_ = true;
    return {};
  }
  body_read_ += *n;
  if (body_limit_ && body_read_ > *body_limit_) {
    return fail(MultipartError{MultipartError::Kind::too_large, {}});
  }
  end_ += *n;
  return {};
}

// The padding count is a member because after_delimiter() can stop for more bytes halfway through
// the blanks; it starts again for each delimiter.
void MultipartReader::enter_delimiter() {
  state_ = State::delimiter;
  padding_ = 0;
}

// Drops everything up to and including the first delimiter. When none is found, the last delimiter
// size minus one bytes stay, as a delimiter may be split between two fills: for a delimiter of 7
// bytes, 6 are kept.
Result<void, MultipartError> MultipartReader::skip_preamble() {
  for (;;) {
    const std::string_view view(buf_.data() + begin_, end_ - begin_);
    const std::size_t at = view.find(delimiter_);
    if (at != std::string_view::npos) {
      begin_ += at + delimiter_.size();
      enter_delimiter();
      return {};
    }
    // Keep only what could still be the start of a delimiter.
    if (view.size() >= delimiter_.size()) begin_ = end_ - (delimiter_.size() - 1);
    if (source_ended_) return fail(malformed());
    if (auto r = fill(); !r) return r;
  }
}

// Decides what follows a delimiter: "--" closes the form, a line break starts a part's headers,
// and blanks before the line break are skipped. Two bytes are needed for each decision.
Result<void, MultipartError> MultipartReader::after_delimiter() {
  for (;;) {
    while (end_ - begin_ < 2) {
      if (source_ended_) return fail(malformed());
      compact();
      if (auto r = fill(); !r) return r;
    }
    const char a = buf_[begin_];
    const char b = buf_[begin_ + 1];
    // The dashes count only directly after the delimiter; after padding they are malformed.
    // Whatever follows the closing delimiter is not parsed.
    if (padding_ == 0 && a == '-' && b == '-') {
      state_ = State::done;
      return {};
    }
    if (a == '\r' && b == '\n') {
      begin_ += 2;
      state_ = State::headers;
      headers_ = PartHeaders{};
      header_bytes_ = 0;
      return {};
    }
    // The count goes up only for a blank, since any other byte already fails the first test.
    if ((a != ' ' && a != '\t') || ++padding_ > kMaxPadding) return fail(malformed());
    ++begin_;
  }
}

// Takes one line at a time and consumes it, so a call repeated after pending resumes at the first
// incomplete line with headers_ and header_bytes_ intact. An empty line ends the headers, and a
// part without any is accepted.
Result<PartHeaders, MultipartError> MultipartReader::read_headers() {
  for (;;) {
    const std::string_view view(buf_.data() + begin_, end_ - begin_);
    const std::size_t eol = view.find("\r\n");
    if (eol == std::string_view::npos) {
      if (view.size() > kMaxHeaderBytes) return unexpected(fail_now(malformed()));
      compact();
      if (auto r = fill(); !r) return unexpected(r.error());
      // The source ended before the line did, so the headers can never be completed.
      if (source_ended_ && end_ - begin_ == view.size()) return unexpected(fail_now(malformed()));
      continue;
    }
    const std::string_view line = view.substr(0, eol);
    // The line still points into the buffer after this step; that holds because nothing moves the
    // buffer until the next turn of the loop.
    begin_ += eol + 2;
    header_bytes_ += eol + 2;
    if (header_bytes_ > kMaxHeaderBytes) return unexpected(fail_now(malformed()));
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return unexpected(fail_now(malformed()));
    }
    const std::string_view field = line.substr(0, colon);
    const std::string_view value = trim_spaces_and_tabs(line.substr(colon + 1));
    if (iequals(field, "content-disposition")) {
      auto params = parse_params(value);
      if (!params) return unexpected(fail_now(malformed()));
      for (const Param& p : *params) {
        // The first name and the first filename win over repeated ones, whereas a repeated
        // Content-Type header replaces the earlier one.
        if (iequals(p.name, "name") && !headers_.name) headers_.name = utf8_lossy(p.value);
        if (iequals(p.name, "filename") && !headers_.file_name) {
          headers_.file_name = utf8_lossy(p.value);
        }
      }
    } else if (iequals(field, "content-type")) {
      headers_.content_type = std::string(value);
    }
  }
  state_ = State::body;
  return std::move(headers_);
}

// Moves to the next part, whatever is left of the current one, and gives an empty optional after
// the closing delimiter. If it stopped for more bytes inside the headers, none of the state
// branches match and it goes straight back to read_headers().
Result<std::optional<PartHeaders>, MultipartError> MultipartReader::next_part() {
  if (state_ == State::failed) return unexpected(*error_);
  if (state_ == State::preamble) {
    if (auto r = skip_preamble(); !r) return unexpected(r.error());
  } else if (state_ == State::body) {
    // Reads the rest of an unfinished part and throws it away, as the next delimiter can only be
    // found by passing over it.
    char scratch[8192];
    for (;;) {
      auto n = read(scratch);
      if (!n) return unexpected(n.error());
      if (*n == 0) break;
    }
    begin_ += delimiter_.size();  // read() stopped at the delimiter
    enter_delimiter();
  }
  if (state_ == State::delimiter) {
    if (auto r = after_delimiter(); !r) return unexpected(r.error());
  }
  if (state_ == State::done) return std::optional<PartHeaders>{};
  auto headers = read_headers();
  if (!headers) return unexpected(headers.error());
  return std::optional<PartHeaders>(std::move(*headers));
}

// Gives at least one byte, or 0 when the part's delimiter is next. The delimiter is left in place,
// so further reads also give 0 until next_part() is called. A short count does not mean the end.
Result<std::size_t, MultipartError> MultipartReader::read(std::span<char> out) {
  if (state_ == State::failed) return unexpected(*error_);
  if (state_ != State::body || out.empty()) return std::size_t{0};
  for (;;) {
    const std::string_view view(buf_.data() + begin_, end_ - begin_);
    const std::size_t at = view.find(delimiter_);
    std::size_t ready;
    if (at != std::string_view::npos) {
      ready = at;
      if (ready == 0)
        return std::size_t{0};  // the part ends here; next_part consumes the delimiter
    } else {
      // Holds back the tail that could be the start of a delimiter. With boundary abc the
      // delimiter has 7 bytes, so from the 10 bytes "data", CR, LF, "--ab" only the 4 of "data"
      // are handed out.
      ready = view.size() >= delimiter_.size() ? view.size() - (delimiter_.size() - 1) : 0;
    }
    if (ready > 0) {
      const std::size_t n = std::min(ready, out.size());
      std::memcpy(out.data(), view.data(), n);
      begin_ += n;
      return n;
    }
    compact();
    if (auto r = fill(); !r) return unexpected(r.error());
    // The search above found no delimiter and the source has no more bytes, so the part was cut
    // off and must not pass for a complete one.
    if (source_ended_) return unexpected(fail_now(malformed()));
  }
}

// Collects a small part in memory; exactly limit bytes still pass. Going over the limit does not
// put the reader in the failed state, so next_part() can still skip the rest of the part.
Result<std::string, MultipartError> MultipartReader::read_part(std::size_t limit) {
  std::string out;
  char chunk[16384];
  for (;;) {
    auto n = read(chunk);
    if (!n) return unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit)
      return unexpected(MultipartError{MultipartError::Kind::too_large, {}});
    out.append(chunk, *n);
  }
}

// Lets a part be read as a plain ByteSource. An I/O error of the underlying source passes through
// unchanged, while the parser's own errors survive only as text.
Result<std::size_t> MultipartReader::PartSource::read(std::span<char> buf) {
  auto n = reader_.read(buf);
  if (!n) {
    if (n.error().kind == MultipartError::Kind::source) return unexpected(n.error().io);
    return unexpected(IoError::other(n.error().text()));
  }
  return *n;
}

}  // namespace vardel
