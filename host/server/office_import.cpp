/*
 * Copies an office to a new place and swaps it in by renaming, so the target's path never shows a
 * half-filled copy. import_office checks both places, locks the source and any office at the
 * target, fills a staging directory beside the target, adopts it there, and settles owner and mode
 * before anything at the target moves. Then the old office is renamed aside and the copy renamed
 * into place, with the first rename undone if the second fails. The tree helpers work relative to
 * open directory descriptors and do not follow links met inside the tree.
 */
#include "server/office_import.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "office/fsx.hpp"
#include "office/office.hpp"
#include "server/office_choice.hpp"
#include "server/office_status.hpp"

namespace vardel::server {
namespace {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  // Setting -1 after the close makes a second reset, or the destructor, do nothing; the number may
  // by then belong to another open file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// O_NOFOLLOW and O_DIRECTORY together make the open fail when the last component is a link or no
// directory, which copy_tree_at relies on to notice an entry that was swapped.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<Fd> open_at(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return Fd(fd);
}

// The names in an open directory, in listing order, without "." and "..".
Result<std::vector<std::string>> list_at(int dirfd) {
  // closedir closes the descriptor it was given, so the listing works on a duplicate and the
  // caller keeps its own. Both share one read position: a second listing through the same
  // descriptor would start at the end.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return last_os_error();
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved before close, which may overwrite errno.
    IoError e = IoError::last();
    ::close(dup);
    return tl::unexpected(e);
  }
  std::vector<std::string> names;
  for (;;) {
    // Cleared on each round, since a null from readdir means the end when errno is still zero and
    // a failure otherwise.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        IoError err = IoError::last();
        ::closedir(d);
        return tl::unexpected(err);
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Copies content, permission bits and modification time of one regular file. `st` is the caller's
// earlier status and supplies the mode; `now`, read from the opened descriptor, supplies the type
// and the time, so they describe the file that is really being read.
Result<void> copy_file_at(int src_dir, const char* name, int dst_dir, const struct stat& st) {
  // O_NONBLOCK: a pipe swapped in after the status query must not hang the open.
  auto in = open_at(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!in) {
    if (in.error().code == ELOOP) return {};  // became a link: links are never copied
    return tl::unexpected(in.error());
  }
  struct stat now {};
  if (::fstat(in->get(), &now) != 0) return last_os_error();
  // Something other than a regular file took the name since the caller looked; it is skipped like
  // any other special file.
  if (!S_ISREG(now.st_mode)) return {};
  const mode_t mode = st.st_mode & 0777;
  auto out = open_at(dst_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (!out) return tl::unexpected(out.error());
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    if (n == 0) break;
    const char* p = buf;
    // A write may take less than it was offered. If 65536 bytes were read and 40000 written, the
    // next round offers the remaining 25536 from the advanced pointer.
    while (n > 0) {
      ssize_t w = ::write(out->get(), p, static_cast<std::size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return last_os_error();
      p += w;
      n -= w;
    }
  }
  // The umask narrowed the mode at creation; the copy keeps the source's bits.
  if (::fchmod(out->get(), mode) != 0) return last_os_error();
  // Comes after the last write, which would otherwise move the modification time again. UTIME_OMIT
  // leaves the access time alone.
  const timespec times[2] = {{0, UTIME_OMIT}, now.st_mtim};
  if (::futimens(out->get(), times) != 0) return last_os_error();
  return {};
}

// Recreates one entry, and everything below it, under the same name in another directory. Links,
// pipes, sockets and devices are left out and count as success. Each level keeps its source and
// destination directories open while its children are copied, so the number of open descriptors
// grows with the depth of the tree.
Result<void> copy_tree_at(int src_dir, const std::string& name, int dst_dir) {
  struct stat st {};
  if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  if (S_ISREG(st.st_mode)) return copy_file_at(src_dir, name.c_str(), dst_dir, st);
  if (!S_ISDIR(st.st_mode)) return {};
  auto src = open_at(src_dir, name.c_str(), kDirFlags);
  if (!src) {
    // The directory was replaced by a link or another kind of file after the status query, so it
    // is left out like one found that way at first.
    if (src.error().code == ELOOP || src.error().code == ENOTDIR) return {};
    return tl::unexpected(src.error());
  }
  // Fails if the name already exists, so the destination must be fresh. Directories get the
  // default mode under the umask; only files keep their source's bits.
  if (::mkdirat(dst_dir, name.c_str(), 0777) != 0) return last_os_error();
  auto dst = open_at(dst_dir, name.c_str(), kDirFlags);
  if (!dst) return tl::unexpected(dst.error());
  auto names = list_at(src->get());
  if (!names) return tl::unexpected(names.error());
  for (const auto& n : *names) {
    if (auto r = copy_tree_at(src->get(), n, dst->get()); !r) return r;
  }
  return {};
}

// Changes everything below the open directory but not the directory itself, which is left to the
// caller. Each subdirectory is finished before its own entry is changed.
Result<void> chown_children_at(int dirfd, uid_t uid, gid_t gid) {
  auto names = list_at(dirfd);
  if (!names) return tl::unexpected(names.error());
  for (const auto& n : *names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_at(dirfd, n.c_str(), kDirFlags);
      if (!sub) return tl::unexpected(sub.error());
      if (auto r = chown_children_at(sub->get(), uid, gid); !r) return r;
    }
    // Without the flag, a link would pass the new owner on to whatever it points at.
    if (::fchownat(dirfd, n.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  }
  return {};
}

// A step that changes files failed before anything that was there was lost.
ServerError step_failure(const std::string& step, const IoError& error) {
  return ServerError{fmt::format("Cannot {}: {}. Every file is where it was.", step, error.text()),
                     1};
}

// The target without trailing separators, so that "office/" names "office".
std::filesystem::path strip_trailing_separators(const std::filesystem::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return std::filesystem::path(s);
}

// Takes the lock of an office the import reads or replaces, refusing a held one with the hint
// to stop its holder. Run as root, a lock file made just now is given to the office's owner.
ServerResult<OfficeLock> take_import_lock(const std::filesystem::path& dir, bool as_root) {
  // Looked up before take_office_lock, because only a file that this call creates may change
  // owner; an existing one keeps the owner it has.
  const bool had_file = ::access((dir / "office.lock").c_str(), F_OK) == 0;
  auto lock = take_office_lock(dir);
  if (!lock) {
    if (const auto* held = std::get_if<LockError::Held>(&lock.error().v))
      return tl::unexpected(busy_office_refusal(held->holder));
    return tl::unexpected(office_error_exit(OfficeError{OfficeError::Lock{lock.error()}}, dir));
  }
  if (as_root && !had_file) (void)give_to_directory_owner(dir, "office.lock");
  return std::move(*lock);
}

mode_t current_umask() {
  // The umask can only be read by setting it, so it is zero for a moment in the whole process. No
  // other thread may create files meanwhile, or they would get wider permissions than intended.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

// Joins the name and suffix as text before adding them to the parent, so "office" with
// ".importing-" and a stamp stays one component beside "office".
std::filesystem::path sibling_path(const std::filesystem::path& parent, std::string_view name,
                                   std::string_view suffix) {
  return parent / (std::string(name) + std::string(suffix));
}

Result<void> copy_office_tree(const std::filesystem::path& source,
                              const std::filesystem::path& staging) {
  // Only root can enter the staging directory while it is being filled and handed over.
  if (::mkdir(staging.c_str(), 0700) != 0) return last_os_error();
  // The source path itself may be a link to the office, so it is followed. The staging directory
  // was made just above, and a link in its place is refused.
  int src_fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (src_fd < 0) return last_os_error();
  Fd src(src_fd);
  int dst_fd = ::open(staging.c_str(), kDirFlags);
  if (dst_fd < 0) return last_os_error();
  Fd dst(dst_fd);
  // Only these four names are copied; office.lock and anything else at the top stay behind. A name
  // that cannot be queried is passed over, since an adoptable office, for one, has no office.json.
  for (const char* name : {"office.json", "folders.json", "boards", "index"}) {
    struct stat st {};
    if (::fstatat(src.get(), name, &st, 0) != 0) continue;
    if (auto r = copy_tree_at(src.get(), name, dst.get()); !r) return r;
  }
  return {};
}

Result<void> chown_tree(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  if (S_ISDIR(st.st_mode)) {
    int fd = ::open(path.c_str(), kDirFlags);
    if (fd < 0) return last_os_error();
    Fd dir(fd);
    if (auto r = chown_children_at(dir.get(), uid, gid); !r) return r;
    // The top directory changes owner last, after everything in it.
    if (::fchown(dir.get(), uid, gid) != 0) return last_os_error();
    return {};
  }
  if (::lchown(path.c_str(), uid, gid) != 0) return last_os_error();
  return {};
}

Result<void> give_to_directory_owner(const std::filesystem::path& dir, std::string_view name) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  Fd d(fd);
  struct stat st {};
  // Owner and group come from the same open descriptor that the change goes through, so both
  // concern one directory even if its path is renamed in between.
  if (::fstat(d.get(), &st) != 0) return last_os_error();
  if (::fchownat(d.get(), std::string(name).c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) !=
      0)
    return last_os_error();
  return {};
}

ServerResult<ImportReport> import_office(const std::filesystem::path& source,
                                         const std::filesystem::path& target, bool replace,
                                         bool as_root) {
  // Taken once, so the staging name and the set-aside name of one run carry the same stamp.
  const std::string stamp = utc_stamp();

  auto source_kind = classify_office_dir(source);
  if (!source_kind)
    return tl::unexpected(ServerError{
        fmt::format("Cannot read {}: {}.", source.string(), source_kind.error().text()), 78});
  if (*source_kind == OfficeDirKind::empty || *source_kind == OfficeDirKind::holds_files)
    return tl::unexpected(ServerError{fmt::format("{} is not an office.", source.string()), 78});

  // Overlap in either direction, not only the same place: importing an office into a place
  // inside itself copies the copy, and a place that holds the office would be set aside with
  // the office in it.
  if (path_components(normalize_path(source)) == path_components(normalize_path(target)))
    return tl::unexpected(
        ServerError{"The office to import and the place to import it are the same.", 2});
  if (find_overlap(target, {source})) {
    // Equal paths were refused above, so true here means strictly inside.
    if (is_same_or_inside(target, source))
      return tl::unexpected(ServerError{
          fmt::format("{} lies inside the office to import. Import into a place outside it.",
                      target.string()),
          2});
    return tl::unexpected(ServerError{
        fmt::format("The office to import lies inside {}. Import into a place outside it.",
                    target.string()),
        2});
  }

  // Taken before the copy and kept until the swap is done, so that whoever honours the lock cannot
  // change the source halfway.
  auto source_lock = take_import_lock(source, as_root);
  if (!source_lock) return tl::unexpected(source_lock.error());

  auto target_kind = classify_office_dir(target);
  if (!target_kind)
    return tl::unexpected(ServerError{
        fmt::format("Cannot read {}: {}.", target.string(), target_kind.error().text()), 78});
  if (*target_kind == OfficeDirKind::holds_files)
    return tl::unexpected(ServerError{
        fmt::format("{} holds files and no office. Import into an empty directory, or an office.",
                    target.string()),
        78});
  std::optional<OfficeLock> target_lock;
  const bool replacing =
      *target_kind == OfficeDirKind::office || *target_kind == OfficeDirKind::adoptable;
  // The lock comes before the test of `replace`, so an office in use is reported as busy even when
  // --replace is missing too.
  if (replacing) {
    auto lock = take_import_lock(target, as_root);
    if (!lock) return tl::unexpected(lock.error());
    target_lock.emplace(std::move(*lock));
    if (!replace) {
      std::string named;
      // The name only enriches the message; a manifest that cannot be read leaves it out.
      if (auto m = read_office_manifest(target)) named = ", " + m->name;
      return tl::unexpected(ServerError{
          fmt::format("{} already holds an office{}. Pass --replace to set it aside and import "
                      "over it.",
                      target.string(), named),
          2});
    }
  }

  const std::filesystem::path bare = strip_trailing_separators(target);
  std::filesystem::path parent = bare.parent_path();
  // A bare relative target such as "office" has an empty parent, which stands for the current
  // directory.
  if (parent.empty()) parent = ".";
  {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return tl::unexpected(
          step_failure(fmt::format("create {}", parent.string()), IoError::from_errno(ec.value())));
  }
  const std::string name = bare.filename().native();
  // The name is the stem of both siblings and the destination of the final rename, so it must be a
  // real entry of the parent.
  if (bare == "/" || name.empty() || name == "." || name == "..")
    return tl::unexpected(ServerError{"Name a directory to import into.", 2});

  // Both siblings share the target's parent, so they normally lie on one file system and the swap
  // needs only renames, not another copy.
  const std::filesystem::path staging = sibling_path(parent, name, ".importing-" + stamp);
  const std::filesystem::path aside = sibling_path(parent, name, ".before-import-" + stamp);

  if (auto r = copy_office_tree(source, staging); !r)
    return tl::unexpected(step_failure(fmt::format("copy into {}", staging.string()), r.error()));

  // Done on the staging copy, while the target is untouched: a copy that cannot be read or adopted
  // ends the import with the old office still in place.
  if (auto m = read_or_adopt_office(staging, "Office"); !m)
    return tl::unexpected(ServerError{format_office_error(m.error()), 1});

  // Ownership first, then the mode that lets others in: until then only root can reach the
  // tree. Run by an ordinary user, the copy is the user's own already, and handing it to
  // another owner would fail (think of a target in /tmp, whose parent root owns).
  if (as_root) {
    // The new owner is that of the parent directory, not of the office being replaced.
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0)
      return tl::unexpected(step_failure(
          fmt::format("hand {} to its directory's owner", staging.string()), IoError::last()));
    if (auto r = chown_tree(staging, pst.st_uid, pst.st_gid); !r)
      return tl::unexpected(step_failure(
          fmt::format("hand {} to its directory's owner", staging.string()), r.error()));
  }
  // Opens the 0700 staging directory to what a plain mkdir would give: a umask of 022 makes it
  // 0755.
  if (::chmod(staging.c_str(), 0777 & ~current_umask()) != 0)
    return tl::unexpected(step_failure(
        fmt::format("hand {} to its directory's owner", staging.string()), IoError::last()));

  bool removed_empty = false;
  if (replacing) {
    if (::rename(target.c_str(), aside.c_str()) != 0)
      return tl::unexpected(
          step_failure(fmt::format("set {} aside", target.string()), IoError::last()));
  } else {
    struct stat tst {};
    if (::stat(target.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode)) {
      // rmdir removes only an empty directory, so files that appeared since the classification
      // make the import stop instead of being lost.
      if (::rmdir(target.c_str()) != 0)
        return tl::unexpected(
            step_failure(fmt::format("clear {}", target.string()), IoError::last()));
      removed_empty = true;
    }
  }

  if (::rename(staging.c_str(), bare.c_str()) != 0) {
    // Kept before the undo steps, whose own calls may overwrite errno.
    const IoError err = IoError::last();
    // Put back what was there before reporting, so that the service still finds its office.
    if (replacing && ::rename(aside.c_str(), target.c_str()) != 0)
      return tl::unexpected(ServerError{
          fmt::format("Cannot move the copy to {}: {}. The office that was there is now at {}, "
                      "and the copy at {}.",
                      target.string(), err.text(), aside.string(), staging.string()),
          1});
    // Nothing but an empty directory was lost, so a failure to make it again is ignored.
    if (removed_empty) (void)::mkdir(target.c_str(), 0777);
    return tl::unexpected(step_failure(fmt::format("move the copy to {}", target.string()), err));
  }

  // Both locks are let go only after the swap. When nothing was replaced, target_lock is empty and
  // the reset does nothing.
  target_lock.reset();
  source_lock->release();
  ImportReport report;
  // Stays unset when the target held no office; office_import_command then leaves out the line
  // about the old one.
  if (replacing) report.set_aside = aside;
  return report;
}

}  // namespace vardel::server
