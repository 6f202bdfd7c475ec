// The host: its shared state, its start for an open office and its stop.
//
// One `HostServices` exists per process (the desktop makes it once; the server once per serve
// run). `start_host` fills it: it prepares the office directory and a default `folders.json`,
// binds both listeners on 0.0.0.0 before either server starts, starts the sync server and the
// HTTP server as tracked tasks, gives the mDNS slot its turn and publishes the `HostFacts`.
// `close_host` empties it again within a deadline, persisting every open room.
//
// Locks: `http` and `sync->ws` are asynchronous mutexes held across the waits of a start; `ws`
// is taken before `binding`. `published` is a latest-value channel whose own lock is held only
// to swap or copy the value. Starts and closes of one `HostServices` are not meant to overlap
// (callers serialise them).
//
// Log targets: "vardel_host::host", "vardel_host::websocket" (the sync server's start line),
// "vardel_host::http_server".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "http/http_limits.hpp"
#include "mdns/mdns.hpp"
#include "office/office.hpp"
#include "rooms/room.hpp"
#include "runtime/lock.hpp"
#include "runtime/loops.hpp"
#include "runtime/watch.hpp"

namespace vardel {

// What a running host is. A copy shares the same `LiveManifest`, so a rename seen through one
// copy is seen through all.
struct HostFacts {
  std::filesystem::path web_root;
  std::filesystem::path office_dir;
  std::string office_id;
  LiveManifest manifest;
  std::uint16_t http_port = 0;  // as bound
  std::uint16_t ws_port = 0;    // as bound
};

using PublishedFacts = runtime::WatchSender<std::optional<HostFacts>>;

// Directories whose removal waits for their room to leave memory (see `delete_folder`).
class DeferredRemovals;

struct HostServices {
  boost::asio::any_io_executor executor;  // the runtime the servers run on
  std::shared_ptr<SyncServerState> sync;
  std::shared_ptr<PublishedFacts> published;
  std::shared_ptr<runtime::Mutex<std::optional<ServerTasks>>> http;
  std::shared_ptr<MdnsSlot> mdns;  // null when mDNS is off
  std::shared_ptr<DeferredRemovals> removals;
  HttpLimits http_limits;  // for the HTTP servers started from now on
  // The event loops the sync connections run on, each on the loop of its room; none: on
  // `executor`. They outlive the services.
  runtime::EventLoops* sync_loops = nullptr;
};

// The servers' tasks, the rooms' timers and the blocking hand-offs run on `executor`.
HostServices new_host_services_without_mdns(boost::asio::any_io_executor executor);
HostServices new_host_services(boost::asio::any_io_executor executor, bool auto_addresses);

// Swaps the published value, wakes every waiting reader and gives the previous value.
std::optional<HostFacts> publish_host_facts(const HostServices& services,
                                            std::optional<HostFacts> facts);
// A copy of the published facts, or none. Never waits.
std::optional<HostFacts> running_host_facts(const HostServices& services);

// Every CR and every LF replaced by one space (CR LF becomes two spaces).
std::string to_single_line(std::string_view text);

enum class ListenerKind { sync, http };

struct HostStartError {
  struct Prepare {
    std::filesystem::path path;
    IoError error;
  };
  struct PortInUse {
    ListenerKind listener;
    std::uint16_t port;
    IoError error;
  };
  struct BoardServer {
    std::string error;
  };
  struct Host {
    std::string error;
  };
  std::variant<Prepare, PortInUse, BoardServer, Host> v;
};

// "Cannot prepare {}: {}", "Port {} is in use ({}).", "Cannot start the board server: {}",
// "Cannot start the host: {}".
std::string format_host_start_error(const HostStartError& error);

// Binds a listener on 0.0.0.0 at `port`. On failure: `PortInUse` when strict; otherwise any free
// port, and when even that fails `BoardServer` (sync) or `Host` (http) with the second error.
Result<boost::asio::ip::tcp::acceptor, HostStartError> bind_listener(
    const boost::asio::any_io_executor& executor, std::uint16_t port, ListenerKind kind,
    bool strict);

// Starts the host for the open office (its id, directory and live manifest are read). Must run
// on the services' runtime.
boost::asio::awaitable<Result<HostFacts, HostStartError>> start_host(
    std::filesystem::path web_root, HostServices& services, const OpenOffice& office,
    std::uint16_t http_port, std::uint16_t ws_port, bool strict);

inline constexpr std::string_view CLOSE_TOO_SLOW =
    "The office did not close in time. It is still open; try again.";

// Withdraws mDNS (outside the deadline), then within `deadline`: stops the HTTP server, then the
// sync server with every room persisted, and publishes none. When the deadline passes first the
// facts stay published and the text above is returned; the stop tokens stay cancelled, so the
// servers still wind down, and a later call finishes what is left.
boost::asio::awaitable<Result<void, std::string>> close_host(std::chrono::milliseconds deadline,
                                                             HostServices& services);

}  // namespace vardel
