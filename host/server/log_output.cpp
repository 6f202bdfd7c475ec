/*
 * Turns log records into lines, writes them to standard error or to a file of limited size, and
 * installs the process's logger once. A sink formats the record before taking its mutex and writes
 * the line under it, so lines from several threads do not mix. RotatingLogFile has no lock of its
 * own and relies on its caller for that; it counts bytes in `written_` and changes files before a
 * write that would pass the limit. The readers of settings accept a null text as "not set".
 */
#include "server/log_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "common/json.hpp"
#include "office/fsx.hpp"

namespace vardel::server {
namespace {

std::atomic<bool> g_installed{false};
std::atomic<int> g_max_level{0};

int open_append(const std::filesystem::path& path) {
  int fd;
  do {
    // O_APPEND makes each write land at the current end of the file, and O_CLOEXEC keeps the
    // descriptor out of programs that the process executes.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void write_fd_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; logging never stops the server
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A decimal unsigned 64-bit number: ASCII digits with an optional single leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return parse_decimal_u64(s);
}

}  // namespace

Result<std::unique_ptr<RotatingLogFile>> RotatingLogFile::open(std::filesystem::path path,
                                                               std::uint64_t limit,
                                                               LogOverflow overflow) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
  }
  int fd = open_append(path);
  if (fd < 0) return last_os_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    IoError e = IoError::last();
    ::close(fd);
    return tl::unexpected(e);
  }
  // Counting starts at the size found on disk, so what earlier runs wrote counts towards the
  // limit.
  auto file = std::unique_ptr<RotatingLogFile>(
      new RotatingLogFile(std::move(path), static_cast<std::uint64_t>(st.st_size), limit, overflow, fd));
  // In this mode a file already at its limit is emptied at once; in the other it is moved aside at
  // the next write.
  if (overflow == LogOverflow::start_over && file->written_ >= limit) file->rotate();
  return file;
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends ".1" to the file name: "logs/server.log" becomes "logs/server.log.1". A path without a
// usable name, such as "logs/", gives "logs/.1".
std::filesystem::path rotated_log_path(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return (name.empty() ? path : path.parent_path()) / ".1";
  return path.parent_path() / (name.string() + ".1");
}

// Reports no failure: if a step fails, `fd_` and `written_` stay as they were and logging goes on
// with the old descriptor.
void RotatingLogFile::rotate() {
  if (overflow_ == LogOverflow::start_over) {
    // A file that is already gone is as good as removed, so ENOENT does not stop the rotation.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return;
  } else if (::rename(path_.c_str(), rotated_log_path(path_).c_str()) != 0) {
    return;
  }
  int fd = open_append(path_);
  // Without a new file the old descriptor keeps writing into the rotated one, and the rotation
  // is tried again at the next write.
  if (fd < 0) return;
  ::close(fd_);
  // The new file is opened before the old descriptor is closed, so `fd_` refers to an open file
  // throughout.
  fd_ = fd;
  written_ = 0;
}

Result<std::size_t> RotatingLogFile::write(std::string_view data) {
  // With a limit of 100, 70 + 30 stays and 80 + 30 rotates first. An empty file is not rotated, so
  // a single text longer than the limit is still written.
  if (written_ != 0 && written_ + data.size() > limit_) rotate();
  ssize_t n;
  do {
    n = ::write(fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_os_error();
  written_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

Result<void> RotatingLogFile::write_all(std::string_view data) {
  while (!data.empty()) {
    auto n = write(data);
    if (!n) return tl::unexpected(n.error());
    // A write that takes nothing would make this loop spin forever, so it is turned into an error.
    if (*n == 0) return tl::unexpected(IoError::from_errno(EIO));
    data.remove_prefix(*n);
  }
  return {};
}

std::string format_log_line(bool timestamped, const log::Record& record) {
  std::string line;
  if (timestamped) {
    std::time_t t = std::chrono::system_clock::to_time_t(record.time);
    std::tm tm{};
    char stamp[32] = "";
    // The time is UTC, as the "Z" says. If it cannot be converted the stamp is left empty and the
    // message is still logged.
    if (gmtime_r(&t, &tm) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
      stamp[0] = '\0';
    line = fmt::format("{} {:<5} {}\n", stamp, log::level_name(record.level), record.message);
  } else {
    // These are syslog priorities in the form that the systemd journal reads from a service's
    // output. The journal adds its own time, so none is written here.
    std::string_view prefix = "<7>";
    switch (record.level) {
      case log::Level::error:
        prefix = "<3>";
        break;
      case log::Level::warn:
        prefix = "<4>";
        break;
      case log::Level::info:
        prefix = "<6>";
        break;
      case log::Level::debug:
      case log::Level::trace:
        prefix = "<7>";
        break;
    }
    line = fmt::format("{}{}\n", prefix, record.message);
  }
  return line;
}

// The text has the form "device:inode" and must match what standard error is now. Its mere
// presence is not enough, since a child process inherits the variable even when its standard error
// is redirected.
bool stderr_is_journal(const char* journal_stream) {
  if (journal_stream == nullptr || !is_valid_utf8(journal_stream)) return false;
  int dup = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return false;
  struct stat st {};
  int rc = ::fstat(dup, &st);
  ::close(dup);
  if (rc != 0) return false;
  std::string_view v(journal_stream);
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  auto dev = parse_u64(v.substr(0, colon));
  auto ino = parse_u64(v.substr(colon + 1));
  return dev && ino && *dev == static_cast<std::uint64_t>(st.st_dev) &&
         *ino == static_cast<std::uint64_t>(st.st_ino);
}

std::optional<std::uint64_t> parse_tick_ms(const char* value) {
  if (value == nullptr) return std::nullopt;
  auto v = parse_u64(value);
  // Zero counts as unset, like text that is not a number, so a returned interval is at least 1.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

void StderrSink::write(const log::Record& record) {
  std::string line = format_log_line(timestamped_, record);
  std::lock_guard lock(mutex_);
  write_fd_all(STDERR_FILENO, line);
}

void FileSink::write(const log::Record& record) {
  std::string line = format_log_line(true, record);
  std::lock_guard lock(mutex_);
  (void)file_->write_all(line);
}

bool install_server_logger(std::shared_ptr<log::Sink> sink, log::Filter filter) {
  bool expected = false;
  // The exchange lets exactly one caller through; later calls return false and leave the filter
  // and sink in place.
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  g_max_level.store(filter.max_level());
  log::set_filter(std::move(filter));
  log::set_sink(std::move(sink));
  return true;
}

int server_log_max_level() { return g_installed.load() ? g_max_level.load() : 0; }

log::Filter read_log_filter(const char* value) {
  // Text that is not valid UTF-8 is treated like an unset variable and gives "info".
  std::string text = value != nullptr && is_valid_utf8(value) ? value : "info";
  // The filter skips what it cannot read; say so, so that a typo does not go unnoticed.
  static constexpr std::string_view kLevels[] = {"off",  "error", "warn", "warning",
                                                 "info", "debug", "trace"};
  std::string_view rest = text;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto eq = part.find('=');
    // Only a level after "=" is checked here. In "net=DEBUG,db=loud" the first is lowered to
    // "debug" and accepted, while the second causes a warning. It goes straight to standard error,
    // because the filter being read is not installed yet.
    if (eq == std::string_view::npos) continue;
    std::string level(part.substr(eq + 1));
    while (!level.empty() && (level.back() == ' ' || level.back() == '\t')) level.pop_back();
    while (!level.empty() && (level.front() == ' ' || level.front() == '\t')) level.erase(0, 1);
    for (char& c : level) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    bool ok = false;
    for (auto l : kLevels) ok = ok || level == l;
    if (!ok)
      write_fd_all(STDERR_FILENO,
                   fmt::format("warning: invalid log directive '{}', ignoring it\n", part));
  }
  return log::Filter::parse(text);
}

}  // namespace vardel::server
