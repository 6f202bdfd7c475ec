// Making a new office: where it would go and what stands in its way, then making it and opening
// it in the window.
//
// `create_office` holds `runtime_lock` from its checks to the end of its switch, so two creations
// of one place (or a creation beside an open) cannot both pass the checks.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/server_state.hpp"

namespace vardel::desktop {

// The directory of a new office named `name` in `parent_dir` (not normalised), and the cleaned
// name the office gets.
struct OfficeLocation {
  std::filesystem::path dir;
  std::string name;
};
OfficeLocation office_location(const std::filesystem::path& parent_dir, std::string_view name);

boost::asio::awaitable<CommandOutcome> inspect_office_location(ServerState& state, std::string parent_dir,
                                                               std::string name);
boost::asio::awaitable<CommandOutcome> create_office(ServerState& state, AppHandle& app, std::string parent_dir,
                                                     std::string name);

}  // namespace vardel::desktop
