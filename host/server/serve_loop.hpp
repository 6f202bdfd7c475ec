// The serve loop: one coroutine that opens the office, starts the host, reports readiness and
// serves until it is stopped. Runs on a strand of the server's runtime.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/loops.hpp"
#include "server/serve.hpp"

namespace vardel::server {

// `runtime` is the multi-threaded runtime's executor; the loop itself runs on a strand of it.
// `loops` (which outlive the loop) serve the sync connections.
boost::asio::awaitable<ServerResult<bool>> serve_office(ServeArgs args, ServeTimings timings,
                                                        boost::asio::any_io_executor runtime,
                                                        runtime::EventLoops* loops);

// The front end's files: --web-root when it names a directory, else the first of the copies
// installed beside `exe` (share/vardel-server/web, Resources/vardel-web, lib/Vardel/vardel-web).
ServerResult<std::filesystem::path> find_server_web_root(
    const std::optional<std::filesystem::path>& web_root,
    const std::optional<std::filesystem::path>& exe);

// The program file as it was: path, device, inode, modification time and size.
struct ProgramFileSnapshot {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t size = 0;
  bool operator==(const ProgramFileSnapshot&) const = default;
};
std::optional<ProgramFileSnapshot> snapshot_program_file(const std::filesystem::path& path);
std::optional<std::filesystem::path> current_executable();

}  // namespace vardel::server
