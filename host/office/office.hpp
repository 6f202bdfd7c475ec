// The office on disk: its layout and ids, its manifest (`office.json`), its lock (`office.lock`)
// and opening an office.
//
// Invariants:
//   - Every id this module joins into a path has passed `is_valid_id`, so it is one safe path
//     component; the path builders check nothing themselves.
//   - Between processes an office is guarded only by the exclusive advisory flock on
//     `office.lock`, held for as long as its `OfficeLock` lives. Within one process a
//     per-process table of held lock files makes a second take fail as `Held` as well: flock
//     alone does that only where the kernel implements it natively (on NFS and SMB mounts it is
//     emulated with process-owned record locks, which never conflict within a process).
//   - `office.json` is only ever replaced whole (atomically); a damaged one is never overwritten.
//
// Failures are values; nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "office/media_kind.hpp"
#include "office/server_error.hpp"
#include "sys/sys.hpp"

namespace vardel {

// The program's version text, written into new manifests and lock records ("1.7.1").
std::string_view program_version();

// The log target of opening, adoption and the register.
inline constexpr std::string_view kOfficeLogTarget = "vardel_host::office";

inline constexpr std::string_view kOfficeManifestFile = "office.json";
inline constexpr std::string_view kOfficeLockFile = "office.lock";
inline constexpr std::string_view kFoldersFile = "folders.json";
// The id of the first case file of every office.
inline constexpr std::string_view kDefaultFolderId = "default";

// ---- Ids and names -------------------------------------------------------------------------

inline constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// A fresh id of 10 symbols of the alphabet, uniform and independent, from a per-thread
// non-cryptographic generator (no lock, no system call after the thread's first draw).
std::string new_id();
// 1 to 64 symbols of [0-9a-z] and nothing else; the text is never altered before the test.
bool is_valid_id(std::string_view text);
// Exactly 10 symbols of [0-9a-z]: the office id of a manifest.
bool is_office_id(std::string_view text);
// The cleaned display name of an office: trimmed, control characters dropped, at most 80
// characters, trimmed again; "Office" when nothing is left.
std::string clean_office_name(std::string_view name);

// ---- Layout (pure path arithmetic; the ids must have passed `is_valid_id`) -----------------

std::filesystem::path board_dir(const std::filesystem::path& office, std::string_view folder_id);
std::filesystem::path board_store_dir(const std::filesystem::path& office,
                                      std::string_view folder_id);
std::filesystem::path board_media_dir(const std::filesystem::path& office,
                                      std::string_view folder_id);
std::filesystem::path board_media_kind_dir(const std::filesystem::path& office,
                                           std::string_view folder_id, MediaKind kind);
std::filesystem::path index_store_dir(const std::filesystem::path& office);
std::filesystem::path index_media_kind_dir(const std::filesystem::path& office, MediaKind kind);

// ---- Manifest ------------------------------------------------------------------------------

struct OfficeManifest {
  std::uint32_t office = 1;  // format number
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;  // ms since the epoch
  std::string created_by;
  std::optional<std::string> shade;
  std::optional<std::string> cabinet;
  bool operator==(const OfficeManifest&) const = default;
};

// A manifest for a new office: format 1, a new id, the cleaned name, now, this version.
OfficeManifest new_office_manifest(std::string_view name);

// The exact bytes of `office.json`. Fails only for a text that is not valid UTF-8.
Result<std::string> render_office_manifest(const OfficeManifest& manifest);
// Parses and checks the bytes of `office.json`; the error is the message in plain words.
Result<OfficeManifest, std::string> parse_office_manifest(std::string_view bytes);

// ---- Lock ----------------------------------------------------------------------------------

enum class HolderKind { desktop, server };
std::string_view holder_kind_word(HolderKind kind);

struct LockHolder {
  std::uint32_t pid = 0;
  std::string host;
  std::string version;
  std::uint64_t opened_at = 0;
  std::optional<HolderKind> kind;
  std::optional<std::uint16_t> http_port;
  bool operator==(const LockHolder&) const = default;
};

// The compact record of `office.lock`, and its lenient reader (none for anything unreadable).
Result<std::string> render_lock_holder(const LockHolder& holder);
std::optional<LockHolder> parse_lock_holder(std::string_view bytes);

struct LockError {
  struct Held {
    std::optional<LockHolder> holder;  // none when the record could not be read
    bool operator==(const Held&) const = default;
  };
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  std::variant<Held, Io> v;

  static LockError held(std::optional<LockHolder> h) { return LockError{Held{std::move(h)}}; }
  static LockError io(IoError e) { return LockError{Io{std::move(e)}}; }
  bool is_held() const { return std::holds_alternative<Held>(v); }
  bool operator==(const LockError&) const = default;
};

// A held office lock. Not copyable; dropping it (or `release_office_lock`) unlocks and closes
// `office.lock`, which stays on disk with its last record.
// Thread safety: one owner; the holder record is not synchronised.
class OfficeLock {
 public:
  OfficeLock(OfficeLock&& o) noexcept = default;
  OfficeLock& operator=(OfficeLock&& o) noexcept;
  OfficeLock(const OfficeLock&) = delete;
  OfficeLock& operator=(const OfficeLock&) = delete;
  ~OfficeLock() { release(); }

  // The record last written for this lock; the host starters set `kind` and `http_port` in it
  // and write it again with `write_lock_holder(lock.fd(), lock.holder)` (or `announce`).
  LockHolder holder;
  int fd() const { return fd_.get(); }
  bool held() const { return fd_.valid(); }
  // Sets kind and port in `holder` and rewrites the record; the failure is the caller's to
  // ignore.
  Result<void> announce(HolderKind kind, std::uint16_t http_port);
  void release();

 private:
  friend Result<OfficeLock, LockError> take_office_lock(const std::filesystem::path& office);
  OfficeLock(LockHolder h, sys::Fd fd, dev_t dev, ino_t ino)
      : holder(std::move(h)), fd_(std::move(fd)), dev_(dev), ino_(ino) {}
  sys::Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Opens or creates `<office>/office.lock` (0666 before the umask, never truncated, close-on-exec)
// and takes an exclusive flock without waiting. On success writes this process's record (pid,
// host, version, openedAt), ignoring a failed write. `Held` when another open, in this or another
// process, holds it (with the record read back, or none); `Io` for a failed open or lock call.
Result<OfficeLock, LockError> take_office_lock(const std::filesystem::path& office);
// Replaces the content of the open `office.lock` with the record (truncate, then write from
// offset 0; not synced).
Result<void> write_lock_holder(int fd, const LockHolder& holder);
// The record in an open `office.lock`: at most 4096 bytes from offset 0; none when unreadable.
std::optional<LockHolder> read_lock_holder(int fd);
void release_office_lock(OfficeLock& lock);

// ---- Live manifest -------------------------------------------------------------------------

// The open office's manifest, shared by reference count between the open office and the running
// host. Copies of a LiveManifest share one manifest. The lock inside is held only while fields
// are copied or changed, never across I/O. Thread safe.
class LiveManifest {
 public:
  explicit LiveManifest(OfficeManifest m) : cell_(std::make_shared<Cell>(std::move(m))) {}
  OfficeManifest read() const;
  // Runs `change` on the manifest under the write lock.
  void update(const std::function<void(OfficeManifest&)>& change);
  bool same_as(const LiveManifest& other) const { return cell_ == other.cell_; }

 private:
  struct Cell {
    explicit Cell(OfficeManifest m) : manifest(std::move(m)) {}
    mutable std::shared_mutex mutex;
    OfficeManifest manifest;
  };
  std::shared_ptr<Cell> cell_;
};

inline OfficeManifest read_live_manifest(const LiveManifest& live) { return live.read(); }

// This machine's host name: the kernel's node name, invalid UTF-8 replaced. Never fails.
std::string local_host_name();

// ---- Opening an office ---------------------------------------------------------------------

struct OfficeError {
  struct Missing {
    std::filesystem::path dir;
    bool operator==(const Missing&) const = default;
  };
  struct Unreadable {
    std::filesystem::path dir;
    std::string message;
    bool operator==(const Unreadable&) const = default;
  };
  struct NotInRegister {
    bool operator==(const NotInRegister&) const = default;
  };
  struct Lock {
    LockError error;
    bool operator==(const Lock&) const = default;
  };
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  std::variant<Missing, Unreadable, NotInRegister, Lock, Io> v;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
  bool operator==(const OfficeError&) const = default;
};

// Reads and checks `<office>/office.json`: `Missing` when it (or the directory) does not exist;
// `Unreadable` with the system's error text, the parser's description, or "the office id is not
// ten characters of [0-9a-z]." Both carry `office` as given. Creates nothing.
Result<OfficeManifest, OfficeError> read_office_manifest(const std::filesystem::path& office);
// Replaces `<office>/office.json` atomically. Does not create the directory.
Result<void> write_office_manifest(const std::filesystem::path& office,
                                   const OfficeManifest& manifest);
// Reads the manifest, applies `change` and writes it back, serialised with every other edit made
// through this function in the process, so two edits never lose each other's change. Returns the
// manifest written. A write failure is `Io`.
Result<OfficeManifest, OfficeError> update_office_manifest(
    const std::filesystem::path& office, const std::function<void(OfficeManifest&)>& change);

// An opened office: owned by the caller while the office is open; dropping it releases the lock.
struct OpenOffice {
  std::string id;
  std::filesystem::path dir;  // as the caller gave it
  OfficeLock lock;
  LiveManifest manifest;
};

// Without a name: reads the manifest (failing as is, creating nothing), then takes the lock.
// With a name: creates the directory (0777 before the umask), takes the lock, then reads the
// manifest or adopts the directory with a new one named after `name`; a failure after the lock
// was taken releases it. Never waits for a held office.
Result<OpenOffice, OfficeError> open_office(const std::filesystem::path& office,
                                            const std::optional<std::string>& name);
// Reads the manifest, or on `Missing` creates the directory and writes a new manifest (logging
// "Adopted {} as office {} ({})"). A damaged manifest is returned as `Unreadable`, never replaced.
Result<OfficeManifest, OfficeError> read_or_adopt_office(const std::filesystem::path& office,
                                                         std::string_view name);

std::string format_lock_error(const LockError& error);
std::string format_office_error(const OfficeError& error);
// The headless server's message and exit status for an office failure: 2 with the marker
// "VARDEL_HOST_SERVICES_LOCKED" for an office another process holds, 78 otherwise.
ServerError office_error_exit(const OfficeError& error, const std::filesystem::path& office);

}  // namespace vardel
