/*
 * Starts and stops the office host: two TCP listeners, the sync and HTTP servers behind them, the
 * optional mDNS announcement and the published facts that tell the rest of the program what is
 * running. The functions share one HostServices, whose optional entries double as the record of
 * what is running: a start refuses to fill an occupied entry, and a close empties it. A start goes
 * through directories, both binds, sync server, HTTP server, mDNS and facts, and later steps use
 * the ports bound by earlier ones. A close withdraws mDNS first and the facts last.
 */
#include "http/host.hpp"

#include <fcntl.h>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "http/api.hpp"
#include "http/http_server.hpp"
#include "office/folder.hpp"
#include "office/fsx.hpp"
#include "rooms/room_kind.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "sync/websocket.hpp"
#include "sys/sys.hpp"

namespace vardel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kHostTarget = "vardel_host::host";

// Keeps the errno only for errors of the system category. Other categories have numbers of their
// own that would be misread as errno values, so only their message is carried over.
IoError io_error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError::other(ec.message());
}

// Taking the alternative by value lets callers write just {path, error}.
HostStartError start_error(HostStartError::Prepare p) { return HostStartError{std::move(p)}; }

// Each step runs only while ec is clear, so the first failure is the one reported, and the
// acceptor closes itself on that path. On success the socket is already listening, so the system
// queues connections before any server accepts them.
Result<tcp::acceptor, IoError> try_bind(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), port);
  a.open(ep.protocol(), ec);
  // Must come before bind to have an effect; it lets a restarted host take its port again while
  // old connections are still in TIME_WAIT.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(io_error_of(ec));
  return a;
}

// Steps 1 and 2 of a start: the office's directories and, when there is none, the default list
// of case files. Blocking.
Result<void, IoError> prepare_office(const std::filesystem::path& office) {
  const std::filesystem::path dirs[] = {
      office,
      office / "boards",
      board_store_dir(office, kDefaultFolderId),
      board_media_dir(office, kDefaultFolderId),
      index_store_dir(office),
      index_media_kind_dir(office, MediaKind::images),
  };
  for (const auto& d : dirs) {
    // Stops at the first failure and leaves the directories made so far.
    if (auto r = sys::create_dir_all(d, 0777); !r) return tl::unexpected(r.error());
  }
  if (auto r = ensure_folders_file(office); !r) return tl::unexpected(r.error());
  return {};
}

}  // namespace

// ---- state ----

HostServices new_host_services_without_mdns(asio::any_io_executor executor) {
  // mdns stays null here, and both start_host and close_host take that to mean there is nothing to
  // announce or withdraw.
  HostServices s;
  s.executor = executor;
  s.sync = std::make_shared<SyncServerState>(executor);
  s.published = std::make_shared<PublishedFacts>(std::nullopt);
  s.http = std::make_shared<runtime::Mutex<std::optional<ServerTasks>>>(std::nullopt);
  s.removals = std::make_shared<DeferredRemovals>(executor);
  return s;
}

HostServices new_host_services(asio::any_io_executor executor, bool auto_addresses) {
  HostServices s = new_host_services_without_mdns(std::move(executor));
  s.mdns = std::make_shared<MdnsSlot>(auto_addresses);
  return s;
}

std::optional<HostFacts> publish_host_facts(const HostServices& services,
                                            std::optional<HostFacts> facts) {
  std::optional<HostFacts> previous;
  // The old value is moved out before the new one goes in, both inside one modify call, so no
  // other publisher can slip between reading and replacing.
  services.published->modify([&](std::optional<HostFacts>& v) {
    previous = std::move(v);
    v = std::move(facts);
  });
  return previous;
}

std::optional<HostFacts> running_host_facts(const HostServices& services) {
  return services.published->borrow();
}

std::string to_single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The visitor has one overload for each alternative of the variant, so an alternative added later
// does not compile until its text is written here.
std::string format_host_start_error(const HostStartError& error) {
  struct Visit {
    std::string operator()(const HostStartError::Prepare& e) const {
      return fmt::format("Cannot prepare {}: {}", e.path.string(), e.error.text());
    }
    std::string operator()(const HostStartError::PortInUse& e) const {
      return fmt::format("Port {} is in use ({}).", e.port, e.error.text());
    }
    std::string operator()(const HostStartError::BoardServer& e) const {
      return fmt::format("Cannot start the board server: {}", e.error);
    }
    std::string operator()(const HostStartError::Host& e) const {
      return fmt::format("Cannot start the host: {}", e.error);
    }
  };
  return std::visit(Visit{}, error.v);
}

Result<tcp::acceptor, HostStartError> bind_listener(const asio::any_io_executor& executor,
                                                    std::uint16_t port, ListenerKind kind,
                                                    bool strict) {
  auto first = try_bind(executor, port);
  if (first) return std::move(*first);
  if (strict)
    return tl::unexpected(HostStartError{HostStartError::PortInUse{kind, port, first.error()}});
  // Port 0 asks the system for a free port. If 8080 is taken, a non-strict caller may get 49731
  // instead, so the real port has to be read from the acceptor.
  auto any = try_bind(executor, 0);
  if (any) return std::move(*any);
  if (kind == ListenerKind::sync) {
    return tl::unexpected(HostStartError{HostStartError::BoardServer{any.error().text()}});
  }
  return tl::unexpected(HostStartError{HostStartError::Host{any.error().text()}});
}

// ---- start ----

asio::awaitable<Result<HostFacts, HostStartError>> start_host(std::filesystem::path web_root,
                                                              HostServices& services,
                                                              const OpenOffice& office,
                                                              std::uint16_t http_port,
                                                              std::uint16_t ws_port, bool strict) {
  // The jobs below run on another thread and take their own copy of the path. office and services
  // remain references across every suspension, so the caller must keep both alive until the
  // coroutine ends.
  const std::filesystem::path office_dir = office.dir;
  {
    auto job = [office_dir] { return prepare_office(office_dir); };
    auto prepared = co_await runtime::spawn_blocking(std::move(job));
    // Two results are nested: the outer one says whether the blocking job ran at all, the inner
    // one is what prepare_office returned.
    if (!prepared) {
      co_return tl::unexpected(start_error({office_dir, IoError::other(prepared.error().text())}));
    }
    if (!*prepared) co_return tl::unexpected(start_error({office_dir, prepared->error()}));
  }
  auto sync_listener = bind_listener(services.executor, ws_port, ListenerKind::sync, strict);
  if (!sync_listener) co_return tl::unexpected(std::move(sync_listener.error()));
  auto http_listener = bind_listener(services.executor, http_port, ListenerKind::http, strict);
  if (!http_listener) co_return tl::unexpected(std::move(http_listener.error()));

  // The sync server.
  std::uint16_t bound_ws = 0;
  {
    // Held until the server is stored, so that checking for a running server and filling the entry
    // are one step.
    auto ws = co_await services.sync->ws.lock();
    if (ws->has_value()) {
      co_return tl::unexpected(
          HostStartError{HostStartError::BoardServer{"Server is already running"}});
    }
    auto job = [office_dir] { return sys::create_dir_all(office_dir, 0777); };
    auto made = co_await runtime::spawn_blocking(std::move(job));
    if (!made) {
      co_return tl::unexpected(HostStartError{HostStartError::BoardServer{made.error().text()}});
    }
    if (!*made) {
      co_return tl::unexpected(HostStartError{HostStartError::BoardServer{made->error().text()}});
    }
    boost::system::error_code ec;
    // Read before the listener is moved into the server below; the port can differ from ws_port
    // after a fallback.
    auto ep = sync_listener->local_endpoint(ec);
    if (ec)
      co_return tl::unexpected(HostStartError{HostStartError::BoardServer{io_error_of(ec).text()}});
    bound_ws = ep.port();
    auto binding = std::make_shared<const OfficeBinding>(OfficeBinding{office.id, office_dir});
    {
      // The same binding object goes into the shared state and to the room access below, and it is
      // in place before the server is spawned.
      auto b = co_await services.sync->binding.write();
      *b = binding;
    }
    log::info("vardel_host::websocket", "Yjs WS server listening on ws://0.0.0.0:{}", bound_ws);
    *ws = spawn_sync_server(std::move(*sync_listener), room_table_access(*services.sync, binding),
                            SyncTiming{}, services.sync_loops);
  }

  // The HTTP server.
  std::optional<HostFacts> facts;
  // Failures are noted here and handled after the block, so the http lock is released before the
  // wait for the rooms to close.
  std::optional<std::string> http_failure;
  {
    auto http = co_await services.http->lock();
    if (http->has_value()) {
      http_failure = "HTTP server is already running";
    } else {
      boost::system::error_code ec;
      auto ep = http_listener->local_endpoint(ec);
      if (ec) {
        http_failure = io_error_of(ec).text();
      } else {
        // Built before the router, which takes the facts, and with the ports as bound rather than
        // as requested.
        facts = HostFacts{web_root, office_dir, office.id, office.manifest, ep.port(), bound_ws};
        auto router = build_router(*facts, services.sync, services.removals, services.http_limits);
        log::info(HTTP_LOG_TARGET, "HTTP server listening on http://0.0.0.0:{} (web root: {})",
                  facts->http_port, web_root.string());
        ServerTasks tasks;
        // The 0 leaves the thread count to serve_http, which takes the usable cores held between 1
        // and 8: 16 cores give 8 threads.
        tasks.tracker.spawn(services.executor,
                            serve_http(std::move(*http_listener), router, tasks.stop, 0,
                                       services.http_limits));
        *http = std::move(tasks);
      }
    }
  }
  // The sync server is already up by now. Left running, its entry in ws would make the next start
  // fail with "Server is already running".
  if (http_failure) {
    co_await close_all_rooms(*services.sync);
    co_return tl::unexpected(HostStartError{HostStartError::Host{*http_failure}});
  }

  if (services.mdns) {
    // A failed announcement is only logged, since both servers already run and can be reached by
    // address.
    if (auto r = start_mdns(*services.mdns, facts->http_port, facts->ws_port); !r) {
      log::warn(kHostTarget, "mDNS responder not started: {}", r.error());
    }
  }
  // Comes last, so readers see facts only after both servers were started. It publishes a copy,
  // because the original is moved to the caller next.
  publish_host_facts(services, facts);
  co_return std::move(*facts);
}

// ---- close ----

asio::awaitable<Result<void, std::string>> close_host(std::chrono::milliseconds deadline,
                                                      HostServices& services) {
  using namespace asio::experimental::awaitable_operators;
  // Goes first, so that the host is no longer announced while its servers wind down.
  if (services.mdns) stop_mdns(*services.mdns);

  // The steps run as a task of their own: when the deadline passes the caller stops waiting,
  // but the servers and the persisting of rooms go on to their end.
  auto done = std::make_shared<runtime::WatchSender<bool>>(false);
  // The services come in by value because this task may outlive the caller; the copy shares the
  // same state through its pointers. They are parameters and not captures, since a coroutine's
  // frame keeps its parameters but not the lambda's captures.
  auto steps = [](HostServices s,
                  std::shared_ptr<runtime::WatchSender<bool>> d) -> asio::awaitable<void> {
    std::optional<ServerTasks> http;
    {
      auto guard = co_await s.http->lock();
      // Takes the tasks out under the lock and stops them after releasing it. A moved-from
      // optional still counts as filled, hence the reset; a second close then finds none and goes
      // on to the rooms.
      http = std::move(*guard);
      guard->reset();
    }
    if (http) co_await stop_server_tasks(std::move(*http));
    co_await close_all_rooms(*s.sync);
    // Runs after the rooms are closed, because a deferred removal waits for its room to leave
    // memory.
    auto sweep = [removals = s.removals] { return removals->sweep(); };
    co_await runtime::spawn_blocking(std::move(sweep));
    d->send(true);
  };
  runtime::spawn(services.executor, steps(services, done));

  auto finished = done->subscribe();
  auto wait_done = [](runtime::WatchReceiver<bool> rx) -> asio::awaitable<void> {
    // Looks at the value before waiting, so a close that finished before this point is not missed.
    while (!rx.borrow()) {
      if (!co_await rx.changed()) co_return;
    }
  };
  bool in_time;
  const auto now = std::chrono::steady_clock::now();
  if (deadline >= std::chrono::steady_clock::time_point::max() - now) {
    co_await wait_done(finished);
    in_time = true;
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The first of the two to finish ends the wait and cancels the other. Index 0 is wait_done;
    // cancelling it stops only the waiting, not the steps.
    auto r = co_await (wait_done(finished) || timer.async_wait(asio::use_awaitable));
    in_time = r.index() == 0;
  }
  if (!in_time) co_return tl::unexpected(std::string(CLOSE_TOO_SLOW));
  publish_host_facts(services, std::nullopt);
  co_return Result<void, std::string>{};
}

}  // namespace vardel
