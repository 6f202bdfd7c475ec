// Opening, switching and closing the office served from the window.
//
// Every switch holds `runtime_lock` throughout, so switches run one after another. All of these
// run as tasks on the runtime; failures are the sentences the page shows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/server_state.hpp"
#include "common/result.hpp"
#include "office/vardel_data_dir.hpp"

namespace vardel::desktop {

// A switch that failed: the office is held by another process (with its record when readable),
// or a sentence ready to show.
struct SwitchError {
  bool held = false;
  std::optional<LockHolder> holder;
  std::string message;
};
std::string describe_open_error(const SwitchError& error);

using SwitchResult = Result<nlohmann::ordered_json, SwitchError>;

// Opens the office in `path` (made an office named `name` when given and it is not one), closes
// the previous host, starts the new one (reopening the previous office when that fails), records
// the office in the register, retitles the window and sends "vardel://office-opened".
boost::asio::awaitable<SwitchResult> switch_to_office(ServerState& state, AppHandle& app, std::filesystem::path path,
                                                      std::optional<std::string> name);
// The same, for a caller that already holds `runtime_lock` (so its own checks and the switch are
// one step for every other opener).
boost::asio::awaitable<SwitchResult> switch_to_office_locked(ServerState& state, AppHandle& app,
                                                             std::filesystem::path path,
                                                             std::optional<std::string> name);

// The directories a new office must stay clear of: every register entry's path in order, then
// the data directory unless an entry already names it.
std::vector<std::filesystem::path> known_office_dirs(const OfficeRegister& reg, const std::filesystem::path& data_dir);
// "That location overlaps the office at {dir}. An office cannot hold another one."
std::string overlap_message(const std::filesystem::path& dir);

// The commands `open_office_at` and `switch_office`.
boost::asio::awaitable<SwitchResult> open_office_at(ServerState& state, AppHandle& app, std::filesystem::path path);
boost::asio::awaitable<SwitchResult> switch_office(ServerState& state, AppHandle& app, std::string id);

// The start task: the command line's office, then the register's, then the data directory.
boost::asio::awaitable<void> start_office_runtime(ServerState& state, AppHandle& app,
                                                  std::optional<std::string> office_path);

// The exit task's work: the host closed (within the settings' limit) and the office dropped, all
// within the exit budget. Never fails.
boost::asio::awaitable<void> close_office(ServerState& state);

// A path as the page and the log show it: invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& p);

// "Vardel" with fewer than two offices in the register, else "Vardel: {name}".
std::string main_window_title(std::string_view office_name, std::size_t register_size);

}  // namespace vardel::desktop
