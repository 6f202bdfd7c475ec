#include "sync/websocket.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "sync/connection_limits.hpp"
#include "sync/gate.hpp"

namespace vardel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
// --- handshake and connection ---

std::optional<std::string> room_name_from_target(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

HandshakeDecision on_handshake_request(const http::request<http::string_body>& request,
                                       std::optional<std::string>& room_name) {
  if (!check_host_and_origin(static_cast<const http::fields&>(request))) {
    return HandshakeDecision::forbid;
  }
  room_name = room_name_from_target(request.target());
  return HandshakeDecision::accept;
}

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

namespace {

constexpr std::string_view kTarget = "vardel_host::websocket";

bool is_resource_error(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}


// A request the WebSocket layer would refuse gets no answer at all: the connection just closes.
bool is_valid_upgrade(const http::request<http::string_body>& req) {
  if (!websocket::is_upgrade(req)) return false;
  const auto key = req[http::field::sec_websocket_key];
  if (key.empty() || key.size() > 64) return false;
  return req[http::field::sec_websocket_version] == "13";
}

// An upgrade request the Host and Origin rule let through, with what the peer sent after it that
// was read along with it (the start of its first frames, to be read as such).
struct UpgradeRequest {
  http::request<http::string_body> request;
  std::optional<std::string> room_name;
  std::string after;
};

// Reads the upgrade request within the handshake deadline and applies the Host and Origin rule,
// answering a refusal itself. None when the connection is to close.
asio::awaitable<std::optional<UpgradeRequest>> read_upgrade_request(
    tcp::socket& socket, std::chrono::milliseconds deadline) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(4 * 1024);
  stream.expires_after(deadline);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  std::optional<UpgradeRequest> upgrade;
  if (!ec && is_valid_upgrade(parser.get())) {
    upgrade.emplace();
    if (on_handshake_request(parser.get(), upgrade->room_name) == HandshakeDecision::forbid) {
      upgrade.reset();
      co_await asio::async_write(stream.socket(), asio::buffer(kForbiddenResponse),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      upgrade->request = parser.release();
      const auto rest = buffer.cdata();
      upgrade->after.assign(static_cast<const char*>(rest.data()), rest.size());
    }
  }
  stream.expires_never();
  socket = stream.release_socket();
  co_return upgrade;
}

// What the upgrade cannot take although the request looked like one, with the words of its 400
// answer; none when it is to be accepted.
std::optional<std::string_view> upgrade_refusal(const http::request<http::string_body>& req) {
  if (req.find(http::field::host) == req.end()) {
    return "The WebSocket handshake Host field is missing";
  }
  // The key is the base64 of 16 bytes.
  if (req[http::field::sec_websocket_key].size() > 24) {
    return "The WebSocket handshake Sec-WebSocket-Key field is invalid";
  }
  return std::nullopt;
}

// The rest of the handshake: the 101 answer (or the 400 one), within the handshake deadline.
asio::awaitable<bool> accept_upgrade(SharedWs ws, http::request<http::string_body> request,
                                     SyncTiming timing) {
  const auto refusal = upgrade_refusal(request);
  const std::string answer = refusal
                                 ? ws_bad_request_response(*refusal)
                                 : ws_upgrade_response(request[http::field::sec_websocket_key]);
  error_code ec;
  using namespace asio::experimental::awaitable_operators;
  const auto written =
      co_await (asio::async_write(ws->socket(), asio::buffer(answer),
                                  asio::redirect_error(asio::use_awaitable, ec)) ||
                runtime::sleep_for(timing.handshake_deadline));
  co_return !refusal && written.index() == 0 && !ec;
}

// This side's close frame, then the peer's own close (what comes before it is dropped), then the
// server's end of the connection.
asio::awaitable<void> close_handshake(SharedWs ws, std::uint16_t code, std::string reason) {
  {
    const auto [ec] = co_await ws->async_send_close(code, reason, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  for (;;) {
    const auto event = ws->next();
    if (event == WsStream::Event::closed || event == WsStream::Event::fault) break;
    if (event == WsStream::Event::message) ws->message_done(0);
    if (event != WsStream::Event::read) continue;
    const auto [ec, n] =
        co_await ws->socket().async_read_some(ws->read_buffer(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws->read_done(n);
  }
  co_await drain_and_close(*ws);
}

// A refusal after the upgrade: one close frame with the code and reason. The peer's answer is
// awaited only for a moment; then the connection goes either way.
asio::awaitable<void> close_with(SharedWs ws, std::uint16_t code, std::string_view reason,
                                 SyncTiming timing) {
  const auto limit = timing.refusal_linger + std::chrono::milliseconds(100);
  using namespace asio::experimental::awaitable_operators;
  co_await (close_handshake(ws, code, std::string(reason)) || runtime::sleep_for(limit));
  close_socket(*ws);
}

}  // namespace

namespace {

void close_tcp(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// What a connection holds until it has ended whole: its place among the connections and, with
// event loops, its hold on its room's loop. Both go back when the connection task's frame does.
struct ConnectionHold {
  std::optional<ConnectionLimits::Slot> slot;
  std::optional<RoomLoops::Lease> lease;
  runtime::CancellationToken::Registration linked;
};

// The 101 answer, then the room the request named is opened and joined; a room refused or failed
// is answered with its close frame. None when the connection is to end. Its own coroutine, so that
// nothing of the request (and none of the answers' temporaries) stays in the frame that waits for
// the session.
asio::awaitable<std::optional<JoinedRoom>> upgrade_and_join(
    const SharedWs& ws, std::unique_ptr<UpgradeRequest> upgrade, SyncRoomAccess& rooms,
    const runtime::CancellationToken& token, const SyncTiming& timing) {
  const auto accepted = co_await runtime::until_cancelled(
      token, accept_upgrade(ws, std::move(upgrade->request), timing));
  if (!accepted || !*accepted) co_return std::nullopt;
  const std::string name = upgrade->room_name.value_or(std::string());
  upgrade.reset();
  auto choice = co_await rooms.open_and_join(name);
  if (auto* refused = std::get_if<RoomRefused>(&choice)) {
    log::info(kTarget, "Refused room {} (office {} is open)", log_safe(name), refused->office_id);
    co_await close_with(ws, CLOSE_OFFICE_CLOSED, CLOSE_OFFICE_CLOSED_REASON, timing);
    co_return std::nullopt;
  }
  if (auto* failed = std::get_if<RoomOpenFailed>(&choice)) {
    log::error(kTarget, "Failed to open board {}: {}", failed->kind_text, failed->error);
    co_await close_with(ws, CLOSE_BOARD_OPEN_FAILED, CLOSE_BOARD_OPEN_FAILED_REASON, timing);
    co_return std::nullopt;
  }
  co_return std::move(std::get<JoinedRoom>(choice));
}

asio::awaitable<WsSession> start_session(const SharedWs& ws, const JoinedRoom& joined,
                                         const runtime::CancellationToken& token,
                                         const SyncTiming& timing) {
  co_return co_await run_ws_session(ws, joined.room, token, timing);
}

// After the session's first sync task has ended: the session is torn down and the room left.
// Frames already queued may still go out, but only for a moment: a peer that stopped reading
// must not keep the socket (and the server's stop) waiting.
asio::awaitable<void> end_session(WsSession& session, JoinedRoom& joined, SyncRoomAccess& rooms,
                                  const SyncTiming& timing) {
  co_await end_ws_session(session, joined.room.awareness);
  co_await rooms.leave(joined);
  using namespace asio::experimental::awaitable_operators;
  co_await (task_ended(session.sink_done) || runtime::sleep_for(timing.close_linger));
}

// Everything after the upgrade request, on the socket's executor. This frame stays for the whole
// connection, so what it awaits is in coroutines of their own that end before the long wait.
// The timings are the server's, shared by all its connections: this frame keeps them for as long
// as the connection lasts.
asio::awaitable<void> serve_upgraded([[maybe_unused]] ConnectionHold hold, SharedWs ws,
                                     std::unique_ptr<UpgradeRequest> upgrade,
                                     std::shared_ptr<SyncRoomAccess> rooms,
                                     runtime::CancellationToken token,
                                     std::shared_ptr<const SyncTiming> timing) {
  auto joined = co_await upgrade_and_join(ws, std::move(upgrade), *rooms, token, *timing);
  if (joined) {
    WsSession session = co_await start_session(ws, *joined, token, *timing);
    auto ended = session.sync.completed();
    co_await std::move(ended);
    co_await end_session(session, *joined, *rooms, *timing);
  }
  close_socket(*ws);
}

// The connection's WebSocket stream over its socket, with what the peer sent after its upgrade
// request.
SharedWs make_ws(tcp::socket socket, UpgradeRequest& upgrade) {
  auto ws = std::make_shared<WsStream>(std::move(socket), WS_MAX_FRAME_BYTES, WS_MAX_MESSAGE_BYTES);
  ws->replay(upgrade.after);
  upgrade.after.clear();
  upgrade.after.shrink_to_fit();
  return ws;
}

// The same connection on another executor. Linux lets a socket's descriptor leave one event
// loop and join another; what the peer sent and we have not read stays in the kernel meanwhile.
std::optional<tcp::socket> move_socket(tcp::socket& socket, const asio::any_io_executor& to) {
  error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto fd = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(to);
  moved.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

}  // namespace

asio::awaitable<void> handle_ws_connection(tcp::socket socket,
                                           std::shared_ptr<SyncRoomAccess> rooms,
                                           runtime::CancellationToken token, SyncTiming timing) {
  auto upgrade = co_await runtime::until_cancelled(
      token, read_upgrade_request(socket, timing.handshake_deadline));
  if (!upgrade || !*upgrade) {
    close_tcp(socket);
    co_return;
  }
  auto ws = make_ws(std::move(socket), **upgrade);
  auto request = std::make_unique<UpgradeRequest>(std::move(**upgrade));
  co_await serve_upgraded({}, std::move(ws), std::move(request), std::move(rooms),
                          std::move(token), std::make_shared<const SyncTiming>(std::move(timing)));
}

RoomLoops::Lease::Lease(std::shared_ptr<RoomLoops> table, const std::string* room,
                        std::size_t loop)
    : table_(std::move(table)), room_(room), loop_(loop) {}

RoomLoops::Lease::Lease(Lease&& other) noexcept
    : table_(std::move(other.table_)), room_(other.room_), loop_(other.loop_) {}

RoomLoops::Lease::~Lease() {
  if (table_) table_->give_back(*room_, loop_);
}

asio::any_io_executor RoomLoops::Lease::executor() const { return table_->loops_.at(loop_); }

RoomLoops::RoomLoops(runtime::EventLoops& loops)
    : loops_(loops), peers_(loops.size(), 0), rooms_on_(loops.size(), 0) {}

RoomLoops::Lease RoomLoops::take(std::string room_name) {
  std::lock_guard lock(mutex_);
  auto [it, first] = rooms_.try_emplace(std::move(room_name), Entry{});
  if (first) {
    // The loop with the fewest peers now; on a tie, the fewest rooms.
    std::size_t best = 0;
    for (std::size_t i = 1; i < peers_.size(); ++i) {
      const bool fewer_peers = peers_[i] < peers_[best];
      const bool as_many_fewer_rooms = peers_[i] == peers_[best] && rooms_on_[i] < rooms_on_[best];
      if (fewer_peers || as_many_fewer_rooms) best = i;
    }
    it->second.loop = best;
    ++rooms_on_[best];
  }
  ++it->second.peers;
  ++peers_[it->second.loop];
  return Lease(shared_from_this(), &it->first, it->second.loop);
}

void RoomLoops::give_back(const std::string& room_name, std::size_t loop) {
  std::lock_guard lock(mutex_);
  --peers_[loop];
  // `room_name` may be the entry's own key: nothing reads it once the entry goes.
  auto it = rooms_.find(room_name);
  if (it != rooms_.end() && --it->second.peers == 0) {
    --rooms_on_[loop];
    rooms_.erase(it);
  }
}

std::vector<std::size_t> RoomLoops::peers_per_loop() const {
  std::lock_guard lock(mutex_);
  return peers_;
}

namespace {

// The connection task, holding its slot until it ends.
asio::awaitable<void> counted_connection(ConnectionLimits::Slot slot, tcp::socket socket,
                                         std::shared_ptr<SyncRoomAccess> rooms,
                                         runtime::CancellationToken token,
                                         runtime::CancellationToken::Registration linked,
                                         SyncTiming timing) {
  [[maybe_unused]] const ConnectionLimits::Slot held = std::move(slot);
  [[maybe_unused]] const runtime::CancellationToken::Registration held_link = std::move(linked);
  co_await handle_ws_connection(std::move(socket), std::move(rooms), std::move(token),
                                std::move(timing));
}

// The connection task with event loops: reads the upgrade request where the connection was
// accepted, then hands the socket over to its room's loop, where a task of the same tracker
// serves it from the 101 answer on. Every peer of one room so shares one thread with the room's
// fan-out: no strand, no contended lock, no wake-up of another thread per message.
asio::awaitable<void> handed_connection(ConnectionLimits::Slot slot, tcp::socket socket,
                                        std::shared_ptr<SyncRoomAccess> rooms,
                                        runtime::CancellationToken token,
                                        runtime::CancellationToken::Registration linked,
                                        std::shared_ptr<const SyncTiming> timing,
                                        std::shared_ptr<RoomLoops> loops,
                                        runtime::TaskTracker tracker) {
  auto upgrade = co_await runtime::until_cancelled(
      token, read_upgrade_request(socket, timing->handshake_deadline));
  if (!upgrade || !*upgrade) {
    close_tcp(socket);
    co_return;
  }
  RoomLoops::Lease lease = loops->take((*upgrade)->room_name.value_or(std::string()));
  const auto ex = lease.executor();
  auto moved = move_socket(socket, ex);
  if (!moved) {
    close_tcp(socket);
    co_return;
  }
  auto ws = make_ws(std::move(*moved), **upgrade);
  ConnectionHold hold;
  hold.slot.emplace(std::move(slot));
  // Given back once the connection has ended, nothing of it left on the loop.
  hold.lease.emplace(std::move(lease));
  hold.linked = std::move(linked);
  // This task still counts in the tracker while it spawns the next: a stop under way waits for
  // both.
  auto request = std::make_unique<UpgradeRequest>(std::move(**upgrade));
  tracker.spawn_detached(ex, serve_upgraded(std::move(hold), std::move(ws), std::move(request),
                                            std::move(rooms), std::move(token),
                                            std::move(timing)));
}

asio::awaitable<error_code> accept_into(tcp::acceptor& listener, tcp::socket& socket,
                                        tcp::endpoint& peer) {
  error_code ec;
  co_await listener.async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}
}  // namespace

asio::awaitable<void> ws_accept_loop(tcp::acceptor listener, runtime::CancellationToken stop,
                                     runtime::TaskTracker tracker,
                                     std::shared_ptr<SyncRoomAccess> rooms, SyncTiming timing,
                                     runtime::EventLoops* loops) {
  const auto base = listener.get_executor();
  auto slots = std::make_shared<ConnectionLimits>(timing.max_connections_per_address,
                                                  timing.max_connections);
  auto room_loops = loops ? std::make_shared<RoomLoops>(*loops) : nullptr;
  const auto shared_timing = std::make_shared<const SyncTiming>(timing);
  while (!stop.is_cancelled()) {
    // Each connection gets a strand of its own: its socket and its tasks share it until (with
    // loops) the socket moves to its room's loop.
    tcp::socket socket(asio::make_strand(base));
    tcp::endpoint peer;
    auto accepted = co_await runtime::until_cancelled(stop, accept_into(listener, socket, peer));
    if (!accepted) break;
    if (*accepted) {
      // Out of descriptors the accept fails at once again; a short pause keeps the loop from
      // spinning while connections end and free some.
      if (is_resource_error(*accepted)) {
        co_await runtime::until_cancelled(stop, runtime::sleep_for(std::chrono::milliseconds(100)));
      }
      continue;
    }
    if (!connection_gate(socket.native_handle(), peer)) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto slot = slots->take(peer.address());
    if (!slot) {
      if (slots->should_log(peer.address())) {
        log::warn(kTarget, "Refused a sync connection from {}: {}", peer.address().to_string(),
                  slot.error());
      }
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Sync messages are small and every one is to reach the other peers at once: without this,
    // a message written while an earlier one is unacknowledged waits for the peer's delayed
    // acknowledgement (tens of milliseconds).
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto ex = socket.get_executor();
    // Cancelled with the server's token through a registration that goes with the connection,
    // not as a child token: the server's token would keep an ended connection's token in its
    // list until a later connection swept it, and once every room had gone that was never (a
    // thousand of them pinned half a megabyte of part-used pages).
    runtime::CancellationToken connection;
    auto linked = stop.on_cancel([connection] { connection.cancel(); });
    if (loops) {
      tracker.spawn_detached(
          ex, handed_connection(std::move(*slot), std::move(socket), rooms, connection,
                                std::move(linked), shared_timing, room_loops, tracker));
    } else {
      tracker.spawn_detached(ex, counted_connection(std::move(*slot), std::move(socket), rooms,
                                                    connection, std::move(linked), timing));
    }
  }
  error_code ignored;
  listener.close(ignored);
}

ServerTasks spawn_sync_server(tcp::acceptor listener, std::shared_ptr<SyncRoomAccess> rooms,
                              SyncTiming timing, runtime::EventLoops* loops) {
  ServerTasks tasks;
  const auto ex = listener.get_executor();
  tasks.tracker.spawn(ex, ws_accept_loop(std::move(listener), tasks.stop, tasks.tracker,
                                         std::move(rooms), std::move(timing), loops));
  return tasks;
}

namespace {

class RoomTableAccess final : public SyncRoomAccess {
 public:
  RoomTableAccess(SharedRoomTable rooms, DegradedFlag degraded,
                  std::shared_ptr<const OfficeBinding> binding)
      : rooms_(std::move(rooms)), degraded_(std::move(degraded)), binding_(std::move(binding)) {}

  asio::awaitable<RoomChoice> open_and_join(std::string room_name) override {
    auto kind = parse_room_name(room_name, binding_->office_id);
    if (!kind) co_return RoomRefused{binding_->office_id};
    const std::string kind_text = display_room_kind(*kind);
    auto room = co_await open_room(*kind, rooms_, binding_->office_dir, degraded_, true);
    if (!room) co_return RoomOpenFailed{kind_text, room.error()};
    std::shared_ptr<RoomBroadcast> broadcast;
    {
      auto state = co_await (*room)->lock();
      broadcast = state->broadcast;
    }
    co_return JoinedRoom{SessionRoom{broadcast->awareness, broadcast->sender}, kind_text,
                         std::move(*room)};
  }

  asio::awaitable<void> leave(JoinedRoom& joined) override {
    auto room = std::static_pointer_cast<Room::element_type>(joined.handle);
    co_await leave_room(rooms_, std::move(room));
  }

 private:
  SharedRoomTable rooms_;
  DegradedFlag degraded_;
  std::shared_ptr<const OfficeBinding> binding_;
};

}  // namespace

std::shared_ptr<SyncRoomAccess> room_table_access(const SyncServerState& state,
                                                  std::shared_ptr<const OfficeBinding> binding) {
  return std::make_shared<RoomTableAccess>(state.rooms, state.degraded, std::move(binding));
}

asio::awaitable<Result<void, std::string>> start_sync_server(SyncServerState& state,
                                                             tcp::acceptor listener,
                                                             OfficeBinding office,
                                                             SyncTiming timing,
                                                             runtime::EventLoops* loops) {
  auto ws = co_await state.ws.lock();
  if (ws->has_value()) co_return tl::unexpected(std::string("Server is already running"));
  auto binding = std::make_shared<const OfficeBinding>(std::move(office));
  {
    auto slot = co_await state.binding.write();
    *slot = binding;
  }
  *ws =
      spawn_sync_server(std::move(listener), room_table_access(state, binding), std::move(timing),
                        loops);
  co_return Result<void, std::string>{};
}

}  // namespace vardel
