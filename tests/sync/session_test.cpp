#include "sync/websocket.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.hpp"
#include "ws_clients.hpp"

namespace vardel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

using namespace testing;

TEST(WsHandshake, RoomNameFromTarget) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
      {"//office:x/index", "office:x/index"},
      {"/office:x/index?x=1", "office:x/index"},
      {"/office:x/index/", "office:x/index/"},
      {"/office%3Ax/index", "office%3Ax/index"},
  };
  for (const auto& [target, name] : cases) EXPECT_EQ(room_name_from_target(target), name) << target;
  EXPECT_EQ(log_safe("a\x1b[2Jb\n"), "a\\x1b[2Jb\\x0a");
}

TEST(WsHandshake, RefusalsBeforeTheUpgrade) {
  log::ScopedCapture capture;
  Server server;
  // A foreign page: the bare 403, 26 bytes, nothing else.
  EXPECT_EQ(raw_exchange(server.port, upgrade_request(server.port, board_path("b1"),
                                                      "Origin: https://evil.example\r\n")),
            "HTTP/1.1 403 Forbidden\r\n\r\n");
  // A plain GET without upgrade headers: no answer at all.
  EXPECT_EQ(raw_exchange(server.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
  EXPECT_FALSE(capture.sink().contains(log::Level::info, "vardel_host::websocket",
                                       "Refused room  (office office0001 is open)"));
}

TEST(WsHandshake, RefusalsAfterTheUpgrade) {
  log::ScopedCapture capture;
  Server server;
  struct Case {
    std::string path;
    std::uint16_t code;
    std::string reason;
    std::string log_line;
  };
  server.rooms->fail_opening("index");
  const std::vector<Case> cases = {
      {"/office:other/index", 4401, "office-closed",
       "Refused room office:other/index (office office0001 is open)"},
      {"/", 4401, "office-closed", "Refused room  (office office0001 is open)"},
      {"/office:office0001/index/", 4401, "office-closed",
       "Refused room office:office0001/index/ (office office0001 is open)"},
      {"/office:office0001/index", 4500, "board-open-failed",
       "Failed to open board index: the test says no"},
  };
  for (const auto& c : cases) {
    Client client;
    ASSERT_FALSE(client.connect(server.port, c.path)) << c.path;
    EXPECT_EQ(client.read_error(), websocket::error::closed) << c.path;
    EXPECT_EQ(client.ws.reason().code, c.code) << c.path;
    EXPECT_EQ(std::string(client.ws.reason().reason.c_str()), c.reason) << c.path;
    const auto level = c.code == 4500 ? log::Level::error : log::Level::info;
    EXPECT_TRUE(capture.sink().contains(level, "vardel_host::websocket", c.log_line)) << c.path;
  }
}

TEST(WsSession, TwoPeersSyncAndSeeTheirOwnUpdates) {
  Server server;
  Client a;
  Client b;
  ASSERT_FALSE(a.connect(server.port, board_path("b1")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  ASSERT_FALSE(b.connect(server.port, board_path("b1")));
  EXPECT_EQ(b.read(), kEmptyStep1);

  const Bytes update = text_update("hi");
  a.send(encode_sync_message(msg::Sync{Update{update}}));
  const Bytes framed = encode_sync_message(msg::Sync{Update{update}});
  EXPECT_EQ(b.read(), framed);
  EXPECT_EQ(a.read(), framed);  // the sender gets its own update back

  // Step 1 from a peer with nothing: Step 2 holds the whole document.
  b.send(encode_sync_message(msg::Sync{Step1{}}));
  auto reply = read_sync_messages(b.read());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 1u);
  const auto& step2 = std::get<Step2>(std::get<msg::Sync>((*reply)[0]).step);
  ydoc::Doc fresh;
  ASSERT_TRUE(fresh.apply_update_v1(step2.update));
  ASSERT_TRUE(fresh.get_text("t"));
  EXPECT_EQ(fresh.get_text("t")->to_string(), "hi");

  // A newcomer's first message carries the room's state vector.
  Client c;
  ASSERT_FALSE(c.connect(server.port, board_path("b1")));
  auto first = read_sync_messages(c.read());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(std::get<Step1>(std::get<msg::Sync>((*first)[0]).step).state_vector.size(), 1u);
}

// A peer's frame as it sends it: final, masked (with a key of zeros, so the payload stays as it
// is).
void append_client_frame(Bytes& wire, std::uint8_t opcode, const Bytes& payload) {
  wire.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  if (payload.size() < 126) {
    wire.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else {
    wire.push_back(0x80 | 126);
    wire.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  wire.insert(wire.end(), {0, 0, 0, 0});
  wire.insert(wire.end(), payload.begin(), payload.end());
}

// Frames that arrive together, with control frames between them and messages larger than what
// the host reads of an idle peer at once: every message is handled, none waits for the peer to
// send again.
TEST(WsSession, FramesArrivingTogetherAreEachHandled) {
  Server server;
  Client c;
  ASSERT_FALSE(c.connect(server.port, board_path("together")));
  EXPECT_EQ(c.read(), kEmptyStep1);
  const Bytes query = encode_sync_message(msg::AwarenessQuery{});
  const Bytes awareness = encode_sync_message(msg::Awareness{});
  const std::string long_text(400, 'x');
  const Bytes big = encode_sync_message(msg::Sync{Update{text_update(long_text.c_str())}});

  Bytes wire;
  append_client_frame(wire, 0x1, Bytes(1000, 'a'));  // text: read and dropped
  append_client_frame(wire, 0x2, query);
  append_client_frame(wire, 0xA, {});     // a pong nobody asked for
  append_client_frame(wire, 0x9, {'p'});  // a ping, answered by the WebSocket layer
  append_client_frame(wire, 0x2, big);
  append_client_frame(wire, 0x2, query);
  asio::write(c.ws.next_layer(), asio::buffer(wire));
  std::vector<Bytes> got;
  for (int i = 0; i < 3; ++i) got.push_back(c.read(2s));
  std::sort(got.begin(), got.end());
  std::vector<Bytes> want = {awareness, awareness, big};  // the sender gets its update back
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // A pong alone, then a query a moment later; then a query cut after its first bytes.
  Bytes pong;
  append_client_frame(pong, 0xA, {});
  asio::write(c.ws.next_layer(), asio::buffer(pong));
  std::this_thread::sleep_for(50ms);
  Bytes asked;
  append_client_frame(asked, 0x2, query);
  asio::write(c.ws.next_layer(), asio::buffer(asked));
  EXPECT_EQ(c.read(2s), awareness);
  asio::write(c.ws.next_layer(), asio::buffer(asked.data(), 3));
  std::this_thread::sleep_for(50ms);
  asio::write(c.ws.next_layer(), asio::buffer(asked.data() + 3, asked.size() - 3));
  EXPECT_EQ(c.read(2s), awareness);
}

TEST(WsSession, AwarenessArrivesAndLeavesWithThePeer) {
  Server server;
  Client a;
  Client b;
  ASSERT_FALSE(a.connect(server.port, board_path("b2")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  ASSERT_FALSE(b.connect(server.port, board_path("b2")));
  EXPECT_EQ(b.read(), kEmptyStep1);

  const AwarenessUpdate mine = {{1234, {1, "{\"user\":{\"name\":\"A\"}}"}}};
  a.send(encode_sync_message(msg::Awareness{mine}));
  EXPECT_EQ(b.read(), encode_sync_message(msg::Awareness{mine}));
  EXPECT_EQ(a.read(), encode_sync_message(msg::Awareness{mine}));

  // A newcomer gets step 1, then the awareness.
  {
    Client c;
    ASSERT_FALSE(c.connect(server.port, board_path("b2")));
    EXPECT_EQ(c.read(), kEmptyStep1);
    EXPECT_EQ(c.read(), encode_sync_message(msg::Awareness{mine}));
    // A query is answered with the whole awareness.
    c.send(encode_sync_message(msg::AwarenessQuery{}));
    EXPECT_EQ(c.read(), encode_sync_message(msg::Awareness{mine}));
    c.ws.close(websocket::close_code::normal);
  }

  a.ws.close(websocket::close_code::normal);
  const AwarenessUpdate gone = {{1234, {1, "null"}}};
  EXPECT_EQ(b.read(), encode_sync_message(msg::Awareness{gone}));
}

TEST(WsSession, BadMessagesEndTheConnection) {
  Server server;
  const std::vector<Bytes> fatal = {
      {0x04, 0x00},        // custom
      {0x02, 0x00, 0x00},  // auth denied
      {0x00, 0x03, 0x00},  // sync sub-tag 3
  };
  for (const auto& bytes : fatal) {
    Client c;
    ASSERT_FALSE(c.connect(server.port, board_path("b3")));
    EXPECT_EQ(c.read(), kEmptyStep1);
    c.send(bytes);
    EXPECT_TRUE(c.read_error());
  }
  // A cut message and a text frame are not fatal.
  Client c;
  ASSERT_FALSE(c.connect(server.port, board_path("b3")));
  EXPECT_EQ(c.read(), kEmptyStep1);
  c.send({0x03, 0x00, 0x00, 0x05, 0x01});  // a query, then a cut step 1
  EXPECT_EQ(c.read(), encode_sync_message(msg::Awareness{}));
  c.ws.text(true);
  c.ws.write(asio::buffer(std::string("hello")));
  c.ws.binary(true);
  c.send(encode_sync_message(msg::AwarenessQuery{}));
  EXPECT_EQ(c.read(), encode_sync_message(msg::Awareness{}));
}

TEST(WsSession, OneFrameAtMostSixteenMebibytes) {
  Server server;
  // A frame of exactly the limit is taken, and the connection goes on.
  {
    Client c;
    ASSERT_FALSE(c.connect(server.port, board_path("big")));
    EXPECT_EQ(c.read(), kEmptyStep1);
    c.ws.auto_fragment(false);
    c.ws.text(true);
    c.ws.write(asio::buffer(std::string(WS_MAX_FRAME_BYTES, 'a')));
    c.ws.binary(true);
    c.send(encode_sync_message(msg::AwarenessQuery{}));
    EXPECT_EQ(c.read(), encode_sync_message(msg::Awareness{}));
  }
  // One byte more is refused from its header alone: the connection ends although the payload
  // never comes.
  Client c;
  ASSERT_FALSE(c.connect(server.port, board_path("big")));
  EXPECT_EQ(c.read(), kEmptyStep1);
  const std::uint64_t length = WS_MAX_FRAME_BYTES + 1;
  std::vector<std::uint8_t> header = {0x82, 0x80 | 127};
  for (int i = 7; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  header.insert(header.end(), {1, 2, 3, 4});
  asio::write(c.ws.next_layer(), asio::buffer(header));
  const beast::error_code ec = c.read_raw_until_closed(3s);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST(WsWatchdog, SilentPeerIsDroppedLivePeerStays) {
  log::ScopedCapture capture;
  SyncTiming timing;
  timing.watchdog_period = 40ms;
  timing.silence_limit_ms = 150;
  Server server(timing);

  ReadingClient live;
  ASSERT_TRUE(live.connect(server.port, board_path("w1")));
  Client silent;
  ASSERT_FALSE(silent.connect(server.port, board_path("w1")));

  // The silent one never read, so it never answered a ping: dropped, with one info line.
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    for (const auto& line : capture.sink().lines()) {
      if (line.target == "vardel_host::websocket" &&
          line.message.starts_with("WS peer silent for ") &&
          line.message.ends_with("ms; dropping half-open connection")) {
        dropped = true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dropped);
  for (int i = 0; i < 100 && server.rooms->leaves() < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.rooms->leaves(), 1);

  // The live peer, which answered every ping, is still in its session well past the limit:
  // a query is still answered.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(live.ended);
  const auto before = live.count();
  live.send(encode_sync_message(msg::AwarenessQuery{}));
  for (int i = 0; i < 100 && live.count() == before; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(live.count(), before + 1);
  std::lock_guard lock(live.mutex);
  EXPECT_EQ(live.received.front(), kEmptyStep1);
  EXPECT_EQ(live.received.back(), encode_sync_message(msg::Awareness{}));
}

// A peer that never reads (so it never answers a ping) but keeps sending text messages is
// heard all the same: every message counts as a sign of life, whatever its kind.
TEST(WsWatchdog, TextMessagesCountAsHearingFromThePeer) {
  log::ScopedCapture capture;
  SyncTiming timing;
  timing.watchdog_period = 50ms;
  timing.silence_limit_ms = 400;
  Server server(timing);
  Client talker;
  ASSERT_FALSE(talker.connect(server.port, board_path("w2")));
  talker.ws.text(true);
  const auto until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < until) {
    beast::error_code ec;
    talker.ws.write(asio::buffer(std::string("still here")), ec);
    ASSERT_FALSE(ec) << "the host dropped a peer that kept sending text: " << ec.message();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.rooms->leaves(), 0);
  for (const auto& line : capture.sink().lines()) {
    EXPECT_FALSE(line.message.starts_with("WS peer silent for ")) << line.message;
  }
  talker.ws.binary(true);
  talker.send(encode_sync_message(msg::AwarenessQuery{}));
  EXPECT_EQ(talker.read(), kEmptyStep1);
  EXPECT_EQ(talker.read(), encode_sync_message(msg::Awareness{}));
}

TEST(WsWatchdog, InjectedClock) {
  log::ScopedCapture capture;
  asio::io_context io;
  auto now = std::make_shared<std::atomic<std::uint64_t>>(100'000);
  SyncTiming timing;
  timing.watchdog_period = 1ms;
  timing.now_ms = [now] { return now->load(); };

  struct Case {
    std::uint64_t heard;
    bool pinged;
  };
  // Heard exactly 75000 ms ago: pinged. 75001 ms ago: dropped. Heard "in the future" (clock set
  // back): silence 0, pinged.
  for (const Case c : {Case{25'000, true}, Case{24'999, false}, Case{200'000, true}}) {
    capture.sink().clear();
    auto [tx, rx] = runtime::bounded_queue<WsFrame>(FRAME_QUEUE_CAPACITY);
    runtime::CancellationToken token;
    auto heard = std::make_shared<std::atomic<std::uint64_t>>(c.heard);
    std::optional<WsFrame> frame;
    auto check = [](runtime::CancellationToken t, LastHeard h, FrameSender s, SyncTiming tm,
                    FrameReceiver r, std::optional<WsFrame>& out) -> asio::awaitable<void> {
      runtime::spawn(co_await asio::this_coro::executor, idle_watchdog(t, h, std::move(s), tm));
      using namespace asio::experimental::awaitable_operators;
      auto got = co_await (r.recv() || t.cancelled());
      if (got.index() == 0) out = std::get<0>(got);
      t.cancel();
    };
    asio::co_spawn(io, check(token, heard, std::move(tx), timing, std::move(rx), frame),
                   asio::detached);
    io.restart();
    io.run_for(2s);
    EXPECT_EQ(frame.has_value(), c.pinged) << c.heard;
    if (frame) {
      EXPECT_EQ(frame->kind, WsFrame::Kind::ping);
    } else {
      EXPECT_TRUE(capture.sink().contains(log::Level::info, "vardel_host::websocket",
                                          "WS peer silent for 75001ms; dropping half-open "
                                          "connection"));
    }
  }
}

// A session dropped before anyone waited for its end (a start that failed half-way, a connection
// task that went) ends its three sync tasks all the same, through their token: the two
// forwarders, whose waits do not watch it, are woken to see it.
TEST(WsSession, ADroppedSessionEndsItsSyncTasks) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto ws = std::make_shared<WsStream>(acceptor.accept(), WS_MAX_FRAME_BYTES, WS_MAX_MESSAGE_BYTES);
  vardel::testing::MemRoom room;
  runtime::CancellationToken task_token;
  std::optional<WsSession> session;
  auto start = [](SharedWs w, SessionRoom r, runtime::CancellationToken t,
                  std::optional<WsSession>& out) -> asio::awaitable<void> {
    out.emplace(co_await run_ws_session(std::move(w), std::move(r), std::move(t), SyncTiming{}));
  };
  asio::co_spawn(io, start(ws, SessionRoom{room.awareness, room.sender}, task_token, session),
                 asio::detached);
  io.run_for(100ms);
  ASSERT_TRUE(session);
  EXPECT_EQ(room.sender.receiver_count(), 1u);
  const std::shared_ptr<TaskEnd> first_end = session->sync.first_end;
  session.reset();
  // The watchdog ends with the connection task's token, as when a connection task goes.
  task_token.cancel();
  io.run_for(200ms);
  EXPECT_TRUE(first_end->ended);
  // The broadcast forwarder has let its subscription go.
  EXPECT_EQ(room.sender.receiver_count(), 0u);
  // The receive loop has let the connection go, and so has the sink feeder, whose queue closed
  // once the outbound forwarder (its other sender) had ended.
  EXPECT_EQ(ws.use_count(), 1);
}

TEST(WsOutbound, LagIsReportedAndForwardingGoesOn) {
  log::ScopedCapture capture;
  asio::io_context io;
  RoomSender sender(4);
  auto subscription = sender.subscribe();
  for (std::uint8_t i = 0; i < 10; ++i) sender.send(std::make_shared<const Bytes>(Bytes{i}));
  auto [tx, rx] = runtime::bounded_queue<EncodedMessage>(OUTBOUND_QUEUE_CAPACITY);
  runtime::CancellationToken token;
  asio::co_spawn(io, forward_room_broadcast(std::move(subscription), std::move(tx), token),
                 asio::detached);
  io.run_for(200ms);
  EXPECT_TRUE(capture.sink().contains(
      log::Level::error, "vardel_host::y_sync",
      "y-sync: peer lagged 6 broadcast updates; peer state diverged until its next sync-step-1 "
      "round-trip"));
  std::vector<std::uint8_t> got;
  while (auto m = rx.try_recv()) got.push_back((**m)[0]);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{6, 7, 8, 9}));
  token.cancel();
  io.run_for(100ms);
}

// The raw frames a server writes, read straight from the socket with a deadline for each read.
class RawFrames {
 public:
  RawFrames(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}

  struct Frame {
    std::uint8_t first = 0;  // FIN, reserved bits and opcode
    Bytes payload;
  };
  // The next frame; none when the connection ended (or nothing came in time: `timed_out`).
  std::optional<Frame> next() {
    std::uint8_t h[2];
    if (!read_exact(h, 2)) return std::nullopt;
    Frame f;
    f.first = h[0];
    EXPECT_EQ(h[1] & 0x80, 0) << "a server frame is never masked";
    std::uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      std::uint8_t ext[8];
      const std::size_t n = len == 126 ? 2 : 8;
      if (!read_exact(ext, n)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    if (len > (64u << 20)) {
      ADD_FAILURE() << "a frame header announcing " << len << " bytes";
      return std::nullopt;
    }
    f.payload.resize(len);
    if (len > 0 && !read_exact(f.payload.data(), len)) return std::nullopt;
    return f;
  }
  bool timed_out() const { return timed_out_; }

 private:
  bool read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit_.count())) <= 0) {
        timed_out_ = true;
        return false;
      }
      const ssize_t got = ::recv(fd_, out, n, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_;
  std::chrono::milliseconds limit_;
  bool timed_out_ = false;
};

// A masked client frame with FIN set.
Bytes client_frame(std::uint8_t opcode, const Bytes& payload) {
  Bytes f{static_cast<std::uint8_t>(0x80 | opcode), static_cast<std::uint8_t>(0x80 | payload.size())};
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.insert(f.end(), mask, mask + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
  return f;
}

void send_all(int fd, const Bytes& b) {
  std::size_t at = 0;
  while (at < b.size()) {
    const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// A room message of `size` bytes that tells its index and is filled with it.
EncodedMessage numbered_message(std::uint32_t index, std::size_t size) {
  Bytes b(size, static_cast<std::uint8_t>(index));
  std::memcpy(b.data(), &index, sizeof index);
  return std::make_shared<const Bytes>(std::move(b));
}

// Frames the connection writes several at a time reach the peer whole and in order, while the
// peer pings all along and the pongs the WebSocket layer writes by itself go between them, never
// inside one; once the peer closes, the close reply is the last frame and nothing follows it.
TEST(WsOutbound, GatheredFramesArriveWholeInOrderWithPongsOnlyBetweenThem) {
  Server server;
  Client peer;
  peer.ws.next_layer().open(tcp::v4());
  // A small receive buffer keeps the host's writes partial and long, so pongs fall due meanwhile.
  peer.ws.next_layer().set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  ASSERT_FALSE(peer.connect(server.port, board_path("g1")));
  EXPECT_EQ(peer.read(), kEmptyStep1);
  auto room = server.rooms->room("board:g1");
  ASSERT_TRUE(room);
  const int fd = peer.ws.next_layer().native_handle();

  constexpr std::uint32_t kCount = 400;
  constexpr std::uint32_t kCloseAfter = 300;
  auto size_of = [](std::uint32_t i) -> std::size_t { return 4 + (i * 7919u) % 70'000u; };
  for (std::uint32_t i = 0; i < kCount; ++i) room->sender.send(numbered_message(i, size_of(i)));

  std::atomic<bool> pinging{true};
  std::thread pinger([&] {
    for (std::uint8_t n = 0; pinging.load(); ++n) {
      send_all(fd, client_frame(0x9, Bytes{n, n, n}));
      std::this_thread::sleep_for(200us);
    }
  });

  RawFrames frames(fd, 5000ms);
  std::uint32_t expected = 0;
  std::size_t pongs = 0;
  bool closed = false;
  while (auto f = frames.next()) {
    if (f->first == 0x8A) {
      ++pongs;
      ASSERT_EQ(f->payload.size(), 3u);
      continue;
    }
    if (f->first == 0x88) {
      closed = true;
      break;
    }
    ASSERT_EQ(f->first, 0x82) << "after " << expected << " messages";
    ASSERT_LT(expected, kCount);
    ASSERT_EQ(f->payload, *numbered_message(expected, size_of(expected))) << expected;
    if (++expected == kCloseAfter) {
      pinging = false;
      pinger.join();
      send_all(fd, client_frame(0x8, Bytes{0x03, 0xe8}));
    }
  }
  if (pinger.joinable()) {
    pinging = false;
    pinger.join();
  }
  EXPECT_FALSE(frames.timed_out());
  EXPECT_TRUE(closed);
  EXPECT_GE(expected, kCloseAfter);
  EXPECT_GT(pongs, 0u);
  EXPECT_FALSE(frames.next().has_value()) << "a frame after the close reply";
  EXPECT_FALSE(frames.timed_out());
}

TEST(WsServer, StopEndsEveryConnectionEvenWithAPeerThatStopsReading) {
  SyncTiming timing;
  timing.write_deadline = 300ms;
  timing.close_linger = 200ms;
  Server server(timing);
  Client stuck;
  ASSERT_FALSE(stuck.connect(server.port, board_path("s1")));
  ::setsockopt(stuck.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF,
               std::array<int, 1>{4096}.data(), sizeof(int));
  Client writer;
  ASSERT_FALSE(writer.connect(server.port, board_path("s1")));
  EXPECT_EQ(writer.read(), kEmptyStep1);
  // Enough updates to fill every buffer on the way to the peer that never reads.
  ydoc::Doc doc;
  std::vector<Bytes> updates;
  auto sub = doc.observe_update_v1(
      [&updates](std::span<const std::uint8_t> u) { updates.emplace_back(u.begin(), u.end()); });
  const std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < 200; ++i) (void)doc.text("t").insert(0, chunk);
  std::thread drain([&writer] {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code ec;
      writer.ws.read(b, ec);
      if (ec) return;
    }
  });
  for (const auto& u : updates) {
    beast::error_code ec;
    writer.ws.write(asio::buffer(encode_sync_message(msg::Sync{Update{u}})), ec);
    if (ec) break;
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop(5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  beast::error_code ignored;
  writer.ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  drain.join();
}

// A raw peer on a blocking socket, reading with a time limit: the host's bytes as they are.
class RawPeer {
 public:
  explicit RawPeer(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{3, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Exactly `n` bytes, or what came before the end or the time limit.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    beast::error_code ec;
    const std::size_t got = asio::read(socket_, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // Everything up to the host's end of the connection; "<still open>" after the time limit.
  std::string read_to_end() {
    std::string out;
    for (;;) {
      char buf[512];
      const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) return errno == EAGAIN ? out + "<still open>" : out + "<reset>";
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

const std::string kSwitchingProtocols =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: Boost.Beast/345\r\n\r\n";

// The host's bytes on the wire: its 101 answer, a refusal's close frame, and its answer to each
// fault of a peer's (a close frame with the code and no reason, then its end of the connection).
TEST(WsWire, HandshakeRefusalAndEveryFaultAnsweredAsAlways) {
  SyncTiming timing;
  timing.refusal_linger = 200ms;
  Server server(timing);
  {
    RawPeer peer(server.port);
    peer.send(upgrade_request(server.port, "/", ""));
    EXPECT_EQ(peer.read_to_end(),
              kSwitchingProtocols + std::string("\x88\x0f\x11\x31office-closed", 17));
  }
  // Requests that look like upgrades but cannot be taken: a 400 with the reason, then the end.
  const std::string upgrade_headers =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: ";
  const std::string server_header = "\r\nServer: Boost.Beast/345\r\n\r\n";
  {
    RawPeer peer(server.port);
    peer.send("GET /x HTTP/1.1\r\n" + upgrade_headers +
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(peer.read_to_end(),
              bad_request + "45" + server_header + "The WebSocket handshake Host field is missing");
  }
  {
    RawPeer peer(server.port);
    peer.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade_headers +
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==A\r\n\r\n");
    EXPECT_EQ(peer.read_to_end(), bad_request + "58" + server_header +
                                      "The WebSocket handshake Sec-WebSocket-Key field is invalid");
  }
  const std::string step1("\x82\x04\x00\x00\x01\x00", 6);
  const std::string key(4, '\0');  // masks nothing
  const auto close_frame = [](std::uint16_t code) {
    return std::string{'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code)};
  };
  const struct {
    const char* what;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"unmasked frame", std::string("\x82\x01x", 3), close_frame(1002)},
      {"reserved bit", "\xC2\x80" + key, close_frame(1002)},
      {"unknown opcode", "\x83\x80" + key, close_frame(1002)},
      {"fragmented ping", "\x09\x80" + key, close_frame(1002)},
      {"continuation without a message", "\x80\x80" + key, close_frame(1002)},
      {"text that is not UTF-8", "\x81\x81" + key + "\xFF", close_frame(1007)},
      {"close of one byte", "\x88\x81" + key + "\x03", close_frame(1002)},
      {"close with an invalid code", "\x88\x82" + key + "\x03\xED", close_frame(1002)},
      // The peer's close is answered with its code alone (no reason), or 1000.
      {"close with a code and reason", "\x88\x85" + key + "\x03\xE9" + "bye", close_frame(1001)},
      {"close without a code", "\x88\x80" + key, close_frame(1000)},
      {"a ping, then a close", "\x89\x82" + key + "hi" + "\x88\x80" + key,
       std::string("\x8A\x02hi", 4) + close_frame(1000)},
      // A frame over the limit gets no close frame: the connection just ends.
      {"frame over the limit", std::string("\x82\xFF\x00\x00\x00\x00\x01\x00\x00\x01", 10) + key, ""},
  };
  for (const auto& c : cases) {
    RawPeer peer(server.port);
    peer.send(upgrade_request(server.port, board_path("wire"), ""));
    ASSERT_EQ(peer.read(kSwitchingProtocols.size() + step1.size()), kSwitchingProtocols + step1)
        << c.what;
    peer.send(c.sent);
    EXPECT_EQ(peer.read_to_end(), c.answer) << c.what;
  }
}

TEST(WsServer, StopWithNoConnectionClosesTheListener) {
  Server server;
  const auto port = server.port;
  EXPECT_TRUE(server.stop());
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace vardel

namespace {
// VARDEL_TEST_LOG=1 shows the server's log lines while a test runs.
class StderrSink final : public vardel::log::Sink {
 public:
  void write(const vardel::log::Record& r) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "[%s] %.*s: %.*s\n", std::string(vardel::log::level_name(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(),
                 static_cast<int>(r.message.size()), r.message.data());
  }

 private:
  std::mutex mutex_;
};
const bool kLogToStderr = [] {
  if (std::getenv("VARDEL_TEST_LOG") != nullptr) {
    vardel::log::set_sink(std::make_shared<StderrSink>());
    vardel::log::set_filter(vardel::log::Filter::parse("trace"));
  }
  return true;
}();
}  // namespace
