// `backup_all_folders`: every case file with its media, and the index, written as Markdown or
// JSON into a folder named after the office inside the directory the person chose.
//
// Runs as its own task and takes no lock of the desktop program; the backup's file work goes to
// the blocking pool inside the backup run. Devices may go on editing meanwhile.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands.hpp"
#include "app/server_state.hpp"
#include "http/host.hpp"

namespace vardel::desktop {

// In this order: "The host has not started yet." when no host runs (whatever the format), then
// "unknown export format: {}" for a word other than `markdown`, `md` or `json` (exact, nothing
// trimmed), then the run: its result as JSON, or its failure text unchanged. Skipped and partial
// case files are part of a successful result.
boost::asio::awaitable<CommandOutcome> backup_all_folders(HostServices& host, std::string format, std::string target_dir);

// `state` must outlive every call.
void install_backup_command(Dispatcher& dispatcher, ServerState& state);

}  // namespace vardel::desktop
