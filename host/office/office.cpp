/*
 * Creates, reads, edits, locks and opens an office directory on disk, and turns failures into
 * messages and exit statuses. Opening joins two paths: a lock on `office.lock`, kept as a kernel
 * flock plus an entry in a process-wide table, and a manifest parsed from `office.json`. Both end
 * up in an `OpenOffice`, whose lock gives up the flock and the table entry together when it is
 * dropped. The order of lock and manifest depends on whether the caller passes a name, because
 * only a named open may create anything. Edits to the file are serialised by one process-wide
 * mutex, while the in-memory manifest has its own reader-writer lock and is changed separately.
 */
#include "office/office.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "office/fsx.hpp"

#ifndef VARDEL_VERSION
#error "VARDEL_VERSION must be defined by the build"
#endif

namespace vardel {
namespace fs = std::filesystem;
namespace {

// `__extension__` keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 u128;

// wyrand: one add and one 64x64->128 multiply per output; plenty for ids that only need to be
// unlikely to collide, and free of locks and system calls.
struct IdGenerator {
  std::uint64_t state;
  std::uint64_t next() {
    // The added constant is odd, so the state runs through all 2^64 values before it repeats,
    // whatever the seed.
    state += 0xa0761d6478bd642fULL;
    u128 t = static_cast<u128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
  }
};

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  u128 t = static_cast<u128>(a ^ 0xa0761d6478bd642fULL) * (b ^ 0xe7037ed1a0b428dbULL);
  return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
}

IdGenerator& thread_generator() {
  // The lambda runs once per thread, on that thread's first draw. The thread id goes into the seed
  // beside the clock so that two threads starting on the same tick still get different sequences,
  // barring a hash collision.
  thread_local IdGenerator gen{[] {
    auto clock =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto thread =
        static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return mix(clock, thread);
  }()};
  return gen;
}

// Multiply and reject (Lemire): the high half of r*36 is uniform over 0..35 once the outputs
// whose low half falls below 2^64 mod 36 = 16 are thrown away.
std::size_t draw_symbol(IdGenerator& gen) {
  // For example, r = 1 gives m = 36: the low half 36 passes and the high half picks symbol 0. The
  // largest r, 2^64 - 1, gives 36 * 2^64 - 36, so the high half is 35, the last symbol. r = 0
  // gives a low half of 0 and is drawn again. The result is therefore always a valid index into
  // `kIdAlphabet`.
  for (;;) {
    u128 m = static_cast<u128>(gen.next()) * 36u;
    if (static_cast<std::uint64_t>(m) >= 16u) return static_cast<std::size_t>(m >> 64);
  }
}

// Explicit ranges keep the test independent of the locale and leave out upper case, '.', '/' and
// every non-ASCII byte.
bool is_id_symbol(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Range checks on top of the typed accessors, worded like them.
JsonResult<std::uint64_t> bounded(const Json& obj, std::string_view key, std::uint64_t max,
                                  std::string_view type) {
  // A missing or mistyped key is reported by the accessor itself; only a number that was read but
  // is too large gets the message built here.
  auto v = json_u64(obj, key);
  if (!v) return v;
  if (*v > max) {
    return unexpected(JsonError{JsonErrorKind::data,
                                fmt::format("invalid value: integer `{}`, expected {}", *v, type)});
  }
  return v;
}

JsonResult<std::optional<std::uint64_t>> bounded_opt(const Json& obj, std::string_view key,
                                                     std::uint64_t max, std::string_view type) {
  auto v = json_opt_u64(obj, key);
  // Two layers are tested: `!v` is a failed read, `!*v` is an absent value. Both go back
  // unchanged, so an absent key is a success without a value and skips the range check.
  if (!v || !*v) return v;
  if (**v > max) {
    return unexpected(JsonError{
        JsonErrorKind::data, fmt::format("invalid value: integer `{}`, expected {}", **v, type)});
  }
  return v;
}

// The per-process table of held lock files, keyed by the lock file's identity. The table's
// mutex is held across the check, the flock call and the insertion, so two threads of this
// process can never both believe they hold one office.
struct LockTable {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> held;
};

LockTable& lock_table() {
  static LockTable* t = new LockTable();  // never destroyed: locks may be dropped at teardown
  return *t;
}

// Every read-modify-write of an `office.json` in this process goes through this one mutex:
// edits are rare and small, and one lock for all offices cannot deadlock.
std::mutex& manifest_edit_mutex() {
  static std::mutex m;
  return m;
}

OfficeError office_io(IoError e) { return OfficeError{OfficeError::Io{std::move(e)}}; }

}  // namespace

std::string_view program_version() { return VARDEL_VERSION; }

// ---- Ids and names -------------------------------------------------------------------------

std::string new_id() {
  IdGenerator& gen = thread_generator();
  std::string id;
  id.reserve(10);
  for (int i = 0; i < 10; ++i) id.push_back(kIdAlphabet[draw_symbol(gen)]);
  return id;
}

bool is_valid_id(std::string_view text) {
  // An empty id has to fail, because joining it to a path would name the parent directory, such as
  // `boards` itself, instead of one board.
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!is_id_symbol(c)) return false;
  }
  return true;
}

bool is_office_id(std::string_view text) { return text.size() == 10 && is_valid_id(text); }

std::string clean_office_name(std::string_view name) {
  const std::u32string decoded = decode_utf8_lossy(name);
  std::u32string kept;
  // The cap counts decoded characters, not bytes, and control characters are skipped before the
  // count is tested, so they use up none of the 80.
  for (char32_t c : trim_white_space(std::u32string_view(decoded))) {
    if (is_control_char(c)) continue;
    if (kept.size() == 80) break;
    kept.push_back(c);
  }
  // The second trim is needed because the loop can expose new white space at the ends. U+0001
  // followed by " Foo" survives the first trim, then loses its control character and becomes "
  // Foo"; a cut after 80 characters can likewise end on a space.
  const std::u32string_view trimmed = trim_white_space(std::u32string_view(kept));
  if (trimmed.empty()) return "Office";
  return encode_utf8(trimmed);
}

// ---- Layout --------------------------------------------------------------------------------

fs::path board_dir(const fs::path& office, std::string_view folder_id) {
  // `operator/` drops the left side when the right side is an absolute path, so an unchecked id
  // starting with '/' would leave the office directory altogether.
  return office / "boards" / folder_id;
}
fs::path board_store_dir(const fs::path& office, std::string_view folder_id) {
  return board_dir(office, folder_id) / "yjs";
}
fs::path board_media_dir(const fs::path& office, std::string_view folder_id) {
  return board_dir(office, folder_id) / "media";
}
fs::path board_media_kind_dir(const fs::path& office, std::string_view folder_id, MediaKind kind) {
  return board_media_dir(office, folder_id) / media_kind_word(kind);
}
fs::path index_store_dir(const fs::path& office) { return office / "index" / "yjs"; }
fs::path index_media_kind_dir(const fs::path& office, MediaKind kind) {
  return office / "index" / "media" / media_kind_word(kind);
}

// ---- Manifest ------------------------------------------------------------------------------

OfficeManifest new_office_manifest(std::string_view name) {
  OfficeManifest m;
  m.office = 1;
  m.id = new_id();
  m.name = clean_office_name(name);
  m.created_at = now_ms();
  m.created_by = std::string(program_version());
  return m;
}

Result<std::string> render_office_manifest(const OfficeManifest& m) {
  Json j = Json::object();
  j["office"] = m.office;
  j["id"] = m.id;
  j["name"] = m.name;
  j["createdAt"] = m.created_at;
  j["createdBy"] = m.created_by;
  // Unset optional fields are left out rather than written as null. A new manifest field must be
  // added both here and in `parse_office_manifest`, or `update_office_manifest` loses it on the
  // next rewrite.
  if (m.shade) j["shade"] = *m.shade;
  if (m.cabinet) j["cabinet"] = *m.cabinet;
  auto out = write_json(j, JsonLayout::pretty);
  if (!out) return unexpected(IoError::other(out.error().message));
  return std::move(*out);
}

Result<OfficeManifest, std::string> parse_office_manifest(std::string_view bytes) {
  auto parsed = parse_strict(bytes);
  if (!parsed) return unexpected(parsed.error().message);
  const Json& j = *parsed;
  if (auto o = json_expect_object(j, "struct OfficeManifest"); !o) {
    return unexpected(o.error().message);
  }
  OfficeManifest m;
  // Fields are checked one at a time and the first bad one supplies the message. The format number
  // is limited to 32 bits here, so the narrowing cast further down cannot change it.
  auto office = bounded(j, "office", UINT32_MAX, "u32");
  if (!office) return unexpected(office.error().message);
  auto id = json_string(j, "id");
  if (!id) return unexpected(id.error().message);
  auto name = json_string(j, "name");
  if (!name) return unexpected(name.error().message);
  auto created_at = json_u64(j, "createdAt");
  if (!created_at) return unexpected(created_at.error().message);
  auto created_by = json_string(j, "createdBy");
  if (!created_by) return unexpected(created_by.error().message);
  auto shade = json_opt_string(j, "shade");
  if (!shade) return unexpected(shade.error().message);
  auto cabinet = json_opt_string(j, "cabinet");
  if (!cabinet) return unexpected(cabinet.error().message);
  m.office = static_cast<std::uint32_t>(*office);
  m.id = std::move(*id);
  m.name = std::move(*name);
  m.created_at = *created_at;
  m.created_by = std::move(*created_by);
  m.shade = std::move(*shade);
  m.cabinet = std::move(*cabinet);
  // Every room name repeats the office id, so only the exact form the program makes is trusted.
  if (!is_office_id(m.id))
    return unexpected(std::string("the office id is not ten characters of [0-9a-z]."));
  return m;
}

Result<OfficeManifest, OfficeError> read_office_manifest(const fs::path& office) {
  auto bytes = sys::read_file(office / kOfficeManifestFile);
  if (!bytes) {
    // Keeping `Missing` apart from other read failures matters: `read_or_adopt_office` writes a
    // new manifest only on `Missing`, so a permission error or a damaged file must never be
    // reported that way.
    if (bytes.error().is_not_found()) return unexpected(OfficeError{OfficeError::Missing{office}});
    return unexpected(OfficeError{OfficeError::Unreadable{office, bytes.error().text()}});
  }
  auto m = parse_office_manifest(*bytes);
  if (!m) return unexpected(OfficeError{OfficeError::Unreadable{office, std::move(m.error())}});
  return std::move(*m);
}

Result<void> write_office_manifest(const fs::path& office, const OfficeManifest& manifest) {
  auto bytes = render_office_manifest(manifest);
  if (!bytes) return unexpected(bytes.error());
  return write_file_atomic(office / kOfficeManifestFile, *bytes);
}

Result<OfficeManifest, OfficeError> update_office_manifest(
    const fs::path& office, const std::function<void(OfficeManifest&)>& change) {
  // Held from the read to the end of the write. `change` runs under this non-recursive mutex, so
  // it must not call `update_office_manifest` itself. Code that calls `write_office_manifest`
  // directly is not serialised by it.
  std::lock_guard guard(manifest_edit_mutex());
  auto m = read_office_manifest(office);
  if (!m) return m;
  // The result is not checked again before it is written. A `change` that breaks the id's
  // ten-character form would make the next read fail as `Unreadable`. An open office's
  // `LiveManifest` is not touched here and has to be updated by the caller.
  change(*m);
  if (auto w = write_office_manifest(office, *m); !w) return unexpected(office_io(w.error()));
  return m;
}

// ---- Lock ----------------------------------------------------------------------------------

std::string_view holder_kind_word(HolderKind kind) {
  switch (kind) {
    case HolderKind::desktop:
      return "desktop";
    case HolderKind::server:
      return "server";
  }
  return "desktop";
}

Result<std::string> render_lock_holder(const LockHolder& h) {
  Json j = Json::object();
  j["pid"] = h.pid;
  j["host"] = h.host;
  j["version"] = h.version;
  j["openedAt"] = h.opened_at;
  if (h.kind) j["kind"] = holder_kind_word(*h.kind);
  if (h.http_port) j["httpPort"] = *h.http_port;
  auto out = write_json(j, JsonLayout::compact);
  if (!out) return unexpected(IoError::other(out.error().message));
  return std::move(*out);
}

std::optional<LockHolder> parse_lock_holder(std::string_view bytes) {
  auto parsed = parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto pid = bounded(j, "pid", UINT32_MAX, "u32");
  auto host = json_string(j, "host");
  auto version = json_string(j, "version");
  auto opened_at = json_u64(j, "openedAt");
  auto kind = json_opt_string(j, "kind");
  auto port = bounded_opt(j, "httpPort", 65535, "u16");
  // One bad field discards the whole record: an `httpPort` of 70000 exceeds 65535 and yields no
  // holder, even when pid and host are good. For `kind` and `port` this tests only whether the
  // read failed; whether a value is present is tested below.
  if (!pid || !host || !version || !opened_at || !kind || !port) return std::nullopt;
  LockHolder h;
  h.pid = static_cast<std::uint32_t>(*pid);
  h.host = std::move(*host);
  h.version = std::move(*version);
  h.opened_at = *opened_at;
  if (*kind) {
    if (**kind == "desktop") {
      h.kind = HolderKind::desktop;
    } else if (**kind == "server") {
      h.kind = HolderKind::server;
    } else {
      // An unknown word also rejects the record, so a new `HolderKind` needs its word both here
      // and in `holder_kind_word`.
      return std::nullopt;
    }
  }
  if (*port) h.http_port = static_cast<std::uint16_t>(**port);
  return h;
}

Result<void> write_lock_holder(int fd, const LockHolder& holder) {
  auto bytes = render_lock_holder(holder);
  if (!bytes) return unexpected(bytes.error());
  // Truncating first means a shorter record never leaves the tail of a longer one behind;
  // readers treat the brief empty or partial file as no record.
  if (auto t = sys::ftruncate(fd, 0); !t) return t;
  // Truncating does not move the file offset. Without this seek, a rewrite by `announce` after an
  // 80-byte record would start at offset 80 and leave 80 zero bytes in front, which would not
  // parse.
  if (auto s = sys::lseek(fd, 0, SEEK_SET); !s) return unexpected(s.error());
  return sys::write_all(fd, *bytes);
}

std::optional<LockHolder> read_lock_holder(int fd) {
  if (!sys::lseek(fd, 0, SEEK_SET)) return std::nullopt;
  // Bounded so that a damaged or foreign file cannot make the reader read without end.
  auto bytes = sys::read_up_to(fd, 4096);
  // A record cut off at the limit is incomplete JSON, so it too ends as no record.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return parse_lock_holder(*bytes);
}

Result<OfficeLock, LockError> take_office_lock(const fs::path& office) {
  // Close-on-exec: a program this process starts must not inherit the descriptor, and with it
  // the lock.
  auto fd = sys::open(office / kOfficeLockFile, O_RDWR | O_CREAT, 0666);
  if (!fd) return unexpected(LockError::io(fd.error()));
  auto st = sys::fstat(fd->get());
  if (!st) return unexpected(LockError::io(st.error()));
  // The key comes from the opened file, not from its path, so a symlink or a relative spelling of
  // the same directory leads to the same table entry.
  const auto key = std::make_pair(st->st_dev, st->st_ino);

  LockTable& table = lock_table();
  {
    std::lock_guard guard(table.mutex);
    if (table.held.count(key) != 0) {
      return unexpected(LockError::held(read_lock_holder(fd->get())));
    }
    auto locked = sys::flock(fd->get(), LOCK_EX | LOCK_NB);
    if (!locked) {
      // `EWOULDBLOCK` is how a non-blocking flock reports that another open file holds the lock;
      // other errors mean the call itself failed.
      if (locked.error().code == EWOULDBLOCK) {
        return unexpected(LockError::held(read_lock_holder(fd->get())));
      }
      return unexpected(LockError::io(locked.error()));
    }
    // Added only once the flock has succeeded, so a failed take leaves no entry behind that would
    // block later attempts.
    table.held.emplace(key, fd->get());
  }

  // The table mutex is already released, so writing the record does not hold up locks on other
  // offices. Until the write is done, someone who finds the lock held may still read the previous
  // holder's record. Kind and port stay unset until `announce`.
  LockHolder holder;
  holder.pid = sys::process_id();
  holder.host = local_host_name();
  holder.version = std::string(program_version());
  holder.opened_at = now_ms();
  // The kernel lock is the only truth; the record is information, so a failed write is ignored.
  (void)write_lock_holder(fd->get(), holder);
  return OfficeLock(std::move(holder), std::move(*fd), key.first, key.second);
}

OfficeLock& OfficeLock::operator=(OfficeLock&& o) noexcept {
  if (this != &o) {
    // The lock being replaced must be released before its members are overwritten. Otherwise its
    // table entry would remain and this process could not take that office again.
    release();
    holder = std::move(o.holder);
    fd_ = std::move(o.fd_);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

Result<void> OfficeLock::announce(HolderKind kind, std::uint16_t http_port) {
  holder.kind = kind;
  holder.http_port = http_port;
  return write_lock_holder(fd(), holder);
}

void OfficeLock::release() {
  if (!fd_.valid()) return;
  LockTable& table = lock_table();
  // The mutex covers unlock, close and erase, so a concurrent `take_office_lock` in this process
  // sees the office either fully held or fully free.
  std::lock_guard guard(table.mutex);
  (void)sys::flock(fd_.get(), LOCK_UN);
  // The explicit unlock comes before the close because a flock belongs to the open file
  // description: a child forked but not yet past exec shares it, and closing only this copy would
  // leave the lock in force.
  fd_.reset();
  table.held.erase(std::make_pair(dev_, ino_));
}

void release_office_lock(OfficeLock& lock) { lock.release(); }

// ---- Live manifest -------------------------------------------------------------------------

OfficeManifest LiveManifest::read() const {
  std::shared_lock guard(cell_->mutex);
  return cell_->manifest;
}

void LiveManifest::update(const std::function<void(OfficeManifest&)>& change) {
  // `change` must not call `read` or `update` on the same manifest, since a shared mutex cannot be
  // locked again by the thread that holds it. Only memory changes here; `office.json` stays as it
  // was.
  std::unique_lock guard(cell_->mutex);
  change(cell_->manifest);
}

std::string local_host_name() { return utf8_lossy(sys::node_name()); }

// ---- Opening an office ---------------------------------------------------------------------

Result<OfficeManifest, OfficeError> read_or_adopt_office(const fs::path& office,
                                                         std::string_view name) {
  auto m = read_office_manifest(office);
  // Returns both a good manifest and any failure other than `Missing`. What follows may therefore
  // assume that no `office.json` was found.
  if (m || !m.error().is<OfficeError::Missing>()) return m;
  if (auto d = sys::create_dir_all(office, 0777); !d) return unexpected(office_io(d.error()));
  OfficeManifest made = new_office_manifest(name);
  if (auto w = write_office_manifest(office, made); !w) return unexpected(office_io(w.error()));
  log::info(kOfficeLogTarget, "Adopted {} as office {} ({})", office.string(), made.id, made.name);
  return made;
}

Result<OpenOffice, OfficeError> open_office(const fs::path& office,
                                            const std::optional<std::string>& name) {
  if (name) {
    // Opening the lock file creates the file but not its directory, so the directory has to exist
    // first.
    if (auto d = sys::create_dir_all(office, 0777); !d) return unexpected(office_io(d.error()));
    // The lock comes before the manifest, so that only the holder of the lock ever adopts a
    // directory: of two processes racing to make one office, the second fails on the lock.
    auto lock = take_office_lock(office);
    if (!lock) return unexpected(OfficeError{OfficeError::Lock{std::move(lock.error())}});
    auto m = read_or_adopt_office(office, *name);
    if (!m) return unexpected(std::move(m.error()));  // drops, and so releases, the lock
    // Copied out before the manifest is moved into the `LiveManifest`.
    std::string id = m->id;
    return OpenOffice{std::move(id), office, std::move(*lock), LiveManifest(std::move(*m))};
  }
  // Without a name nothing is created: a directory that is not an office, or a damaged one, is
  // reported as such whether or not someone holds it.
  auto m = read_office_manifest(office);
  if (!m) return unexpected(std::move(m.error()));
  // Taken only after the manifest has been read, because `take_office_lock` creates `office.lock`
  // and would leave one in a directory that is no office.
  auto lock = take_office_lock(office);
  if (!lock) return unexpected(OfficeError{OfficeError::Lock{std::move(lock.error())}});
  std::string id = m->id;
  return OpenOffice{std::move(id), office, std::move(*lock), LiveManifest(std::move(*m))};
}

std::string format_lock_error(const LockError& error) {
  if (const auto* held = std::get_if<LockError::Held>(&error.v)) {
    // Carries its own leading space, so the sentence reads correctly with or without a record: pid
    // 412 on host desk gives " (process 412 on desk)", and no record gives nothing.
    std::string who;
    if (held->holder)
      who = fmt::format(" (process {} on {})", held->holder->pid, held->holder->host);
    return fmt::format("This office is open in another Vardel{}.", who);
  }
  return fmt::format("Cannot take the office lock: {}",
                     std::get<LockError::Io>(error.v).error.text());
}

std::string format_office_error(const OfficeError& error) {
  // `std::visit` needs an overload for each alternative, so a new kind of `OfficeError` fails to
  // compile until it has a message here.
  struct Visitor {
    std::string operator()(const OfficeError::Missing& e) const {
      return fmt::format("{} holds no office.json.", e.dir.string());
    }
    std::string operator()(const OfficeError::Unreadable& e) const {
      return fmt::format("Cannot read {}/office.json: {}", e.dir.string(), e.message);
    }
    std::string operator()(const OfficeError::NotInRegister&) const {
      return "That office is not in the register.";
    }
    std::string operator()(const OfficeError::Lock& e) const { return format_lock_error(e.error); }
    std::string operator()(const OfficeError::Io& e) const { return e.error.text(); }
  };
  return std::visit(Visitor{}, error.v);
}

ServerError office_error_exit(const OfficeError& error, const fs::path& office) {
  if (error.is<OfficeError::Missing>()) {
    return ServerError{
        fmt::format("{} holds no office.json. Pass --create to make an office there.",
                    office.string()),
        78};
  }
  // Collects the system error from either source, a failed lock call or a failed office operation,
  // so that the permission test below is written once.
  const IoError* io = nullptr;
  if (const auto* lock = std::get_if<OfficeError::Lock>(&error.v)) {
    if (lock->error.is_held()) {
      return ServerError{fmt::format("{} {} Stop it first, or pass --wait.",
                                     "VARDEL_HOST_SERVICES_LOCKED", format_lock_error(lock->error)),
                         2};
    }
    // The held case has returned above, so the variant must contain `Io` and `std::get` cannot
    // throw.
    io = &std::get<LockError::Io>(lock->error.v).error;
  } else if (const auto* e = std::get_if<OfficeError::Io>(&error.v)) {
    io = &e->error;
  }
  // An `Unreadable` manifest keeps only its text, not the `IoError`, so a permission failure on
  // `office.json` itself takes the general message below, with the same status.
  if (io != nullptr && io->is_permission_denied()) {
    return ServerError{fmt::format("Cannot use {}: {}.", office.string(), io->text()), 78};
  }
  return ServerError{format_office_error(error), 78};
}

}  // namespace vardel
