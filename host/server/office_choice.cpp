/*
 * Decides which office directory a command works on and what may be done with it. The choice runs
 * from an explicit option through the service's directory and the desktop register to the app's
 * data directory, and a remembered office that has gone missing stops the search instead of
 * falling through. classify_office_dir sorts a directory by the marker files in it, and
 * check_backup_dir uses is_same_or_inside to keep backups out of the office. Results depend on the
 * file system at the moment of the call, so a caller that acts on them later must allow for
 * change.
 */
#include "server/office_choice.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/json.hpp"
#include "office/fsx.hpp"

namespace vardel::server {
namespace {

bool is_regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<OfficeDirKind> classify_office_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // stat follows links, so a link whose target is missing also counts as empty. Other failures,
    // such as a denied search permission, are returned and not taken for an empty place.
    if (errno == ENOENT) return OfficeDirKind::empty;
    return last_os_error();
  }
  if (!S_ISDIR(st.st_mode)) return OfficeDirKind::holds_files;
  if (is_regular_file_at(dir / "office.json")) return OfficeDirKind::office;
  if (is_regular_file_at(dir / "folders.json")) return OfficeDirKind::adoptable;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return last_os_error();
  bool any = false;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    any = true;
    break;
  }
  // An entry that cannot be read still means the directory is not empty.
  if (!any && errno != 0) any = true;
  ::closedir(d);
  return any ? OfficeDirKind::holds_files : OfficeDirKind::empty;
}

std::string_view reason_text(ChoiceReason reason) {
  switch (reason) {
    case ChoiceReason::named_by_option:
      return "named by --office";
    case ChoiceReason::last_opened:
      return "the office the Vardel app opened last";
    case ChoiceReason::app_data_dir:
      return "the Vardel app's own data directory";
  }
  return "";
}

ServerResult<OfficeChoice> choose_default_office(const OfficeSearch& search) {
  if (search.office) return OfficeChoice{*search.office, ChoiceReason::named_by_option};
  if (search.office_register && search.office_register->last_opened_id) {
    const auto& reg = *search.office_register;
    // An id that matches no entry leaves the loop and falls back to the data directory. A matching
    // entry whose directory is gone is refused instead, so an unplugged drive does not silently
    // lead to a different office.
    for (const auto& entry : reg.offices) {
      if (entry.id != *reg.last_opened_id) continue;
      struct stat st {};
      if (::stat(entry.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return OfficeChoice{entry.path, ChoiceReason::last_opened};
      return tl::unexpected(ServerError{
          fmt::format("The office the Vardel app opened last, at {}, is not there. Reconnect its "
                      "drive, or pass --office.",
                      entry.path.string()),
          78});
    }
  }
  if (!search.app_dir)
    return tl::unexpected(ServerError{
        "This account has no home directory to look for an office in. Pass --office.", 78});
  return OfficeChoice{*search.app_dir, ChoiceReason::app_data_dir};
}

OfficeSearch locate_desktop_register_as(const std::optional<std::filesystem::path>& office,
                                        uid_t euid, const char* sudo_user) {
  if (euid == 0 && sudo_user != nullptr && is_valid_utf8(sudo_user) && *sudo_user != '\0' &&
      std::string_view(sudo_user) != "root") {
    // When no data directory is found for that user, control falls through to the current user's
    // register.
    if (auto dir = app_data_dir_of_user(sudo_user)) return read_app_register_at(office, *dir);
  }
  return locate_app_register(office);
}

OfficeSearch locate_desktop_register(const std::optional<std::filesystem::path>& office) {
  return locate_desktop_register_as(office, ::geteuid(), std::getenv("SUDO_USER"));
}

ServerResult<std::filesystem::path> resolve_command_office(
    const std::optional<std::filesystem::path>& office, const std::filesystem::path& service_dir) {
  // An explicit office skips this check and comes back from choose_default_office as given,
  // without a test that it exists.
  if (!office) {
    struct stat st {};
    if (::stat(service_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return service_dir;
  }
  auto choice = choose_default_office(locate_desktop_register(office));
  if (!choice) return tl::unexpected(choice.error());
  return choice->dir;
}

bool is_same_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto a = path_components(normalize_path(inner));
  auto b = path_components(normalize_path(outer));
  // The size test keeps std::equal within `a`. Whole components matter: /srv/office-backup starts
  // with the text /srv/office, but its last component differs, so it is not inside.
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

ServerResult<std::optional<BackupPlan>> check_backup_dir(const ServeArgs& args,
                                                         const std::filesystem::path& office) {
  if (!args.backup_dir) return std::optional<BackupPlan>();
  const std::filesystem::path& dir = *args.backup_dir;
  // Tested before create_directories, so a refused path leaves no new directory in the office.
  if (is_same_or_inside(dir, office))
    return tl::unexpected(
        ServerError{fmt::format("--backup-dir {} is inside the office. Put the backups beside it.",
                                dir.string()),
                    78});
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return tl::unexpected(
        ServerError{fmt::format("Cannot create --backup-dir {}: {}.", dir.string(),
                                IoError::from_errno(ec.value()).text()),
                    78});
  return std::optional<BackupPlan>(
      BackupPlan{dir, args.backup_every, args.backup_keep, args.backup_format});
}

}  // namespace vardel::server
