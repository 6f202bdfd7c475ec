// The headless server's scheduled backups: when the first run is due, which old backups a
// finished run prunes, and the marker that keeps two servers out of one backup directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vardel {

// The wait before the first run: the interval minus the age of the newest finished backup
// (complete or incomplete) in `dir`; 0 when there is none, when it cannot be read, or when its
// modification time lies in the future.
std::chrono::seconds first_backup_delay(const std::filesystem::path& dir, std::chrono::seconds every,
                                        std::chrono::system_clock::time_point now);

// After a run that finished as `final_dir`: a complete run trims the other complete backups so
// that `keep` (at least 1) remain with it and removes every incomplete one; an incomplete run
// removes every older incomplete one. The backup just made is never removed, even when the clock
// went back and its stamp sorts before older ones.
void prune_backups(const std::filesystem::path& dir, const std::filesystem::path& final_dir,
                   std::uint32_t keep);

// An exclusive advisory lock on "<dir>/.vardel-backup.lock", held for the server's run so that a
// second server given the same directory cannot prune the first one's backups.
class BackupDirLock {
 public:
  // Fails with "Another Vardel server backs up into {}." when held elsewhere, or with
  // "Cannot lock the backup directory {}: {}".
  static Result<BackupDirLock, std::string> take(const std::filesystem::path& dir);
  BackupDirLock(BackupDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  BackupDirLock& operator=(BackupDirLock&&) = delete;
  BackupDirLock(const BackupDirLock&) = delete;
  ~BackupDirLock();

 private:
  explicit BackupDirLock(int fd) : fd_(fd) {}
  int fd_;
};

// Adds two intervals without wrapping: the sum saturates at the largest duration.
std::chrono::seconds saturating_add(std::chrono::seconds a, std::chrono::seconds b);

}  // namespace vardel
