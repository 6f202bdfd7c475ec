// The WebSocket sync server: accept loop, handshake and room choice, and the connection session
// with its five tasks.
//
// Road of one connection: `ws_accept_loop` admits a socket through the connection gate and spawns
// `handle_ws_connection` (tracked, with a child of the server's stop token). The handshake applies
// the Host and Origin rule and keeps the request path as the room name; the room is chosen and
// joined through `SyncRoomAccess`; `run_ws_session` starts the five tasks:
//
//   feed_ws_sink            frames queue (64)  -> socket       (no token; ends when senders go)
//   idle_watchdog           pings every period; cancels the connection token after silence
//   forward_outbound        outbound queue (64) -> frames queue
//   forward_room_broadcast  room broadcast (1024, lag reported) -> outbound queue
//   ws_receive_loop         socket -> room document / awareness; replies -> outbound queue
//
// The connection task waits for the first of the three sync tasks to end, tears the session
// down (`end_ws_session`: tokens cancelled, the peer's awareness clients removed), leaves the
// room, and closes the socket once the sink feeder has written what was queued (bounded by
// `SyncTiming::close_linger`).
//
// Token tree: server stop token -> connection task token -> connection token -> sync token.
// Cancelling one cancels everything below it, never above.
//
// Every task of one connection runs on the socket's executor, which is also the lock the read and
// write halves share: with event loops, the loop of the connection's room (one thread, so every
// peer of a room, their sockets and the room's fan-out share it without a strand); without, a
// strand of the connection's own. The upgrade request is read where the connection was accepted;
// the socket then moves to its room's loop.
//
// Log target: "vardel_host::websocket" (connection task and watchdog); the broadcast lag line
// is on "vardel_host::y_sync".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/result.hpp"
#include "rooms/room.hpp"
#include "runtime/bounded.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancel.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/lock.hpp"
#include "runtime/loops.hpp"
#include "runtime/task.hpp"
#include "runtime/tracker.hpp"
#include "runtime/word_mutex.hpp"
#include "sync/ws_connection.hpp"
#include "sync/y_sync.hpp"

namespace vardel {

// A sync connection after its 101 answer; its reader applies the frame-size and message-size
// limits below.
using WsStream = WsConnection;
using SharedWs = std::shared_ptr<WsStream>;

// Shuts the connection's socket down both ways and closes it, ignoring errors: the way every
// path ends a connection that cannot say goodbye. Call it on the connection's own thread.
void close_socket(WsStream& ws);

inline constexpr std::size_t FRAME_QUEUE_CAPACITY = 64;
inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = 64;
// The bytes each of a connection's two queues may hold for its peer, beside their count: a queue
// takes a message while what it holds stays within this, and any one message when it is empty.
// So a peer that does not keep up holds little beyond the room's broadcast (whose bound and lag
// rule then apply to it), however large the room's messages are.
inline constexpr std::size_t FRAME_QUEUE_MAX_BYTES = 1u << 20;
inline constexpr std::size_t OUTBOUND_QUEUE_MAX_BYTES = 1u << 20;
inline constexpr std::chrono::milliseconds WATCHDOG_PERIOD{30'000};
inline constexpr std::uint64_t PEER_SILENCE_LIMIT_MS = 75'000;
inline constexpr std::size_t WS_MAX_MESSAGE_BYTES = 64u << 20;  // 67,108,864
inline constexpr std::size_t WS_MAX_FRAME_BYTES = 16u << 20;    // 16,777,216
inline constexpr std::uint16_t CLOSE_OFFICE_CLOSED = 4401;
inline constexpr std::string_view CLOSE_OFFICE_CLOSED_REASON = "office-closed";
inline constexpr std::uint16_t CLOSE_BOARD_OPEN_FAILED = 4500;
inline constexpr std::string_view CLOSE_BOARD_OPEN_FAILED_REASON = "board-open-failed";

// The answer to a refused upgrade: a status line and an empty line, no header, no body.
inline constexpr std::string_view kForbiddenResponse = "HTTP/1.1 403 Forbidden\r\n\r\n";

// Milliseconds on a monotonic clock. The watchdog measures silence with it, so a change of the
// system clock can neither drop a live peer nor keep a dead one.
std::uint64_t monotonic_now_ms();

// How many sync connections one peer address may hold at once, and all peers together. A browser
// holds one or two per open page; a connection over a limit is closed as soon as it is accepted.
// Loopback peers are this machine itself (the desktop window, local tools) and count only
// towards the total.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 64;
inline constexpr std::size_t MAX_CONNECTIONS = 4096;

// Every timing and limit of a connection, injectable for tests.
struct SyncTiming {
  std::size_t max_connections_per_address = MAX_CONNECTIONS_PER_ADDRESS;
  std::size_t max_connections = MAX_CONNECTIONS;
  std::chrono::milliseconds watchdog_period = WATCHDOG_PERIOD;
  std::uint64_t silence_limit_ms = PEER_SILENCE_LIMIT_MS;
  // A peer that opens a connection and never completes its upgrade request is dropped.
  std::chrono::milliseconds handshake_deadline{20'000};
  // A frame the peer's socket does not take within this time ends the sink feeder (and with it
  // the connection): a peer that stops reading cannot hold its session, or the host, forever.
  std::chrono::milliseconds write_deadline{20'000};
  // After a session ends, how long the sink feeder may go on writing queued frames before the
  // socket is closed under it.
  std::chrono::milliseconds close_linger{2'000};
  // After a refusal's close frame, how long to wait for the peer's own close before dropping.
  std::chrono::milliseconds refusal_linger{1'000};
  std::function<std::uint64_t()> now_ms = monotonic_now_ms;
};

// One frame for the sink feeder: a binary message (exactly one encoded sync message) or a ping.
struct WsFrame {
  enum class Kind { binary, ping };
  Kind kind = Kind::binary;
  EncodedMessage payload;  // binary only
};

using FrameSender = runtime::QueueSender<WsFrame>;
using FrameReceiver = runtime::QueueReceiver<WsFrame>;
using OutboundSender = runtime::QueueSender<EncodedMessage>;
using OutboundReceiver = runtime::QueueReceiver<EncodedMessage>;

// A connection's frames queue and outbound queue: bounded in count and in bytes.
std::pair<FrameSender, FrameReceiver> make_frame_queue();
std::pair<OutboundSender, OutboundReceiver> make_outbound_queue();

using RoomSubscription = runtime::BroadcastReceiver<EncodedMessage>;
using LastHeard = std::shared_ptr<std::atomic<std::uint64_t>>;

// --- the tasks (each owns what it is given) ---

// That a task has ended, as a one-shot signal: set when the first task whose frame holds an
// `EndSignal` of it goes, and awaited in place by whoever waits for it. Lighter than a token (no
// tree, no callbacks), since a connection keeps two for as long as it lasts.
struct TaskEnd {
  runtime::WordMutex mutex;
  bool ended = false;  // under `mutex`
  runtime::detail::WaitList waiters;

  struct IsEnded {
    const TaskEnd* end;
    bool operator()() const { return end->ended; }
  };
  // Kept and awaited in place by the caller, whose frame then holds the wait.
  using Wait = runtime::detail::ParkOp<TaskEnd, IsEnded>;
};

// The wait for `end` (at once when it has been set already).
TaskEnd::Wait end_wait(std::shared_ptr<TaskEnd> end);
// The same as a coroutine of its own, to race with other waits.
boost::asio::awaitable<void> task_ended(std::shared_ptr<TaskEnd> end);

// Sets a `TaskEnd` when the task whose frame holds it goes away, however it ends: return,
// exception or abort. Handed to a task as its last argument, it costs the task two words, not a
// coroutine of its own around it. A default one signals nothing.
class EndSignal {
 public:
  EndSignal() = default;
  explicit EndSignal(std::shared_ptr<TaskEnd> end) : end_(std::move(end)) {}
  EndSignal(EndSignal&& o) noexcept = default;
  EndSignal& operator=(EndSignal&&) = delete;
  ~EndSignal();

 private:
  std::shared_ptr<TaskEnd> end_;
};

// Writes the frames and waits until the socket has taken them: every frame already queued (up to
// 16 frames and 64 KiB of payload, or one larger frame) goes in one gathered write, the
// payload straight from the message's shared bytes. The frames are written beneath the WebSocket
// layer, taking turns with the control frames it writes itself (pongs, its close reply), never
// inside one of them; nothing is written after its close frame. Ends when the queue is closed and
// empty, on the first failed write, or when a write outlasts the deadline; a failed or late write
// closes the socket.
boost::asio::awaitable<void> feed_ws_sink(SharedWs ws, FrameReceiver frames, SyncTiming timing,
                                          EndSignal ended = {});

// Every `watchdog_period`: pings the peer when it was heard from within `silence_limit_ms`,
// else logs "WS peer silent for {}ms; dropping half-open connection" and cancels the
// connection token. Ends on that token or when the frames queue closes.
boost::asio::awaitable<void> idle_watchdog(runtime::CancellationToken connection_token,
                                           LastHeard last_heard, FrameSender frames,
                                           SyncTiming timing);

// Outbound queue -> frames queue, one binary frame per message. A wait for the next message does
// not watch the token: an empty message (a wake-up, skipped) makes it look. True when it ended on
// the token or a closed, drained queue; false when the frames queue was closed.
boost::asio::awaitable<bool> forward_outbound(OutboundReceiver outbound, FrameSender frames,
                                              runtime::CancellationToken sync_token,
                                              EndSignal ended = {});

// Room broadcast -> outbound queue; empty messages (wake-ups) are skipped, and the token is
// looked at after each message. A lag is logged at error level on "vardel_host::y_sync":
// "y-sync: peer lagged {} broadcast updates; peer state diverged until its next sync-step-1
// round-trip", and forwarding goes on from the oldest message still kept.
boost::asio::awaitable<void> forward_room_broadcast(RoomSubscription subscription,
                                                    OutboundSender outbound,
                                                    runtime::CancellationToken sync_token,
                                                    EndSignal ended = {});

// Reads the peer's messages: every message (text, binary, ping, pong, close) refreshes
// `last_heard`; binary frames are handled under the room awareness write lock and their replies
// queued after the lock is released. True on a normal end (token, peer closed, outbound queue
// gone), false on a read failure or a frame it will not accept.
boost::asio::awaitable<bool> ws_receive_loop(SharedWs ws, LastHeard last_heard,
                                             runtime::CancellationToken sync_token,
                                             SharedAwareness awareness,
                                             std::shared_ptr<PeerClientIds> client_ids,
                                             OutboundSender outbound, SyncTiming timing,
                                             EndSignal ended = {});

// --- the session ---

// The sync side of one connection. Its three tasks have no handles: dropping it ends them through
// their token. It cancels the sync token and wakes the two forwarders, whose waits for their next
// message do not watch the token, with one empty message each (every forwarder skips it); the
// receive loop's waits end on the token itself.
class SyncSession {
 public:
  SyncSession() = default;
  SyncSession(SyncSession&& other) noexcept;
  SyncSession& operator=(SyncSession&&) noexcept;
  ~SyncSession();

  // Waits until the first of the receive loop, the broadcast forwarder and the outbound
  // forwarder has ended, as a wait the caller keeps and awaits in place.
  TaskEnd::Wait completed() const;

  runtime::CancellationToken token;
  // Set when the first of the three sync tasks ends.
  std::shared_ptr<TaskEnd> first_end;
  // The room broadcast, which wakes the broadcast forwarder.
  std::optional<RoomSender> room_wake;
  // The outbound queue, which wakes the outbound forwarder.
  std::optional<OutboundSender> outbound_wake;

 private:
  void drop();
  bool active_ = true;  // false once moved from: only the live copy ends the tasks
};

struct WsSession {
  SyncSession sync;
  runtime::CancellationToken connection_token;
  std::shared_ptr<PeerClientIds> client_ids;
  // Set when the sink feeder has ended (in one block with the sync side's `first_end`).
  std::shared_ptr<TaskEnd> sink_done;
};

// What the session needs of its room.
struct SessionRoom {
  SharedAwareness awareness;
  RoomSender sender;
};

// Starts the five tasks on the socket's strand and returns at once with the session. The first
// messages (Step1, then the awareness when any client has a state) are queued before anything
// the room broadcasts.
boost::asio::awaitable<WsSession> run_ws_session(SharedWs ws, SessionRoom room,
                                                 runtime::CancellationToken task_token,
                                                 SyncTiming timing);

// Cancels the session's tokens and removes the peer's awareness clients from the room (the
// other peers are told they left). Takes no lock when the peer announced none.
boost::asio::awaitable<void> end_ws_session(WsSession& session, const SharedAwareness& awareness);

// --- rooms, as the connection task sees them ---

// A room the connection has joined. `handle` is whatever the room store needs to let it leave.
struct JoinedRoom {
  SessionRoom room;
  std::string kind_text;
  std::shared_ptr<void> handle;
};
// The name is not a room of the served office.
struct RoomRefused {
  std::string office_id;
};
// The room could not be opened.
struct RoomOpenFailed {
  std::string kind_text;  // as the room store displays a room kind: "board:<id>" or "index"
  std::string error;
};
using RoomChoice = std::variant<JoinedRoom, RoomRefused, RoomOpenFailed>;

// The room store as the sync server uses it. Implementations are shared by every connection of
// one start of the server and must be safe to call from any task.
class SyncRoomAccess {
 public:
  virtual ~SyncRoomAccess() = default;
  // Parses `room_name` against the served office, then opens the room and joins it.
  virtual boost::asio::awaitable<RoomChoice> open_and_join(std::string room_name) = 0;
  // Lowers the room's peer count (never below 0); the last peer releases the room.
  virtual boost::asio::awaitable<void> leave(JoinedRoom& room) = 0;
};

// --- handshake ---

// The room name of a request target: the path before the first '?', without its leading '/'s;
// nothing else changed. None when nothing remains.
std::optional<std::string> room_name_from_target(std::string_view target);

// The handshake's decision on an upgrade request: refuse (answer 403) when the Host and Origin
// rule refuses it; otherwise records the room name (or leaves it unset) and accepts.
enum class HandshakeDecision { accept, forbid };
HandshakeDecision on_handshake_request(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    std::optional<std::string>& room_name);

// A text safe to put into a log line: bytes outside 0x20..0x7E written as \x and hex.
std::string log_safe(std::string_view text);

// Serves one admitted connection from its first byte to its end, on the socket's executor.
boost::asio::awaitable<void> handle_ws_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<SyncRoomAccess> rooms,
                                                  runtime::CancellationToken token,
                                                  SyncTiming timing);

// Which event loop serves each room that has peers. A room's first peer takes the loop with the
// fewest peers (on a tie, the fewest rooms), and the room keeps that loop for as long as any of
// its peers is connected, so that every peer of a room shares one thread whatever order they
// arrive in; the table's lock decides once when two first peers of a room arrive at once. A room
// whose peers have all gone is forgotten: its next peer may be given another loop.
//
// Thread safety: every member from any thread. The loops must outlive the table and its leases.
class RoomLoops : public std::enable_shared_from_this<RoomLoops> {
 public:
  // One peer's hold on its room's loop, given back when it goes.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    boost::asio::any_io_executor executor() const;

   private:
    friend class RoomLoops;
    Lease(std::shared_ptr<RoomLoops> table, const std::string* room, std::size_t loop);
    std::shared_ptr<RoomLoops> table_;
    // The room's name as the table keeps it: its entry stays while any lease of the room does,
    // and a connection keeps its lease as long as it lasts.
    const std::string* room_ = nullptr;
    std::size_t loop_ = 0;
  };

  explicit RoomLoops(runtime::EventLoops& loops);
  Lease take(std::string room_name);
  // The peers holding each loop now (tests).
  std::vector<std::size_t> peers_per_loop() const;

 private:
  struct Entry {
    std::size_t loop = 0;
    std::size_t peers = 0;
  };
  void give_back(const std::string& room_name, std::size_t loop);

  runtime::EventLoops& loops_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> rooms_;
  std::vector<std::size_t> peers_;
  std::vector<std::size_t> rooms_on_;
};

// Accepts until `stop` is cancelled; every admitted peer gets a tracked connection task with a
// child of `stop`. Accept errors never end the loop; resource errors (out of descriptors or
// memory) pause it for 100 ms so that it cannot spin. A peer over a connection limit is closed at
// once, with one warning per address and minute: "Refused a sync connection from {}: {}". The
// listener is closed when it ends. With `loops` (which must outlive every connection task), each
// connection's upgrade request is read on the listener's executor and the connection then goes
// on, socket and all, on the loop of its room (`RoomLoops`); without, on a strand of its own.
boost::asio::awaitable<void> ws_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                            runtime::CancellationToken stop,
                                            runtime::TaskTracker tracker,
                                            std::shared_ptr<SyncRoomAccess> rooms,
                                            SyncTiming timing,
                                            runtime::EventLoops* loops = nullptr);

// --- the running server ---

// Spawns the accept loop for a bound listener through a new task tracker with a new stop token
// (`ServerTasks`, stopped with `stop_server_tasks`).
// `loops`: as for `ws_accept_loop`.
ServerTasks spawn_sync_server(boost::asio::ip::tcp::acceptor listener,
                              std::shared_ptr<SyncRoomAccess> rooms, SyncTiming timing = {},
                              runtime::EventLoops* loops = nullptr);

// The room store of `state` as the sync server uses it: room names must carry the office id of
// `binding`, rooms are opened with join in `state.rooms` under the office directory, and the last
// peer to leave releases its room.
std::shared_ptr<SyncRoomAccess> room_table_access(const SyncServerState& state,
                                                  std::shared_ptr<const OfficeBinding> binding);

// The sync half of starting the host: with `listener` already bound, stores a new binding for
// `office` in `state.binding`, spawns the accept loop and keeps its ServerTasks in `state.ws`.
// Fails with "Server is already running" while `state.ws` holds one.
boost::asio::awaitable<Result<void, std::string>> start_sync_server(
    SyncServerState& state, boost::asio::ip::tcp::acceptor listener, OfficeBinding office,
    SyncTiming timing = {}, runtime::EventLoops* loops = nullptr);

}  // namespace vardel
