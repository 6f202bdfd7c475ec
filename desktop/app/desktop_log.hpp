// The desktop's log: every line at info or above, to standard output and to
// `<data dir>/logs/Vardel.log`, which holds only the current log (a file that reaches 5,000,000
// bytes is deleted and begun anew; no older file is kept).
//
// Thread safety: the sink may be written from any thread; each line is one write(2) per output
// under the sink's mutex, so lines of different threads never interleave.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.hpp"
#include "common/result.hpp"
#include "server/log_output.hpp"

namespace vardel::desktop {

// "[2026-01-02][03:04:05][app_lib::office_runtime][INFO] message\n" (UTC).
std::string format_desktop_log_line(const log::Record& record);

// `<data dir>/logs/Vardel.log`.
std::filesystem::path desktop_log_path(const std::filesystem::path& data_dir);

class DesktopLogSink final : public log::Sink {
 public:
  // `file` may be null (the file could not be opened): the lines then go to standard output only.
  DesktopLogSink(int stdout_fd, std::unique_ptr<server::RotatingLogFile> file)
      : stdout_fd_(stdout_fd), file_(std::move(file)) {}
  void write(const log::Record& record) override;

 private:
  std::mutex mutex_;
  int stdout_fd_;
  std::unique_ptr<server::RotatingLogFile> file_;
};

// Opens the log file (creating its directory) and installs the sink with the info filter as the
// process's logger. Fails only when the file cannot be opened; nothing is installed then.
Result<void> install_desktop_log(const std::filesystem::path& data_dir);

}  // namespace vardel::desktop
