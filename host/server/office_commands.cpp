/*
 * Carries out the office sub-commands by finding the directory, calling the library that does the
 * work and printing the outcome. Info and rename settle the directory through
 * resolve_command_office, while import picks its source and target separately. Text goes to
 * standard output only once the work has succeeded; a failure travels back as a ServerError with
 * its exit status. Rename also repairs file ownership when it runs as root.
 */
#include "server/office_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "office/fsx.hpp"
#include "office/office.hpp"
#include "server/office_choice.hpp"
#include "server/office_import.hpp"
#include "server/office_status.hpp"

namespace vardel::server {
namespace {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

ServerResult<void> office_info_command(const std::optional<std::filesystem::path>& office) {
  auto dir = resolve_command_office(office);
  if (!dir) return tl::unexpected(dir.error());
  auto status = gather_office_status(*dir);
  if (!status) return tl::unexpected(status.error());
  print(format_office_status(*status));
  return {};
}

ServerResult<void> office_rename_command(const std::optional<std::filesystem::path>& office,
                                         const std::string& name) {
  auto dir = resolve_command_office(office);
  if (!dir) return tl::unexpected(dir.error());
  // Must be asked before open_office, which may create the lock file; afterwards an old file and a
  // new one look alike.
  const bool had_lock_file = ::access((*dir / "office.lock").c_str(), F_OK) == 0;
  auto open = open_office(*dir, std::nullopt);
  if (!open) {
    const OfficeError& e = open.error();
    // A lock held by someone else gets a refusal built from its holder. Other lock errors and all
    // remaining open errors share the general conversion below.
    if (const auto* lock = std::get_if<OfficeError::Lock>(&e.v)) {
      if (const auto* held = std::get_if<LockError::Held>(&lock->error.v))
        return tl::unexpected(busy_office_refusal(held->holder));
    }
    return tl::unexpected(office_error_exit(sanitized_office_error(e), *dir));
  }
  const std::string cleaned = clean_office_name(name);
  // Starts from the manifest as it stands and replaces the name alone, so the other fields are
  // written back as they were read.
  OfficeManifest m = read_live_manifest(open->manifest);
  m.name = cleaned;
  if (auto w = write_office_manifest(*dir, m); !w)
    return tl::unexpected(ServerError{
        fmt::format("Cannot write {}/office.json: {}.", dir->string(), w.error().text()), 78});
  // Run as root, the new manifest (and a lock file made just now) would belong to root and
  // lock the service's own account out of its office.
  if (::geteuid() == 0) {
    (void)give_to_directory_owner(*dir, "office.json");
    if (!had_lock_file) (void)give_to_directory_owner(*dir, "office.lock");
  }
  print(fmt::format("The office at {} is now called {}.\n", dir->string(), cleaned));
  return {};
}

ServerResult<void> office_import_command(const std::optional<std::filesystem::path>& from,
                                         const std::optional<std::filesystem::path>& into,
                                         bool replace) {
  std::filesystem::path source;
  if (from) {
    source = *from;
  } else {
    // The service's directory is not tried as a source here, unlike in resolve_command_office,
    // because it is the default target of the import.
    auto choice = choose_default_office(locate_desktop_register(std::nullopt));
    if (!choice) return tl::unexpected(choice.error());
    source = choice->dir;
  }
  const std::filesystem::path target = into ? *into : std::filesystem::path(kServiceOfficeDir);
  auto report = import_office(source, target, replace, ::geteuid() == 0);
  if (!report) return tl::unexpected(report.error());
  // Describes the target, not the source, and runs after import_office has let go of its locks.
  auto status = gather_office_status(target);
  if (!status) return tl::unexpected(status.error());
  std::string out = format_office_status(*status);
  if (report->set_aside)
    out += fmt::format("The office that was there is now at {}.\n", report->set_aside->string());
  // Only the service's own directory gets the start hint. The components are compared as given,
  // without resolving links.
  if (path_components(target) == path_components(std::filesystem::path(kServiceOfficeDir)))
    out += "Start the service: sudo systemctl start vardel-server\n";
  out += fmt::format(
      "The copy at {} is still there. Do not open it in the Vardel app again, or the two will "
      "drift apart.\n",
      source.string());
  print(out);
  return {};
}

}  // namespace vardel::server
