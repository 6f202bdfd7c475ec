/*
 * Copies a tree of stored media into one flat directory, writes whole output files, and finds,
 * checks and deletes backup directories by their names. copy_media_dir prepares the target and
 * hands over to a recursive walk, which lower-cases extensions just as resolve_stored_file_name
 * does, so a name given out for a document matches the copied file. Directory entries are judged
 * by their own type, not by that of a link's target. The one state kept between calls is the
 * directory iterator that a caller passes to the next_* functions.
 */
#include "backup/backup.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "media/media.hpp"
#include "office/fsx.hpp"

namespace vardel {
namespace fs = std::filesystem;
namespace {

std::string display(const fs::path& p) { return utf8_lossy(p.native()); }

std::string io_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).text(); }

// Owns one descriptor and closes it on each way out of the function, early error returns included.
// A negative value stands for a failed open and is not closed. Copying is deleted because two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Copies one regular file: the target created or truncated, with the source's permission bits,
// and never through a symbolic link that stands at the target's name.
Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return last_os_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_os_error();
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (out.get() < 0) return last_os_error();
  // O_CREAT applies the umask to the mode and leaves an existing file's mode alone, so the bits
  // are set here for both cases. A read-only source still works, since the access of an open
  // descriptor does not change with the mode.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return last_os_error();
  // The kernel copies the bytes; read and write only where it cannot (another file system kind).
  while (true) {
    // With null offsets both descriptors advance by what was copied, so the next round, or the
    // read and write loop after a refusal, goes on where this one stopped.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_os_error();
    break;
  }
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_os_error();
      }
      done += w;
    }
  }
}

Result<void, std::string> copy_media_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return unexpected(fmt::format("Failed to read media dir: {}", io_text(ec)));
  // A failing increment sets ec and turns the iterator into the end iterator, so the loop may stop
  // without reaching its own test; the check after the loop is what tells a broken listing from a
  // finished one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return unexpected(fmt::format("Failed to stat {}: {}", display(entry), IoError::last().text()));
    }
    if (S_ISDIR(st.st_mode)) {
      // Deeper directories get the same target, which is what flattens the tree: image/x/a.PNG
      // lands as target/a.png.
      if (auto r = copy_media_tree(entry, target); !r) return r;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, FIFOs, sockets, devices
    if (!entry.has_filename()) continue;
    const std::string raw = entry.filename().native();
    std::string name = is_valid_utf8(raw) ? lowercase_extension(raw) : raw;
    auto copied = copy_regular_file(entry, target / name);
    if (copied) continue;
    // ENOENT can come from the source or from the target side, so the source is looked up again:
    // only its own absence is excused.
    if (copied.error().code == ENOENT) {
      struct stat again {};
      if (::lstat(entry.c_str(), &again) != 0 && errno == ENOENT) continue;  // vanished meanwhile
    }
    return unexpected(fmt::format("Failed to copy media file: {}", copied.error().text()));
  }
  if (ec) return unexpected(fmt::format("Failed to read media dir: {}", io_text(ec)));
  return {};
}

std::optional<fs::path> next_matching(fs::directory_iterator& it, bool allow_incomplete) {
  std::error_code ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code tec;
    auto status = it->symlink_status(tec);
    if (tec || !fs::is_directory(status)) continue;
    std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) || name.size() < kBackupPrefix.size() ||
        name.compare(0, kBackupPrefix.size(), kBackupPrefix) != 0)
      continue;
    std::string_view rest = std::string_view(name).substr(kBackupPrefix.size());
    constexpr std::string_view kIncomplete = ".incomplete";
    // With incomplete ones allowed, 00000000T000000Z.incomplete is cut down to its stamp and
    // matches; with any other ending left on, the stamp test below fails.
    if (allow_incomplete && rest.size() > 10 && rest.ends_with(kIncomplete))
      rest.remove_suffix(kIncomplete.size());
    if (!is_backup_stamp(rest)) continue;
    // The path is copied before the step because the increment replaces the entry; stepping now
    // lets the next call start behind this hit.
    fs::path found = it->path();
    it.increment(ec);
    return found;
  }
  return std::nullopt;
}

}  // namespace

bool BackupResult::complete() const {
  return skipped.empty() && partial.empty() && index_path.has_value() && !index_partial;
}

Json backup_result_json(const BackupResult& r) {
  Json j = Json::object();
  j["targetDir"] = r.target_dir;
  j["exported"] = Json::array();
  for (const auto& e : r.exported)
    j["exported"].push_back(
        Json{{"primaryPath", e.primary_path}, {"folderId", e.folder_id}, {"folderName", e.folder_name}});
  j["skipped"] = r.skipped;
  j["partial"] = r.partial;
  j["indexPath"] = r.index_path ? Json(*r.index_path) : Json(nullptr);
  j["indexPartial"] = r.index_partial;
  return j;
}

// A leading dot marks a hidden name, not an extension, so ".JPG" stays as it is, while "a.tar.GZ"
// becomes "a.tar.gz". Bytes outside A to Z, multi-byte UTF-8 included, pass unchanged.
std::string lowercase_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  std::string out(name);
  for (std::size_t i = dot + 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
  return out;
}

Result<void, std::string> copy_media_dir(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(fmt::format("Failed to read media dir: {}", IoError::last().text()));
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return unexpected(fmt::format("Failed to create media dir: {}", io_text(ec)));
  return copy_media_tree(source, target);
}

std::optional<std::string> resolve_stored_file_name(const fs::path& kind_dir, std::string_view media_id) {
  auto found = find_stored_file(kind_dir, media_id);
  if (!found || !found->has_filename()) return std::nullopt;
  const std::string name = found->filename().native();
  // copy_media_tree still copies a file whose name is not UTF-8, but such a name cannot be written
  // into text, so the answer is none.
  if (!is_valid_utf8(name)) return std::nullopt;
  return lowercase_extension(name);
}

Result<void> write_backup_file(const fs::path& path, std::string_view content) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.get() < 0) return last_os_error();
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(out.get(), content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// Checks the shape alone, not the calendar: 99999999T999999Z passes. The length test comes first
// because the fixed indexes rely on it.
bool is_backup_stamp(std::string_view t) {
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return false;
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

std::vector<fs::path> list_backups(const fs::path& dir, std::string_view suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    auto status = it->symlink_status(tec);
    if (tec || !fs::is_directory(status)) continue;
    std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) || name.size() < kBackupPrefix.size() ||
        name.compare(0, kBackupPrefix.size(), kBackupPrefix) != 0)
      continue;
    std::string_view rest = std::string_view(name).substr(kBackupPrefix.size());
    if (rest.size() < suffix.size() || !rest.ends_with(suffix)) continue;
    rest.remove_suffix(suffix.size());
    if (is_backup_stamp(rest)) out.push_back(it->path());
  }
  // All hits share the prefix, the suffix and a stamp of fixed width, so path order is the order
  // of the stamps' digits, the lowest first.
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::optional<fs::path> next_complete_backup(fs::directory_iterator& it) { return next_matching(it, false); }

std::optional<fs::path> next_backup_any_state(fs::directory_iterator& it) { return next_matching(it, true); }

void remove_backup(const fs::path& path) {
  std::error_code ec;
  auto removed = fs::remove_all(path, ec);
  // Nothing removed and no error: the directory was gone already, which is no news.
  if (!ec && removed == 0) return;
  if (!ec) {
    log::info(kBackupLogTarget, "Removed the backup {}", display(path));
  } else if (ec.value() != ENOENT) {
    log::warn(kBackupLogTarget, "Cannot remove the backup {}: {}", display(path), io_text(ec));
  }
}

std::string backup_summary(const BackupResult& r) {
  if (r.complete())
    return fmt::format("Backed up {} case files and the index to {}", r.exported.size(), r.target_dir);
  // Skipped names come first, then partial ones, then the index, which is listed when it was not
  // written at all or only in part.
  std::vector<std::string> missing = r.skipped;
  missing.insert(missing.end(), r.partial.begin(), r.partial.end());
  if (!r.index_path || r.index_partial) missing.emplace_back("the index");
  return fmt::format("The backup in {} is incomplete. It does not hold all of: {}", r.target_dir,
                     fmt::join(missing, ", "));
}

}  // namespace vardel
