// Where the server's log lines go and what they look like.
//
// A line is either "2026-01-02T03:04:05Z INFO  message" (UTC, level padded to five) or, when
// standard error is the system journal, "<6>message". With --log-file the lines go to a file that
// is renamed to "<path>.1" before a write would take it past 5,000,000 bytes.
//
// Thread safety: the sinks may be written from any thread; each line is written with one write
// under the sink's mutex, so lines of different threads never interleave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/result.hpp"

namespace vardel::server {

inline constexpr std::uint64_t kLogFileLimit = 5'000'000;

// What a full log file becomes: renamed to "<path>.1" (the server's --log-file), or deleted so
// that only the current log survives (the desktop's log).
enum class LogOverflow { keep_one, start_over };

// The writer behind --log-file. Owns its descriptor; not thread-safe by itself (the file sink
// holds it under a mutex).
class RotatingLogFile {
 public:
  // Creates the missing parent directories, opens `path` for appending (never truncating) and
  // takes its current size as the bytes written so far. With `start_over`, a file already at the
  // limit is deleted and begun anew.
  static Result<std::unique_ptr<RotatingLogFile>> open(std::filesystem::path path,
                                                       std::uint64_t limit = kLogFileLimit,
                                                       LogOverflow overflow = LogOverflow::keep_one);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // One write of `data`, rotating (or starting over) first when the file is not empty and the write would take it
  // past the limit. A failed rotation is dropped and tried again on the next write. Returns the
  // bytes written (possibly fewer than asked) or the write's error.
  Result<std::size_t> write(std::string_view data);
  // Writes all of `data`, retrying partial and interrupted writes.
  Result<void> write_all(std::string_view data);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t written() const { return written_; }

 private:
  RotatingLogFile(std::filesystem::path path, std::uint64_t written, std::uint64_t limit,
                  LogOverflow overflow, int fd)
      : path_(std::move(path)), written_(written), limit_(limit), overflow_(overflow), fd_(fd) {}
  void rotate();

  std::filesystem::path path_;
  std::uint64_t written_;
  std::uint64_t limit_;
  LogOverflow overflow_;
  int fd_;
};

// "<path>.1": the final component with ".1" appended; a path without a normal final name gives
// ".1" in its directory.
std::filesystem::path rotated_log_path(const std::filesystem::path& path);

// The record's line with its line feed; only its level and message are read.
std::string format_log_line(bool timestamped, const log::Record& record);

// True when `journal_stream` (the value of JOURNAL_STREAM, or null) names the device and inode
// of standard error as "<dev>:<ino>".
bool stderr_is_journal(const char* journal_stream);

// Parses the value of the test tick variable: decimal digits with an optional leading '+', at
// most 2^64-1, and not zero (a zero period would make the waits spin). Anything else: none.
std::optional<std::uint64_t> parse_tick_ms(const char* value);

class StderrSink final : public log::Sink {
 public:
  explicit StderrSink(bool timestamped) : timestamped_(timestamped) {}
  void write(const log::Record& record) override;

 private:
  bool timestamped_;
  std::mutex mutex_;
};

class FileSink final : public log::Sink {
 public:
  explicit FileSink(std::unique_ptr<RotatingLogFile> file) : file_(std::move(file)) {}
  void write(const log::Record& record) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<RotatingLogFile> file_;
};

// Installs `sink` and `filter` as the process's logger unless one was installed before, in
// which case the new one is dropped. Returns whether it was installed.
bool install_server_logger(std::shared_ptr<log::Sink> sink, log::Filter filter);
// The most verbose level the installed logger admits; 0 when none is installed or all is off.
int server_log_max_level();

// Reads the filter directives, reporting each one that does not parse on standard error.
log::Filter read_log_filter(const char* value);

}  // namespace vardel::server
