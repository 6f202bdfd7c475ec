// A streaming reader of `multipart/form-data` bodies, and the byte sources it reads from.
//
// The reader pulls the body from a `ByteSource` through one buffer of fixed size and hands out
// each part's headers, then its bytes, as they arrive: no part and no body is ever held whole
// (unless the caller asks for a part as a string, with a limit). Everything before the first
// delimiter (the preamble) and after the closing one (the epilogue) is ignored.
//
// A reader made without a source is fed instead: the caller hands it the body's bytes as they
// come (`feed`, then `feed_end` or `feed_failure`), and an operation that needs bytes not yet fed
// fails with `pending`, changes nothing that matters, and may be called again after the next
// feed. That is how a body read asynchronously is parsed a completed chunk at a time.
//
// Thread safety: a reader and its source belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vardel {

// A readable byte stream. `read` blocks until at least one byte is there, and gives 1 to
// `buf.size()` bytes, 0 at the end of the stream, or the I/O error that ended it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// Bytes held in memory, handed out at most `max_read` at a time (tests use small steps to cut
// delimiters apart). `fail_after`, when set, makes the read after that many bytes fail with EIO,
// the way a dropped connection does.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t max_read = SIZE_MAX,
                        std::optional<std::size_t> fail_after = std::nullopt)
      : bytes_(std::move(bytes)), max_read_(max_read), fail_after_(fail_after) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::size_t max_read_;
  std::optional<std::size_t> fail_after_;
};

// An open file descriptor (not owned).
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  int fd_;
};

// The boundary of a Content-Type value `multipart/form-data; boundary=...` (type and subtype
// compared without regard to case, the boundary quoted or not, 1 to 70 characters). None when
// the value is another type or has no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A part's media type as the upload records it: type and subtype lower-cased, then each
// parameter as "; name=value" with its name lower-cased and its value as sent. None when the
// text is not a media type.
std::optional<std::string> normalize_media_type(std::string_view text);

struct PartHeaders {
  std::optional<std::string> name;          // the `name` of Content-Disposition
  std::optional<std::string> file_name;     // its `filename`, as sent (invalid UTF-8 replaced)
  std::optional<std::string> content_type;  // the Content-Type header's value, trimmed
};

struct MultipartError {
  enum class Kind {
    malformed,  // the body breaks the format, or ends before the closing delimiter
    too_large,  // the body passed the reader's byte limit
    source,     // the source failed
    pending,    // a fed reader needs more bytes first; not a failure of the reader
  };
  Kind kind;
  IoError io;  // for `source`
  std::string text() const;
};

class MultipartReader {
 public:
  // `body_limit`, when set, fails the reader with `too_large` once more body bytes than that
  // have been read from the source.
  MultipartReader(ByteSource& body, std::string boundary,
                  std::optional<std::uint64_t> body_limit = std::nullopt);
  // A fed reader.
  explicit MultipartReader(std::string boundary,
                           std::optional<std::uint64_t> body_limit = std::nullopt);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // A fed reader's next bytes of the body, its end, or the failure that ended it.
  void feed(std::span<const char> bytes);
  void feed_end();
  void feed_failure(IoError error);

  // Moves to the next part, skipping whatever is left of the current one unread. None after the
  // closing delimiter. After a failure every later call fails the same way.
  Result<std::optional<PartHeaders>, MultipartError> next_part();

  // Reads the current part's bytes: 1 to buf.size() of them, 0 at the part's end.
  Result<std::size_t, MultipartError> read(std::span<char> buf);

  // The current part as a whole string; fails with `too_large` beyond `limit` bytes. Only for a
  // reader with a source (a fed reader would lose what it read before it pended).
  Result<std::string, MultipartError> read_part(std::size_t limit);

  // The current part's bytes as a `ByteSource` (a reader failure becomes an IoError with the
  // failure's text). Valid while the reader lives.
  ByteSource& part_source() { return part_source_; }

 private:
  class PartSource final : public ByteSource {
   public:
    explicit PartSource(MultipartReader& r) : reader_(r) {}
    Result<std::size_t> read(std::span<char> buf) override;

   private:
    MultipartReader& reader_;
  };

  enum class State { preamble, delimiter, headers, body, done, failed };

  MultipartReader(ByteSource* body, std::string boundary, std::optional<std::uint64_t> limit);

  Result<void, MultipartError> fill();  // reads more of the source into the buffer
  Result<void, MultipartError> fail(MultipartError e);
  MultipartError fail_now(MultipartError e);
  Result<void, MultipartError> skip_preamble();
  Result<PartHeaders, MultipartError> read_headers();
  // After a delimiter: "--" closes the body, else padding and CRLF open the next part.
  Result<void, MultipartError> after_delimiter();
  void enter_delimiter();
  void compact();

  ByteSource* body_;  // none for a fed reader
  bool fed_end_ = false;
  std::optional<IoError> fed_failure_;
  std::size_t padding_ = 0;       // after the current delimiter
  PartHeaders headers_;           // of the part whose headers are being read
  std::size_t header_bytes_ = 0;  // read of them so far
  std::string delimiter_;  // CRLF "--" boundary
  std::optional<std::uint64_t> body_limit_;
  std::uint64_t body_read_ = 0;
  bool source_ended_ = false;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
  State state_ = State::preamble;
  std::optional<MultipartError> error_;
  PartSource part_source_{*this};
};

}  // namespace vardel
