// The media commands: a case file's stored file copied out to a place the person chose, and a
// file of the machine brought into a case file's media or the index's.
//
// Each reads the running host's facts once when it starts (a switch of office during a copy does
// not stop it) and does its file work on the blocking pool. None takes a lock of the desktop
// program; several may run at once. Failures are the sentences the page shows.
//
// Log target: "vardel_host::media" ("import_media request scope={} file_path={}" at info level,
// "import_media failed src={} err={}" at error level).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands.hpp"
#include "app/server_state.hpp"
#include "http/host.hpp"

namespace vardel::desktop {

inline constexpr std::string_view kNotBoardFile = "Not a board's file.";
inline constexpr std::string_view kFileGone = "The host no longer has this file.";
inline constexpr std::string_view kNoSuchCaseFile = "No case file has that id.";

// Copies the stored file of the board media address `media_path` (query and fragment ignored;
// the uploaded file, never its rendition) to `destination`, an absolute path (see copy_out.hpp).
// Null, or "The host has not started yet.", "Not a board's file.", "The host no longer has this
// file." or "Cannot write {}: {}".
boost::asio::awaitable<CommandOutcome> save_media_copy(const HostServices& host, std::string media_path,
                                                       std::string destination);

// Stores a copy of the file at `file_path` (absolute, a regular file) among the case file's media
// (`folder_id`: 1 to 64 of [0-9a-z], checked first, its media directory made when missing) or the
// index's. The `StoredMedia` record, or "No case file has that id.", "The host has not started
// yet.", "Cannot read the file: {}", "Cannot write the copy: {}" or "The host's disk is nearly
// full.".
boost::asio::awaitable<CommandOutcome> import_media(const HostServices& host, std::string folder_id,
                                                    std::string file_path);
boost::asio::awaitable<CommandOutcome> import_index_media(const HostServices& host, std::string file_path);

// `state` must outlive every call.
void install_media_commands(Dispatcher& dispatcher, ServerState& state);

}  // namespace vardel::desktop
