/*
 * Wraps POSIX file and directory calls so that a failure comes back as an IoError value, and adds
 * small lookups for host name, environment and home directories. Calls taking a path first refuse
 * one with a zero byte; those with an Op then ask injected() whether an armed fault should replace
 * the system call. The fault table is shared by the whole process, armed by inject_fault and reset
 * by clear_faults. Wrappers share their names with the system functions, so the leading :: is what
 * keeps them from calling themselves.
 */
#include "sys/sys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vardel::sys {
namespace {

// An Op's value is its index in the fault table, so count has to stay above every real operation.
constexpr auto kOps = static_cast<std::size_t>(Op::count);

// A fault fires once: the countdown reaches 0 on the failing call, which disarms it.
struct Fault {
  std::atomic<int> countdown{0};  // 0 = disarmed
  std::atomic<int> error_number{0};
};

std::array<Fault, kOps>& faults() {
  static std::array<Fault, kOps> f;
  return f;
}
// Spares calls a look at the table while nothing is armed. It stays true after a fault has fired,
// until clear_faults.
std::atomic<bool> any_fault{false};

// Returns the error number to fail with when this call is the armed one.
int injected(Op op) {
  if (!any_fault.load(std::memory_order_relaxed)) return 0;
  auto& f = faults()[static_cast<std::size_t>(op)];
  int left = f.countdown.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads `left`, so concurrent calls each take a different number. Armed
    // with 3, two calls go 3 to 2 and 2 to 1 and proceed; the third finds 1 and fails.
    if (f.countdown.compare_exchange_weak(left, left - 1)) {
      return left == 1 ? f.error_number.load() : 0;
    }
  }
  return 0;
}

tl::unexpected<IoError> fail(int e) { return tl::unexpected(IoError::from_errno(e)); }

// The kernel reads a C string: a path with a zero byte inside would name another file.
std::optional<IoError> bad_path(const std::filesystem::path& p) {
  if (p.native().find('\0') != std::string::npos) {
    return IoError::other("file name contained an unexpected NUL byte");
  }
  return std::nullopt;
}

EntryType type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::regular;
    case DT_DIR:
      return EntryType::directory;
    case DT_LNK:
      return EntryType::symlink;
    // Some filesystems do not report a type. This is kept apart from `other`, which covers
    // sockets, pipes and devices.
    case DT_UNKNOWN:
      return EntryType::unknown;
    default:
      return EntryType::other;
  }
}

// A null `pw` is how the lookup reports that no such user exists. The directory is copied because
// it points into the caller's buffer.
std::optional<std::string> home_from(struct passwd* pw) {
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') return std::nullopt;
  return std::string(pw->pw_dir);
}

// Runs a getpw*_r style lookup, doubling the buffer while it reports ERANGE. From the fallback of
// 4096 bytes, the eighth and last try has 524288; after that the answer is none.
template <class Lookup>
std::optional<std::string> lookup_home(Lookup lookup) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (int tries = 0; tries < 8; ++tries) {
    struct passwd pw {};
    struct passwd* out = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::nullopt;
    return home_from(out);
  }
  return std::nullopt;
}

}  // namespace

void inject_fault(Op op, int nth, int error_number) {
  auto& f = faults()[static_cast<std::size_t>(op)];
  // The error number goes in before the countdown, so a call that takes the last count finds the
  // number meant for it.
  f.error_number.store(error_number);
  f.countdown.store(nth);
  any_fault.store(true);
}

void clear_faults() {
  for (auto& f : faults()) f.countdown.store(0);
  any_fault.store(false);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    ::close(fd_);
    fd_ = -1;
  }
}

// The path check comes before the fault check, so a refused path does not use up a count.
// O_CLOEXEC is always added, which keeps the descriptor out of programs started by exec.
Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode) {
  if (auto e = bad_path(path)) return tl::unexpected(*e);
  if (int e = injected(Op::open)) return fail(e);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return Fd(fd);
}

// May return fewer bytes than asked; 0 means end of file when len is not 0. Retries after EINTR do
// not count again towards an armed fault.
Result<std::size_t> read(int fd, char* buf, std::size_t len) {
  if (int e = injected(Op::read)) return fail(e);
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Result<std::string> read_up_to(int fd, std::size_t max) {
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    // With max 10000 the first request is for 8192 bytes and, if that is filled, the next for
    // 1808, so the result never exceeds max.
    std::size_t want = std::min(sizeof buf, max - out.size());
    auto n = read(fd, buf, want);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open(path, O_RDONLY);
  if (!fd) return tl::unexpected(fd.error());
  std::string out;
  char buf[65536];
  // Reads until end of file without asking for the size first, so a file that grows or reports
  // size 0 is still read.
  for (;;) {
    auto n = read(fd->get(), buf, sizeof buf);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Checked on every pass, so a fault can strike after part of the bytes are written. On any
    // error the caller is not told how many went out.
    if (int e = injected(Op::write)) return fail(e);
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return tl::unexpected(IoError::other("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> fsync(int fd) {
  if (int e = injected(Op::fsync)) return fail(e);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

Result<void> ftruncate(int fd, off_t length) {
  if (int e = injected(Op::ftruncate)) return fail(e);
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

Result<off_t> lseek(int fd, off_t offset, int whence) {
  if (int e = injected(Op::lseek)) return fail(e);
  off_t r = ::lseek(fd, offset, whence);
  if (r < 0) return last_os_error();
  return r;
}

// Unlike fsync, an interrupted wait is handed back as EINTR. With LOCK_NB, a lock held elsewhere
// arrives as an error too.
Result<void> flock(int fd, int operation) {
  if (int e = injected(Op::flock)) return fail(e);
  if (::flock(fd, operation) != 0) return last_os_error();
  return {};
}

Result<struct stat> fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  return st;
}

// Describes a symbolic link itself, not its target.
Result<struct stat> lstat(const std::filesystem::path& path) {
  if (auto e = bad_path(path)) return tl::unexpected(*e);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  return st;
}

Result<struct statfs> statfs(const std::filesystem::path& path) {
  if (auto e = bad_path(path)) return tl::unexpected(*e);
  struct statfs st {};
  while (::statfs(path.c_str(), &st) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return st;
}

// An existing target file is replaced in one step; moving between filesystems fails with EXDEV.
Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto e = bad_path(from)) return tl::unexpected(*e);
  if (auto e = bad_path(to)) return tl::unexpected(*e);
  if (int e = injected(Op::rename)) return fail(e);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

Result<void> unlink(const std::filesystem::path& path) {
  if (auto e = bad_path(path)) return tl::unexpected(*e);
  if (int e = injected(Op::unlink)) return fail(e);
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

Result<void> mkdir(const std::filesystem::path& path, mode_t mode) {
  if (auto e = bad_path(path)) return tl::unexpected(*e);
  if (int e = injected(Op::mkdir)) return fail(e);
  if (::mkdir(path.c_str(), mode) != 0) return last_os_error();
  return {};
}

// Tries the deepest directory first and climbs only on ENOENT. For a/b/c where only a exists, c
// fails, the recursive call makes a/b, then c is tried again. Created parents get the same mode.
Result<void> create_dir_all(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  auto made = mkdir(path, mode);
  if (made) return {};
  if (made.error().code == ENOENT) {
    auto parent = path.parent_path();
    // The root is its own parent, so this comparison ends the recursion there.
    if (!parent.empty() && parent != path) {
      if (auto p = create_dir_all(parent, mode); !p) return p;
      made = mkdir(path, mode);
      if (made) return {};
    }
  }
  // Another creator may have won the race, or the directory (or a link to one) was there.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Reports why mkdir failed, not why the stat did.
  return tl::unexpected(made.error());
}

Result<Dir> Dir::open(const std::filesystem::path& path) {
  if (auto e = bad_path(path)) return tl::unexpected(*e);
  if (int e = injected(Op::opendir)) return fail(e);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return last_os_error();
  return Dir(d);
}

// The source is left null, so its destructor does not close the stream a second time.
Dir::Dir(Dir&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (handle_) ::closedir(static_cast<DIR*>(handle_));
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

Dir::~Dir() {
  if (handle_) ::closedir(static_cast<DIR*>(handle_));
}

Result<std::optional<DirEntry>> Dir::next() {
  for (;;) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* ent = ::readdir(static_cast<DIR*>(handle_));
    if (ent == nullptr) {
      if (errno != 0) return last_os_error();
      return std::optional<DirEntry>{};
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry.
    return std::optional<DirEntry>(DirEntry{std::string(name), type_of(ent->d_type)});
  }
}

std::string node_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return std::string(u.nodename);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

// A variable set to the empty string gives an empty string; only an unset one gives none.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Goes by the real user id and the password database; the HOME variable is not consulted.
std::optional<std::string> home_of_current_user() {
  uid_t uid = ::getuid();
  return lookup_home([uid](struct passwd* pw, char* buf, std::size_t len, struct passwd** out) {
    return ::getpwuid_r(uid, pw, buf, len, out);
  });
}

std::optional<std::string> home_of_user(const std::string& name) {
  return lookup_home([&name](struct passwd* pw, char* buf, std::size_t len, struct passwd** out) {
    return ::getpwnam_r(name.c_str(), pw, buf, len, out);
  });
}

}  // namespace vardel::sys
