/*
 * Times the first scheduled backup, trims old ones after a run, and locks the backup directory.
 * Newest and oldest are judged by sorted path, while age comes from the modification time. The
 * lock lasts only as long as its object's descriptor stays open.
 */
#include "backup/schedule.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backup/backup.hpp"
#include "office/fsx.hpp"

namespace vardel {
namespace fs = std::filesystem;

std::chrono::seconds saturating_add(std::chrono::seconds a, std::chrono::seconds b) {
  using Rep = std::chrono::seconds::rep;
  // Subtracting keeps the test itself from overflowing: for a = max - 5 and b = 10, a exceeds max
  // - 10, so the maximum is returned.
  if (b.count() > 0 && a.count() > std::numeric_limits<Rep>::max() - b.count())
    return std::chrono::seconds(std::numeric_limits<Rep>::max());
  return a + b;
}

std::chrono::seconds first_backup_delay(const fs::path& dir, std::chrono::seconds every,
                                        std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::chrono::seconds(0);
  std::vector<fs::path> finished;
  while (auto p = next_backup_any_state(it)) finished.push_back(*p);
  if (finished.empty()) return std::chrono::seconds(0);
  std::sort(finished.begin(), finished.end());
  struct stat st {};
  if (::stat(finished.back().c_str(), &st) != 0) return std::chrono::seconds(0);
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A negative age would stretch the wait beyond one interval.
  if (modified > now) return std::chrono::seconds(0);
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified);
  // With every = 86400 and an age of 3600 the wait is 82800.
  return age < every ? every - age : std::chrono::seconds(0);
}

void prune_backups(const fs::path& dir, const fs::path& final_dir, std::uint32_t keep) {
  std::vector<fs::path> complete;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (!ec)
    while (auto p = next_complete_backup(it)) complete.push_back(*p);
  std::sort(complete.begin(), complete.end());
  auto self = std::find(complete.begin(), complete.end(), final_dir);
  std::vector<fs::path> doomed;
  // When final_dir is not among the complete backups, as after an incomplete run, none of them is
  // doomed.
  if (self != complete.end()) {
    complete.erase(self);
    // The new backup always stays; the others fill what is left of `keep`.
    std::size_t room = std::max<std::uint32_t>(keep, 1) - 1;
    // The front of the sorted list goes: keep = 3 and five others give room = 2 and doom the first
    // three.
    if (complete.size() > room) doomed.assign(complete.begin(), complete.end() - static_cast<long>(room));
  }
  for (const auto& p : list_backups(dir, ".incomplete"))
    if (p != final_dir) doomed.push_back(p);
  for (const auto& p : doomed) remove_backup(p);
}

Result<BackupDirLock, std::string> BackupDirLock::take(const fs::path& dir) {
  fs::path marker = dir / ".vardel-backup.lock";
  // O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock;
  // O_NOFOLLOW makes a symbolic link in the marker's place fail.
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0)
    return unexpected(fmt::format("Cannot lock the backup directory {}: {}", utf8_lossy(dir.native()),
                                  IoError::last().text()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return unexpected(fmt::format("Another Vardel server backs up into {}.", utf8_lossy(dir.native())));
    return unexpected(fmt::format("Cannot lock the backup directory {}: {}", utf8_lossy(dir.native()),
                                  IoError::from_errno(e).text()));
  }
  return BackupDirLock(fd);
}

// Closing releases the lock; a moved-from object holds -1 and closes nothing.
BackupDirLock::~BackupDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vardel
