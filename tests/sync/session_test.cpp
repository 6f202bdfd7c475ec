#include "sync/websocket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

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
#include "mem_rooms.hpp"

namespace vardel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kOffice = "office0001";

// Runs `op` to its end on `io` (driven by the caller's threads) and waits at most `limit`.
template <class T>
std::optional<T> run_on(asio::io_context& io, asio::awaitable<T> op,
                        std::chrono::milliseconds limit = 5000ms) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(io, std::move(op), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

bool run_void(asio::io_context& io, asio::awaitable<void> op,
              std::chrono::milliseconds limit = 5000ms) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(io, std::move(op), [&done](std::exception_ptr) { done.set_value(); });
  return fut.wait_for(limit) == std::future_status::ready;
}

// The server on its own threads, with in-memory rooms.
class Server {
 public:
  explicit Server(SyncTiming timing = {})
      : rooms(std::make_shared<testing::MemRoomAccess>(kOffice)) {
    tcp::acceptor listener(io.get_executor(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    tasks = spawn_sync_server(std::move(listener), rooms, std::move(timing));
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  bool stop(std::chrono::milliseconds limit = 5000ms) {
    if (stopped) return true;
    stopped = true;
    return run_void(io, stop_server_tasks(tasks), limit);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<testing::MemRoomAccess> rooms;
  ServerTasks tasks;
  unsigned short port = 0;
  std::vector<std::thread> threads;
  bool stopped = false;
};

void set_timeouts(int fd, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking WebSocket client (the test thread drives it); reads time out after a few seconds.
struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  beast::error_code connect(unsigned short port, const std::string& path,
                            std::optional<std::string> origin = std::nullopt) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    set_timeouts(ws.next_layer().native_handle(), 5000ms);
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    ws.binary(true);
    return ec;
  }
  Bytes read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) {
      std::fprintf(stderr, "client read failed: %s\n", ec.message().c_str());
      return {};
    }
    const auto d = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    return Bytes(p, p + d.size());
  }
  beast::error_code read_error() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) ws.read(buffer, ec);
    return ec;
  }
  void send(const Bytes& b) { ws.write(asio::buffer(b)); }
};

// A client that reads all the time on a thread of its own (and so answers every ping), keeping
// what it receives.
struct ReadingClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::mutex mutex;
  std::vector<Bytes> received;
  std::atomic<bool> ended{false};
  std::thread thread;

  bool connect(unsigned short port, const std::string& path) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    if (ec) return false;
    ws.binary(true);
    read_more();
    thread = std::thread([this] { io.run(); });
    return true;
  }
  void read_more() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        return;
      }
      const auto d = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      {
        std::lock_guard lock(mutex);
        received.emplace_back(p, p + d.size());
      }
      buffer.consume(buffer.size());
      read_more();
    });
  }
  void send(Bytes bytes) {
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    asio::post(io, [this, shared] {
      ws.async_write(asio::buffer(*shared), [shared](beast::error_code, std::size_t) {});
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
  ~ReadingClient() {
    asio::post(io, [this] {
      beast::error_code ignored;
      ws.next_layer().close(ignored);
    });
    if (thread.joinable()) thread.join();
  }
};

// Raw bytes to the sync port, then everything the server sends until it closes.
std::string raw_exchange(unsigned short port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  set_timeouts(s.native_handle(), 5000ms);
  asio::write(s, asio::buffer(request));
  std::string out;
  beast::error_code ec;
  char buf[512];
  for (;;) {
    const auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

std::string upgrade_request(unsigned short port, const std::string& path,
                            const std::string& extra) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

Bytes text_update(const char* text) {
  ydoc::Doc doc;
  Bytes update;
  auto sub = doc.observe_update_v1(
      [&update](std::span<const std::uint8_t> u) { update.assign(u.begin(), u.end()); });
  (void)doc.text("t").insert(0, text);
  return update;
}

std::string board_path(const char* board) {
  return std::string("/office:") + kOffice + "/board:" + board;
}

const Bytes kEmptyStep1 = {0x00, 0x00, 0x01, 0x00};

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
  const auto started = std::chrono::steady_clock::now();
  char buf[64];
  beast::error_code ec;
  while (!ec) c.ws.next_layer().read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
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
