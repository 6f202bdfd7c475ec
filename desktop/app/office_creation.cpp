/*
 * Works out where a new office would go, reports what stands in its way, and makes it. Both
 * commands derive the directory through `office_location` and compare it with the known offices.
 * Inspecting hands all findings to the page, while creating refuses at the first one, then writes
 * the manifest and switches the window to the new office. The file checks and writes run on the
 * blocking pool.
 */
#include "app/office_creation.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/office_runtime.hpp"
#include "office/fsx.hpp"
#include "office/office.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime/runtime.hpp"
#include "sys/sys.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;

// Follows links, so a link to a directory counts as that directory; a dangling link counts as
// absent.
bool stat_follow(const std::filesystem::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// Only the presence of a regular manifest file is tested. Its content is not read, so a directory
// with a damaged manifest still counts as an office.
bool is_office_dir(const std::filesystem::path& dir) {
  struct stat st {};
  return stat_follow(dir / kOfficeManifestFile, st) && S_ISREG(st.st_mode);
}

bool holds_entries(const std::filesystem::path& dir) {
  struct stat st {};
  return stat_follow(dir, st) && S_ISDIR(st.st_mode) && dir_has_entries(dir);
}

// The findings do not exclude each other, so one location can show several at once.
// `make_office_at` checks again for itself, because the disk may change between the report and the
// creation.
json location_report(const std::filesystem::path& location, const std::vector<std::filesystem::path>& known) {
  struct stat st {};
  json r = json::object();
  r["path"] = display(location);
  r["exists"] = stat_follow(location, st);
  r["isOffice"] = is_office_dir(location);
  r["notEmpty"] = holds_entries(location);
  auto nested = find_overlap(location, known);
  r["nestedIn"] = nested ? json(display(*nested)) : json(nullptr);
  auto sync = detect_cloud_sync(location);
  r["syncWarning"] = sync ? json(*sync) : json(nullptr);
  return r;
}

// Steps up to the written manifest; the switch comes after.
Result<void, std::string> make_office_at(const std::filesystem::path& target, const std::string& name,
                                         const std::filesystem::path& register_file,
                                         const std::filesystem::path& data_dir) {
  const auto known = known_office_dirs(load_office_register(register_file), data_dir);
  if (auto overlap = find_overlap(target, known)) return tl::unexpected(overlap_message(*overlap));
  // Asked before the test for entries: an office directory holds at least its manifest and would
  // otherwise get the vaguer sentence below.
  if (is_office_dir(target)) return tl::unexpected(fmt::format("{} is already an office.", display(target)));
  // An existing but empty directory passes and is used as it stands.
  if (holds_entries(target)) {
    return tl::unexpected(fmt::format("{} already holds files. Pick a name nothing else uses.", display(target)));
  }
  if (auto made = sys::create_dir_all(target, 0777); !made) {
    return tl::unexpected(fmt::format("Cannot create {}: {}", display(target), made.error().text()));
  }
  // Comes last because the manifest is what makes the directory an office for `is_office_dir`.
  if (auto written = write_office_manifest(target, new_office_manifest(name)); !written) {
    return tl::unexpected(fmt::format("Cannot write {}/office.json: {}", display(target), written.error().text()));
  }
  return {};
}

}  // namespace

// The directory name is made from the cleaned name and may be changed further to suit the file
// system, so it can differ from the name the manifest gets.
OfficeLocation office_location(const std::filesystem::path& parent_dir, std::string_view name) {
  OfficeLocation loc;
  loc.name = clean_office_name(name);
  loc.dir = parent_dir / safe_file_name(loc.name, "Office");
  return loc;
}

boost::asio::awaitable<CommandOutcome> inspect_office_location(ServerState& state, std::string parent_dir,
                                                               std::string name) {
  const OfficeLocation loc = office_location(parent_dir, name);
  const AppPaths* paths = state.paths();
  if (!paths) co_return tl::unexpected(std::string(kHostNotStarted));
  auto job = [dir = loc.dir, file = paths->register_file, data_dir = paths->data_dir] {
    return location_report(dir, known_office_dirs(load_office_register(file), data_dir));
  };
  auto ran = co_await runtime::spawn_blocking(job);
  if (!ran) co_return tl::unexpected(ran.error().text());
  co_return std::move(*ran);
}

boost::asio::awaitable<CommandOutcome> create_office(ServerState& state, AppHandle& app, std::string parent_dir,
                                                     std::string name) {
  const OfficeLocation loc = office_location(parent_dir, name);
  const std::filesystem::path target = normalize_path(loc.dir);
  const AppPaths* paths = state.paths();
  if (!paths) co_return tl::unexpected(std::string(kHostNotStarted));
  // Held until the coroutine ends, which is why the `_locked` form of the switch is called below:
  // `switch_to_office` would ask for this same lock again.
  auto hold = co_await state.runtime_lock.lock();
  auto job = [target, office_name = loc.name, file = paths->register_file, data_dir = paths->data_dir] {
    return make_office_at(target, office_name, file, data_dir);
  };
  auto made = co_await runtime::spawn_blocking(job);
  // Two layers can fail: the outer result belongs to the blocking pool, the inner one carries the
  // sentence from `make_office_at`.
  if (!made) co_return tl::unexpected(made.error().text());
  if (!*made) co_return tl::unexpected(made->error());
  std::filesystem::path dir = target;
  // No name is passed on, as the manifest just written already holds it.
  std::optional<std::string> no_name;
  auto opened = co_await switch_to_office_locked(state, app, std::move(dir), std::move(no_name));
  if (!opened) co_return tl::unexpected(describe_open_error(opened.error()));
  co_return std::move(*opened);
}

}  // namespace vardel::desktop
