/*
 * Turns each log record into one line of text and writes it to standard output and, when there is
 * one, to the log file.
 */
#include "app/desktop_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace vardel::desktop {

std::string format_desktop_log_line(const log::Record& record) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, record.target,
                     log::level_name(record.level), record.message);
}

std::filesystem::path desktop_log_path(const std::filesystem::path& data_dir) {
  return data_dir / "logs" / "Vardel.log";
}

void DesktopLogSink::write(const log::Record& record) {
  // Formatted before the lock is taken, so threads wait for each other only during the writes.
  const std::string line = format_desktop_log_line(record);
  std::lock_guard lock(mutex_);
  ssize_t n;
  do {
    // Repeated only when a signal interrupted the write before a byte went out; another error ends
    // the loop and the file still gets the line.
    n = ::write(stdout_fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // A lost line never stops the program.
  if (file_) (void)file_->write(line);
}

Result<void> install_desktop_log(const std::filesystem::path& data_dir) {
  auto file = server::RotatingLogFile::open(desktop_log_path(data_dir), server::kLogFileLimit,
                                            server::LogOverflow::start_over);
  if (!file) return tl::unexpected(file.error());
  log::set_filter(log::Filter{});
  log::set_sink(std::make_shared<DesktopLogSink>(STDOUT_FILENO, std::move(*file)));
  return {};
}

}  // namespace vardel::desktop
