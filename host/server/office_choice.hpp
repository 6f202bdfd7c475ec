// Which office directory the server and its office sub-commands use, what state it is in, and
// whether the backup directory may be used beside it. Every refusal is a ServerError with
// status 78. Blocking file-system queries; no locks, no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "backup/run.hpp"
#include "common/result.hpp"
#include "office/vardel_data_dir.hpp"
#include "server/server.hpp"

namespace vardel::server {

enum class OfficeDirKind {
  office,       // holds an office.json that is a regular file
  adoptable,    // no office.json, but a folders.json that is a regular file
  empty,        // missing, or a directory with no entries at all
  holds_files,  // anything else, a path that is no directory included
};

// Fails only with the error of a status query or listing other than "does not exist".
Result<OfficeDirKind> classify_office_dir(const std::filesystem::path& dir);

enum class ChoiceReason { named_by_option, last_opened, app_data_dir };
// "named by --office", "the office the Vardel app opened last", "the Vardel app's own data
// directory".
std::string_view reason_text(ChoiceReason reason);

struct OfficeChoice {
  std::filesystem::path dir;  // as the option, the register or the data directory gave it
  ChoiceReason reason;
  bool operator==(const OfficeChoice&) const = default;
};

// --office, else the register's last office (which must be a directory), else the data
// directory.
ServerResult<OfficeChoice> choose_default_office(const OfficeSearch& search);

// The register of the person who ran the command: under sudo (effective user 0 and SUDO_USER
// naming another user) that user's, else the current user's. Never fails.
OfficeSearch locate_desktop_register(const std::optional<std::filesystem::path>& office);
OfficeSearch locate_desktop_register_as(const std::optional<std::filesystem::path>& office,
                                        uid_t euid, const char* sudo_user);

// --office, else the service's office directory when it is a directory, else the default
// choice over the desktop register.
ServerResult<std::filesystem::path> resolve_command_office(
    const std::optional<std::filesystem::path>& office,
    const std::filesystem::path& service_dir = std::filesystem::path(kServiceOfficeDir));

// The plan the schedule runs is the backup library's own.
using vardel::BackupPlan;

// None without --backup-dir. Refuses a backup directory that is the office or inside it (after
// resolving links), and creates it with its missing parents.
ServerResult<std::optional<BackupPlan>> check_backup_dir(const ServeArgs& args,
                                                         const std::filesystem::path& office);

// True when `inner` is `outer` or lies below it, comparing whole components of the
// normalised paths.
bool is_same_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace vardel::server
