/*
 * Collects what can be learned about an office directory without taking its exclusive lock, and
 * words it for a terminal. gather_office_status depends on the manifest alone: if that can't be
 * read it stops there, while a bad folder list merely leaves the counts at zero. The lock state
 * comes from a brief shared-lock probe. Holder records have their host and version cleaned by
 * sanitized_holder before they go into a status or a refusal, so the formatting code can print
 * them as they are.
 */
#include "server/office_status.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "office/folder.hpp"
#include "office/fsx.hpp"
#include "server/text.hpp"

namespace vardel::server {
namespace {

LockState probe_lock(const std::filesystem::path& dir) {
  // Any failure to open counts as not open, including an office never locked and, through
  // O_NOFOLLOW, a symbolic link named office.lock.
  int fd = ::open((dir / "office.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return LockNotOpen{};
  LockState state = LockNotOpen{};
  // A shared lock is enough to learn whether someone holds the exclusive one, and it never
  // disturbs a running server or desktop application.
  int rc;
  // A signal can interrupt flock, so EINTR is retried. Of the other errors only EWOULDBLOCK means
  // a conflicting lock; the rest leave the state at LockNotOpen.
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    ::flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    // Read through the descriptor just probed, so the record belongs to the same file even if the
    // path is replaced meanwhile.
    if (auto holder = read_lock_holder(fd))
      state = LockOpenBy{sanitized_holder(*holder)};
    else
      state = LockOpenUnknown{};
  }
  ::close(fd);
  return state;
}

}  // namespace

LockHolder sanitized_holder(const LockHolder& holder) {
  LockHolder h = holder;
  h.host = strip_controls(h.host);
  h.version = strip_controls(h.version);
  return h;
}

std::optional<LockHolder> sanitized_holder(const std::optional<LockHolder>& holder) {
  if (!holder) return std::nullopt;
  return sanitized_holder(*holder);
}

// Only a held lock carries a holder to clean; every other error passes through unchanged.
OfficeError sanitized_office_error(OfficeError error) {
  if (auto* lock = std::get_if<OfficeError::Lock>(&error.v)) {
    if (auto* held = std::get_if<LockError::Held>(&lock->error.v))
      held->holder = sanitized_holder(held->holder);
  }
  return error;
}

ServerResult<OfficeStatus> gather_office_status(const std::filesystem::path& dir) {
  auto manifest = read_office_manifest(dir);
  if (!manifest) return tl::unexpected(office_error_exit(manifest.error(), dir));
  OfficeStatus s;
  s.manifest = std::move(*manifest);
  s.path = dir;
  std::ifstream in(dir / "folders.json", std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both counts keep their zero defaults when the list is missing or doesn't parse. Archived
    // folders are counted in case_files too.
    if (auto folders = parse_folder_list(text)) {
      s.case_files = folders->size();
      for (const auto& f : *folders) s.archived += f.archived ? 1 : 0;
    }
  }
  s.size_on_disk = dir_size(dir);
  s.lock = probe_lock(dir);
  return s;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  double v = static_cast<double>(bytes) / 1000.0;
  const char* unit = "KB";
  // Each step divides by 1000 only while the value still needs it: 1500000 bytes becomes 1500.0
  // KB, then 1.5 MB, and stops. TB is the last unit, so larger values just grow in front of it.
  for (const char* next : {"MB", "GB", "TB"}) {
    if (v < 1000.0) break;
    v /= 1000.0;
    unit = next;
  }
  return fmt::format("{:.1f} {}", v, unit);
}

std::string format_created_date(std::uint64_t ms) {
  constexpr std::uint64_t kYear10000 = 253402300800000ULL;
  // Keeps the year to four digits, so the ten characters and their terminator fit in buf.
  if (ms >= kYear10000) return "an unknown date";
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  char buf[16];
  if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0)
    return "an unknown date";
  return buf;
}

std::string format_office_status(const OfficeStatus& s) {
  std::string out;
  out += s.manifest.name + "\n";
  out += "  id          " + s.manifest.id + "\n";
  out += "  path        " + s.path.string() + "\n";
  out += fmt::format("  created     {}, by Vardel {}\n", format_created_date(s.manifest.created_at),
                     s.manifest.created_by);
  out += fmt::format("  case files  {}", s.case_files);
  if (s.archived != 0) out += fmt::format(" ({} archived)", s.archived);
  out += "\n";
  out += "  on disk     " + format_size(s.size_on_disk) + "\n";
  if (std::holds_alternative<LockNotOpen>(s.lock)) {
    out += "  open        no\n";
  } else if (std::holds_alternative<LockOpenUnknown>(s.lock)) {
    out += "  open        in another Vardel\n";
  } else {
    const LockHolder& h = std::get<LockOpenBy>(s.lock).holder;
    const bool server = h.kind == HolderKind::server;
    out += fmt::format("  open        in {} {} (process {} on {}",
                       server ? "Vardel Server" : "Vardel", h.version, h.pid, h.host);
    if (h.http_port) out += fmt::format(", port {}", *h.http_port);
    out += ")\n";
  }
  return out;
}

ServerError busy_office_refusal(const std::optional<LockHolder>& holder) {
  const auto clean = sanitized_holder(holder);
  // With no holder record this is false, so an unknown holder gets the desktop hint.
  const bool server = clean && clean->kind == HolderKind::server;
  std::string hint =
      server ? "Stop the service first: sudo systemctl stop vardel-server." : "Quit Vardel first.";
  return ServerError{format_lock_error(LockError::held(clean)) + " " + hint, 2};
}

}  // namespace vardel::server
