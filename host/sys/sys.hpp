// The one layer that turns errno into values.
//
// Each function wraps one system call (or a fixed retry loop around one) and returns its result
// or the `IoError` of the failing call; no other host code reads errno. Paths are refused with an
// error of their own before any call when they hold a zero byte, since the kernel would silently
// read them cut short.
//
// Fault injection: tests may arm `inject_fault` to make the Nth future call of one operation fail
// with a chosen error number, the way a failing disk would. Unarmed, it costs one relaxed atomic
// load per call.
//
// Thread safety: every function may be called from any thread; `Fd` and `Dir` are single-owner
// handles that may be moved between threads.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vardel::sys {

// An owned file descriptor, closed (errors ignored) when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now; a close error is ignored, as nothing useful can follow from it.
  void reset();

 private:
  int fd_ = -1;
};

// The operations that `inject_fault` can make fail.
enum class Op {
  open,
  read,
  write,
  fsync,
  rename,
  ftruncate,
  lseek,
  flock,
  mkdir,
  unlink,
  opendir,
  count
};

// Makes the `nth` (1 = the next) call of `op` fail with `error_number`, once. Calls before it
// pass. `clear_faults` disarms everything. For tests.
void inject_fault(Op op, int nth, int error_number);
void clear_faults();

// open(2) with O_CLOEXEC added to `flags`.
Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);

// One read(2); interrupted calls are repeated. 0 means end of file.
Result<std::size_t> read(int fd, char* buf, std::size_t len);
// Reads from the current offset until end of file or `max` bytes, whichever comes first.
Result<std::string> read_up_to(int fd, std::size_t max);
// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes every byte, repeating short and interrupted writes. A write that makes no progress
// fails with the text "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view bytes);
// fsync(2) (full sync), repeated while interrupted.
Result<void> fsync(int fd);
// ftruncate(2), repeated while interrupted.
Result<void> ftruncate(int fd, off_t length);
Result<off_t> lseek(int fd, off_t offset, int whence);
// flock(2), exactly once: an interrupted call is returned as EINTR.
Result<void> flock(int fd, int operation);
Result<struct stat> fstat(int fd);
Result<struct stat> lstat(const std::filesystem::path& path);
Result<struct statfs> statfs(const std::filesystem::path& path);

Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> unlink(const std::filesystem::path& path);
// mkdir(2) of one directory.
Result<void> mkdir(const std::filesystem::path& path, mode_t mode);
// Creates the directory and every missing parent with `mode` (before the umask); an existing
// directory is success, an existing non-directory is EEXIST.
Result<void> create_dir_all(const std::filesystem::path& path, mode_t mode);

// The type of a directory entry as the listing reports it (`unknown` when it does not).
enum class EntryType { unknown, regular, directory, symlink, other };

struct DirEntry {
  std::string name;
  EntryType type;
};

// An open directory listing; "." and ".." are never returned.
class Dir {
 public:
  static Result<Dir> open(const std::filesystem::path& path);
  Dir(Dir&& o) noexcept;
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // The next entry, none at the end, or the error of reading it.
  Result<std::optional<DirEntry>> next();

 private:
  explicit Dir(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;  // DIR*
};

// The node name that uname(2) reports, as raw bytes ("" if uname fails).
std::string node_name();
std::uint32_t process_id();

// The value of an environment variable, none when unset.
std::optional<std::string> env(const char* name);
// The home directory of a user in the password database: the real user of the process, or the
// named one. None when there is no entry or the field is empty.
std::optional<std::string> home_of_current_user();
std::optional<std::string> home_of_user(const std::string& name);

}  // namespace vardel::sys
