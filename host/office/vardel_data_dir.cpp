/*
 * Converts the office register between JSON bytes and structs, keeps it on disk and works out
 * which per-user directory holds it. Reads go through `read_register_file` into
 * `parse_office_register`, which stops at the first fault. Writes go through `write_locked`, which
 * renders the whole text before it touches the disk. Writers share one process-wide mutex;
 * `read_register_file` takes no lock. Only `load_office_register` moves a broken file aside, while
 * the search behind `locate_app_register` changes nothing on disk.
 */
#include "office/vardel_data_dir.hpp"

#include <mutex>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "office/office.hpp"
#include "sys/sys.hpp"

#ifndef VARDEL_APP_IDENTIFIER
#error "VARDEL_APP_IDENTIFIER must be defined by the build"
#endif

namespace vardel {
namespace fs = std::filesystem;
namespace {

// Built on first use, so it is ready whichever caller comes first. The mutex is not recursive: a
// thread that already holds it must not enter another function that locks it.
std::mutex& register_mutex() {
  static std::mutex m;
  return m;
}

// Gives faults found after the JSON has parsed the kind `invalid_data`, which is what makes
// `load_office_register` move the file aside.
ReadError data_error(std::string message) {
  return ReadError{ReadErrorKind::invalid_data, IoError::other(std::move(message))};
}

// The caller holds `register_mutex()`. Rendering comes first, so a path that cannot be written
// fails before a directory is made or the old file is replaced.
Result<void, std::string> write_locked(const fs::path& file, const OfficeRegister& reg) {
  auto bytes = render_office_register(reg);
  // A register read from the file only holds UTF-8 paths, so only a newly recorded one fails.
  if (!bytes) return unexpected(std::string("Cannot write the office register: path contains invalid UTF-8 characters"));
  auto failed = [](const IoError& e) {
    return unexpected(fmt::format("Cannot write the office register: {}", e.text()));
  };
  // A bare file name such as `offices.json` has an empty parent, and then there is no directory to
  // create.
  if (fs::path parent = file.parent_path(); !parent.empty()) {
    if (auto d = sys::create_dir_all(parent, 0777); !d) return failed(d.error());
  }
  if (auto w = write_file_atomic(file, *bytes); !w) return failed(w.error());
  return {};
}

}  // namespace

std::string_view app_identifier() { return VARDEL_APP_IDENTIFIER; }

Result<std::string, std::string> render_office_register(const OfficeRegister& reg) {
  Json j = Json::object();
  j["version"] = reg.version;
  j["lastOpenedId"] = reg.last_opened_id ? Json(*reg.last_opened_id) : Json(nullptr);
  Json offices = Json::array();
  for (const auto& e : reg.offices) {
    // One bad path fails the whole register; leaving the entry out would silently lose an office
    // at the next write.
    if (!is_valid_utf8(e.path.native())) {
      return unexpected(
          fmt::format("The office path {} is not valid UTF-8.", utf8_lossy(e.path.native())));
    }
    Json entry = Json::object();
    entry["id"] = e.id;
    entry["path"] = e.path.native();
    entry["lastOpenedAt"] = e.last_opened_at;
    offices.push_back(std::move(entry));
  }
  j["offices"] = std::move(offices);
  auto out = write_json(j, JsonLayout::pretty);
  if (!out)
    return unexpected(fmt::format("Cannot write the office register: {}", out.error().message));
  return std::move(*out);
}

// Keys that are not looked up here are ignored, and they vanish at the next write because only the
// known fields are rendered.
Result<OfficeRegister, ReadError> parse_office_register(std::string_view bytes) {
  auto parsed = parse_strict(bytes);
  if (!parsed) return unexpected(ReadError::from_json(parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object())
    return unexpected(data_error(json_type_error(j, "struct OfficeRegister").message));
  OfficeRegister reg;
  auto version = json_u64(j, "version");
  if (!version) return unexpected(ReadError::from_json(version.error()));
  // The field holds 32 bits: 4294967295 passes, while 4294967296 is refused because the cast below
  // would turn it into 0.
  if (*version > UINT32_MAX) {
    return unexpected(
        data_error(fmt::format("invalid value: integer `{}`, expected u32", *version)));
  }
  reg.version = static_cast<std::uint32_t>(*version);
  auto last = json_opt_string(j, "lastOpenedId");
  if (!last) return unexpected(ReadError::from_json(last.error()));
  reg.last_opened_id = std::move(*last);
  auto it = j.find("offices");
  // A missing key and an explicit null give the same error; an empty array is accepted and means
  // no offices.
  if (it == j.end() || it->is_null()) return unexpected(data_error("missing field `offices`"));
  if (!it->is_array()) return unexpected(data_error(json_type_error(*it, "a sequence").message));
  // One faulty entry rejects the whole register. Ids are not compared, so two entries with the
  // same id are both kept.
  for (const Json& e : *it) {
    if (!e.is_object())
      return unexpected(data_error(json_type_error(e, "struct OfficeEntry").message));
    auto id = json_string(e, "id");
    if (!id) return unexpected(ReadError::from_json(id.error()));
    auto path = json_string(e, "path");
    if (!path) return unexpected(ReadError::from_json(path.error()));
    auto at = json_u64(e, "lastOpenedAt");
    if (!at) return unexpected(ReadError::from_json(at.error()));
    reg.offices.push_back(OfficeEntry{std::move(*id), fs::path(std::move(*path)), *at});
  }
  return reg;
}

Result<std::optional<OfficeRegister>, ReadError> read_register_file(const fs::path& file) {
  auto bytes = sys::read_file(file);
  if (!bytes) {
    // Only a missing file counts as having no register; any other read failure stays an error, so
    // callers can tell the two apart.
    if (bytes.error().is_not_found()) return std::optional<OfficeRegister>{};
    return unexpected(ReadError::io(bytes.error()));
  }
  auto reg = parse_office_register(*bytes);
  if (!reg) return unexpected(std::move(reg.error()));
  return std::optional<OfficeRegister>(std::move(*reg));
}

OfficeRegister load_office_register(const fs::path& file) {
  auto read = read_register_file(file);
  // A missing file yields the defaults: version 1, no last opened id and no offices.
  if (read) return read->value_or(OfficeRegister{});
  const ReadError& e = read.error();
  if (e.kind == ReadErrorKind::invalid_data) {
    // Moved aside rather than overwritten: the next write would otherwise destroy what a person
    // might still recover by hand.
    fs::path bad = file;
    // Only the last extension is replaced, so `offices.json` becomes `offices.json.bad` in the
    // same directory.
    bad.replace_extension("json.bad");
    log::error(kOfficeLogTarget, "{} does not parse ({}); moved to {}", file.string(), e.text(),
               bad.string());
    (void)sys::rename(file, bad);
  } else {
    log::error(kOfficeLogTarget, "Cannot read {}: {}", file.string(), e.text());
  }
  return OfficeRegister{};
}

void record_office_opened_at(OfficeRegister& reg, std::string_view id, const fs::path& dir,
                             std::uint64_t now) {
  bool found = false;
  for (auto& e : reg.offices) {
    if (e.id == id) {
      e.path = dir;
      e.last_opened_at = now;
      found = true;
      // Only the first match is updated; a later entry with the same id keeps its old path and
      // time.
      break;
    }
  }
  if (!found) reg.offices.push_back(OfficeEntry{std::string(id), dir, now});
  // The new string is built before the old one is replaced, so `id` may be a view of the current
  // `last_opened_id`.
  reg.last_opened_id = std::string(id);
}

void record_office_opened(OfficeRegister& reg, std::string_view id, const fs::path& dir) {
  record_office_opened_at(reg, id, dir, now_ms());
}

// Writes `reg` as given without rereading the file, so whatever was written since `reg` was loaded
// is replaced. A change that builds on the file's content goes through `update_office_register`.
Result<void, std::string> write_office_register_file(const fs::path& file,
                                                     const OfficeRegister& reg) {
  std::lock_guard guard(register_mutex());
  return write_locked(file, reg);
}

Result<OfficeRegister, std::string> update_office_register(
    const fs::path& file, const std::function<void(OfficeRegister&)>& change) {
  // Taken before the load: two updates that both loaded first would each write back a register
  // without the other's change.
  std::lock_guard guard(register_mutex());
  OfficeRegister reg = load_office_register(file);
  // Runs with the mutex held, so `change` must not write or update the register itself, and a slow
  // one holds up other writers. If it throws, nothing is written.
  change(reg);
  if (auto w = write_locked(file, reg); !w) return unexpected(w.error());
  return reg;
}

std::optional<fs::path> app_data_dir_from(const std::optional<std::string>& xdg_data_home,
                                          const std::optional<std::string>& home,
                                          const std::optional<std::string>& passwd_home) {
  fs::path base;
  // A relative value is ignored, as the XDG base directory rules ask: with `data` here and a home
  // of `/home/u`, the base is `/home/u/.local/share`.
  if (xdg_data_home && !xdg_data_home->empty() && (*xdg_data_home)[0] == '/') {
    base = *xdg_data_home;
  } else if (home && !home->empty()) {
    base = fs::path(*home) / ".local/share";
  } else if (passwd_home && !passwd_home->empty()) {
    base = fs::path(*passwd_home) / ".local/share";
  } else {
    return std::nullopt;
  }
  return base / app_identifier();
}

std::optional<fs::path> current_app_data_dir() {
  auto xdg = sys::env("XDG_DATA_HOME");
  auto home = sys::env("HOME");
  std::optional<std::string> passwd;
  // The password database is asked only when HOME is unset or empty, the one case in which
  // `app_data_dir_from` would use its answer.
  if (!home || home->empty()) passwd = sys::home_of_current_user();
  return app_data_dir_from(xdg, home, passwd);
}

// The environment describes the user running this process, not `user`, so neither XDG_DATA_HOME
// nor HOME is consulted.
std::optional<fs::path> app_data_dir_of_user(const std::string& user) {
  auto home = sys::home_of_user(user);
  if (!home) return std::nullopt;
  return fs::path(*home) / ".local/share" / app_identifier();
}

OfficeSearch read_app_register_at(const std::optional<fs::path>& office,
                                  const std::optional<fs::path>& app_dir) {
  OfficeSearch search{office, app_dir, std::nullopt};
  if (office || !app_dir) return search;
  // The server never changes the desktop application's register: no recovery, no log.
  auto read = read_register_file(*app_dir / kRegisterFile);
  // The first test rules out a read error, the second a missing file; both leave `office_register`
  // empty and look alike to the caller.
  if (read && *read) search.office_register = std::move(**read);
  return search;
}

OfficeSearch locate_app_register(const std::optional<fs::path>& office) {
  return read_app_register_at(office, current_app_data_dir());
}

}  // namespace vardel
