#include "app/copy_out.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "office/office.hpp"
#include "sys/sys.hpp"

namespace vardel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 262'144;
constexpr int kNameTries = 8;

// The temporary file beside the destination; removed when dropped unless it was renamed.
class PartFile {
 public:
  explicit PartFile(fs::path dir) : dir_(std::move(dir)) {}
  ~PartFile() {
    fd_.reset();
    if (!path_.empty()) (void)sys::unlink(path_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // A new file of a name of its own: a leading dot keeps it out of sight, and the random part
  // keeps two copies to one folder apart.
  Result<void> create() {
    IoError last = IoError::from_errno(EEXIST);
    for (int i = 0; i < kNameTries; ++i) {
      fs::path candidate = dir_ / (".vardel-copy-" + new_id() + ".part");
      auto fd = sys::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd) {
        fd_ = std::move(*fd);
        path_ = std::move(candidate);
        return {};
      }
      last = fd.error();
      if (last.code != EEXIST) break;
    }
    return unexpected(last);
  }
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  void close() { fd_.reset(); }
  // After a successful rename the name is the destination's: nothing is left to remove.
  void release() { path_.clear(); }

 private:
  fs::path dir_;
  fs::path path_;
  sys::Fd fd_;
};

Result<void> copy_bytes(int from, int to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = sys::read(from, buf.data(), buf.size());
    if (!n) return unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = sys::write_all(to, std::string_view(buf.data(), *n)); !w) return w;
  }
}

// The system's own sentence, as the page shows it (without the error number).
std::string reason(const IoError& e) { return e.code ? os_error_message(e.code) : e.message; }

void sync_directory(const fs::path& dir) {
  if (auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) (void)sys::fsync(fd->get());
}

}  // namespace

Result<void, std::string> copy_out(const fs::path& source, std::string_view destination, CopyMode mode) {
  auto fail = [&](std::string_view reason) {
    return unexpected(fmt::format("Cannot write {}: {}", destination, reason));
  };
  const fs::path given{std::string(destination)};
  // A relative path would land under whatever the program's working directory happens to be.
  if (!given.is_absolute()) return fail("not an absolute path");

  fs::path target = given;
  if (auto l = sys::lstat(given); l && S_ISLNK(l->st_mode)) {
    std::error_code ec;
    target = fs::canonical(given, ec);
    if (ec) return fail(ec.message());
  }

  // The source is opened before anything is looked at, and without blocking, so the checks
  // apply to the file actually read.
  auto src = sys::open(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!src) return fail(reason(src.error()));
  auto src_stat = sys::fstat(src->get());
  if (!src_stat) return fail(reason(src_stat.error()));
  if (S_ISDIR(src_stat->st_mode)) return fail(os_error_message(EISDIR));
  if (!S_ISREG(src_stat->st_mode)) return fail("not a regular file");

  std::optional<mode_t> keep_mode;
  if (mode == CopyMode::source) keep_mode = src_stat->st_mode & 07777;
  auto dst_stat = sys::lstat(target);
  if (dst_stat) {
    if (dst_stat->st_dev == src_stat->st_dev && dst_stat->st_ino == src_stat->st_ino) {
      return fail("that is the file being copied.");
    }
    if (S_ISDIR(dst_stat->st_mode)) return fail(os_error_message(EISDIR));
    // Renaming over a device or a FIFO would remove the node itself.
    if (!S_ISREG(dst_stat->st_mode)) return fail("not a regular file");
    if (mode == CopyMode::destination) keep_mode = dst_stat->st_mode & 07777;
  } else if (!dst_stat.error().is_not_found()) {
    return fail(reason(dst_stat.error()));
  }

  PartFile part(target.parent_path());
  if (auto made = part.create(); !made) return fail(reason(made.error()));
  if (auto copied = copy_bytes(src->get(), part.fd()); !copied) return fail(reason(copied.error()));
  if (keep_mode) {
    std::error_code ec;
    fs::permissions(part.path(), static_cast<fs::perms>(*keep_mode), fs::perm_options::replace, ec);
    if (ec) return fail(ec.message());
  }
  if (auto synced = sys::fsync(part.fd()); !synced) return fail(reason(synced.error()));
  part.close();
  if (auto moved = sys::rename(part.path(), target); !moved) return fail(reason(moved.error()));
  part.release();
  sync_directory(target.parent_path());
  return {};
}

}  // namespace vardel::desktop
