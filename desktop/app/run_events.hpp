// What the window shell reports to the program: an exit request, and a later launch of the
// program in the same desktop session.
//
// Both are called on the main thread and return at once; the exit's waiting happens in a task on
// the runtime. Our shell never restarts the program, but an exit request carrying the restart
// code is still not held back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "app/server_state.hpp"

namespace vardel::desktop {

// The code with which a shell asks to restart the application.
inline constexpr int kRestartCode = 2147483647;

// The shell's clean-up before the process ends, and the end with `status`. Any thread.
using EndProcess = std::function<void(int status)>;

// The exit task: closes the host (within the settings' close limit; its result is not looked
// at) and drops the open office, which frees `office.lock`; both within the exit budget, after
// which whatever is left is abandoned. Then `end(0)`, whatever the request's code was.
boost::asio::awaitable<void> close_office_and_exit(ServerState& state, EndProcess end);

// An exit request: starts the exit task on `runtime` and answers whether the shell must hold the
// exit back (every code but the restart code, no code included).
bool on_run_event(ServerState& state, const boost::asio::any_io_executor& runtime, std::optional<int> code,
                  EndProcess end);

// A later launch: brings the window forward and, when the arguments name an office (as
// `office_from_args` reads them), sends "vardel://office-requested" with the path as written.
// Opens nothing itself: the page asks the person first.
void on_second_instance(AppHandle& app, const std::vector<std::string>& args);

}  // namespace vardel::desktop
