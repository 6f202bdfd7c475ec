// The office commands' bodies, wired into the dispatcher: status, list, session, open, switch,
// and the edits and creation of their own files.
#pragma once

#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/server_state.hpp"

namespace vardel::desktop {

// `state` and `app` must outlive every call.
void install_office_commands(Dispatcher& dispatcher, ServerState& state, AppHandle& app);

// The bodies, for tests.
boost::asio::awaitable<CommandOutcome> office_status(ServerState& state);
boost::asio::awaitable<CommandOutcome> list_offices(ServerState& state);
boost::asio::awaitable<CommandOutcome> get_host_session(ServerState& state);

}  // namespace vardel::desktop
