// The per-user register of offices (`offices.json` in the desktop application's data directory)
// and the search the headless server makes in it.
//
// The register is the desktop application's: it loads it for nearly every office command,
// records each office it opens and writes it back. The server only reads it, never moves or
// writes it. The file is only ever replaced whole and atomically, so a reader sees the old or the
// new register. Within the process every write goes through one mutex, and
// `update_office_register` holds it across the whole load-change-write, so two writers never lose
// each other's change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "office/fsx.hpp"

namespace vardel {

inline constexpr std::string_view kRegisterFile = "offices.json";

// The desktop application's identifier: the name of its per-user data directory. A setting of
// the build; every user of the data directory takes it from here.
std::string_view app_identifier();

struct OfficeEntry {
  std::string id;
  std::filesystem::path path;
  std::uint64_t last_opened_at = 0;  // ms since the epoch
  bool operator==(const OfficeEntry&) const = default;
};

struct OfficeRegister {
  std::uint32_t version = 1;  // carried over from the file, never compared
  std::optional<std::string> last_opened_id;
  std::vector<OfficeEntry> offices;  // in the order first recorded
  bool operator==(const OfficeRegister&) const = default;
};

// What the server learns of the desktop application's register.
struct OfficeSearch {
  std::optional<std::filesystem::path> office;   // named on the command line
  std::optional<std::filesystem::path> app_dir;  // the data directory; none without a home
  // The register read from `app_dir`; none when an office was named, without `app_dir`, or when
  // the file is missing, unreadable or does not parse.
  std::optional<OfficeRegister> office_register;
};

// The exact bytes of `offices.json`. Fails when an office path is not valid UTF-8 (the message
// names the path, its bad bytes replaced).
Result<std::string, std::string> render_office_register(const OfficeRegister& reg);
// Parses the bytes of `offices.json`: `unexpected_eof` when they end before the value is
// complete (an empty file included), `invalid_data` for every other fault.
Result<OfficeRegister, ReadError> parse_office_register(std::string_view bytes);

// The register in a file; none when the file does not exist.
Result<std::optional<OfficeRegister>, ReadError> read_register_file(
    const std::filesystem::path& file);
// Never fails. Missing: an empty register. Not a register: logged ("{} does not parse ({});
// moved to {}"), the file renamed to `<stem>.json.bad`, an empty register. Unreadable, empty or
// cut off: logged ("Cannot read {}: {}"), the file left in place, an empty register.
OfficeRegister load_office_register(const std::filesystem::path& file);
// Updates the first entry with this id (path and time; it keeps its place) or appends one, and
// sets `lastOpenedId`. In memory only.
void record_office_opened(OfficeRegister& reg, std::string_view id,
                          const std::filesystem::path& dir);
void record_office_opened_at(OfficeRegister& reg, std::string_view id,
                             const std::filesystem::path& dir, std::uint64_t now);

// Creates the register's directory (0777 before the umask) and replaces the file atomically.
// Failure texts: "Cannot write the office register: {}", with "path contains invalid UTF-8
// characters" for a path `render_office_register` refuses. Serialised with every other register
// write in the process.
Result<void, std::string> write_office_register_file(const std::filesystem::path& file,
                                                     const OfficeRegister& reg);
// Loads the register (with recovery), applies `change` and writes it back, all under the
// process's register lock. Returns the register written.
Result<OfficeRegister, std::string> update_office_register(
    const std::filesystem::path& file, const std::function<void(OfficeRegister&)>& change);

// The data directory from the environment's values: `xdg_data_home` when it is absolute, else
// `home` (or, when that is unset or empty, `passwd_home`) joined with ".local/share"; then the
// application identifier. None without a home.
std::optional<std::filesystem::path> app_data_dir_from(
    const std::optional<std::string>& xdg_data_home, const std::optional<std::string>& home,
    const std::optional<std::string>& passwd_home);
// The current user's data directory (XDG_DATA_HOME, HOME, the password database).
std::optional<std::filesystem::path> current_app_data_dir();
// A named user's data directory from the password database (for a server started under sudo).
std::optional<std::filesystem::path> app_data_dir_of_user(const std::string& user);

// Never fails; reads without recovery and only when no office was named.
OfficeSearch read_app_register_at(const std::optional<std::filesystem::path>& office,
                                  const std::optional<std::filesystem::path>& app_dir);
OfficeSearch locate_app_register(const std::optional<std::filesystem::path>& office);

}  // namespace vardel
