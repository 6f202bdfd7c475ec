// Peers that send what a well-behaved client never would: updates no Yjs peer could read back,
// cheap messages that ask for expensive answers, huge runs of deletions. The room must stay
// readable and responsive for everyone else, and memory must follow what the room keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <list>

#include <boost/asio/detached.hpp>

#include "common/log.hpp"
#include "sync/connection_limits.hpp"
#include "ws_clients.hpp"
#include "ydoc/lib0.hpp"

namespace vardel {
namespace {

using namespace testing;

// The string "abc" in the root text "t" by client 77, then a GC struct of length 0: yjs takes
// this update in, and from then on every Yjs peer that receives the document from it fails.
Bytes empty_struct_update() {
  return {1, 2, 77, 0, 0x04, 1, 1, 't', 3, 'a', 'b', 'c', 0x00, 0, 0};
}

Bytes step2(const Bytes& update) { return encode_sync_message(msg::Sync{Step2{update}}); }

ydoc::Doc doc_of_step2(const Bytes& frame) {
  ydoc::Doc d;
  auto messages = read_sync_messages(frame);
  EXPECT_TRUE(messages);
  EXPECT_EQ(messages->size(), 1u);
  const auto& s2 = std::get<Step2>(std::get<msg::Sync>(messages->at(0)).step);
  EXPECT_TRUE(d.apply_update_v1(s2.update));
  return d;
}

// Under AddressSanitizer freed memory waits in its quarantine, so what the process holds says
// nothing about what the host keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

// VmHWM and VmRSS of this process, in bytes.
std::size_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}

// An update message of `n` one-clock GC structs of `client` (two bytes each on the wire).
Bytes gc_run_message(std::uint64_t client, std::uint64_t n) {
  ydoc::Encoder e(2 * n + 32);
  e.write_var_uint(1);
  e.write_var_uint(n);
  e.write_var_uint(client);
  e.write_var_uint(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    e.write_u8(0);
    e.write_var_uint(1);
  }
  e.write_var_uint(0);
  return encode_sync_message(msg::Sync{Update{e.take()}});
}

TEST(HostilePeer, UpdateNoPeerCouldReadIsRefusedAndTheSenderDropped) {
  Server server;
  Client bad;
  ASSERT_FALSE(bad.connect(server.port, board_path("z1")));
  EXPECT_EQ(bad.read(), kEmptyStep1);
  bad.send(step2(empty_struct_update()));
  EXPECT_TRUE(bad.read_error());

  // Nothing of it was kept: a joiner gets an empty state vector and an empty document.
  Client joiner;
  ASSERT_FALSE(joiner.connect(server.port, board_path("z1")));
  EXPECT_EQ(joiner.read(), kEmptyStep1);
  joiner.send(encode_sync_message(msg::Sync{Step1{}}));
  ydoc::Doc copy = doc_of_step2(joiner.read());
  EXPECT_TRUE(copy.state_vector().empty());

  // The room goes on for honest peers.
  joiner.send(encode_sync_message(msg::Sync{Update{text_update("ok")}}));
  EXPECT_EQ(read_sync_messages(joiner.read())->size(), 1u);
}

// Many requests in one frame are answered once each: one step 2 for every step 1 (from the
// lowest clock any of them named, which answers each), one whole awareness for every query.
TEST(HostilePeer, RepeatedRequestsInOneFrameAreAnsweredOnce) {
  Server server;
  Client a;
  ASSERT_FALSE(a.connect(server.port, board_path("z2")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  const Bytes update = text_update("hello");
  a.send(encode_sync_message(msg::Sync{Update{update}}));
  (void)a.read();  // its own update back
  const AwarenessUpdate mine = {{1234, {1, "{\"user\":{\"name\":\"A\"}}"}}};
  a.send(encode_sync_message(msg::Awareness{mine}));
  (void)a.read();

  ydoc::Doc d;
  ASSERT_TRUE(d.apply_update_v1(update));
  const auto client = d.state_vector().begin()->first;
  Bytes frame;
  for (int i = 0; i < 300; ++i) {
    const Bytes query = encode_sync_message(msg::AwarenessQuery{});
    frame.insert(frame.end(), query.begin(), query.end());
    // The peer claims to have all of it, then part of it.
    const Bytes s1 = encode_sync_message(
        msg::Sync{Step1{{{client, i == 150 ? std::uint64_t{2} : std::uint64_t{5}}}}});
    frame.insert(frame.end(), s1.begin(), s1.end());
  }
  a.send(frame);
  // The first request was a query: the awareness comes first, then one step 2.
  EXPECT_EQ(a.read(), encode_sync_message(msg::Awareness{mine}));
  auto reply = read_sync_messages(a.read());
  ASSERT_TRUE(reply && reply->size() == 1u);
  const auto& s2 = std::get<Step2>(std::get<msg::Sync>(reply->at(0)).step);
  ydoc::Doc src;
  ASSERT_TRUE(src.apply_update_v1(update));
  // What the lowest state vector lacks: "llo".
  ydoc::StateVector sv{{client, 2}};
  EXPECT_EQ(s2.update, *src.diff_v1(ydoc::encode_state_vector(sv)));
  // Nothing else was queued: the next answer is to the next request.
  a.send(encode_sync_message(msg::AwarenessQuery{}));
  EXPECT_EQ(a.read(), encode_sync_message(msg::Awareness{mine}));
}

// 5,000 awareness queries in one 5 KB frame against an awareness of about 1 MiB (16 clients near
// the state limit): one reply of that size, and the room's other peer is answered at once.
TEST(HostilePeer, AwarenessQueryFloodCostsOneReplyAndStallsNobody) {
  Server server;
  Client a;
  ASSERT_FALSE(a.connect(server.port, board_path("z10")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  AwarenessUpdate heavy;
  for (std::uint64_t c = 1; c <= 16; ++c)
    heavy[c] = {1, "\"" + std::string(kMaxAwarenessStateBytes - 16, 'a') + "\""};
  const Bytes whole = encode_sync_message(msg::Awareness{heavy});
  a.send(whole);
  EXPECT_EQ(a.read().size(), whole.size());

  ReadingClient b;
  ASSERT_TRUE(b.connect(server.port, board_path("z10")));
  while (b.count() < 2) std::this_thread::sleep_for(1ms);  // its step 1 and the awareness
  Bytes frame;
  const Bytes query = encode_sync_message(msg::AwarenessQuery{});
  for (int i = 0; i < 5000; ++i) frame.insert(frame.end(), query.begin(), query.end());
  const std::size_t before = status_bytes("VmRSS:");
  a.send(frame);
  const auto sent = std::chrono::steady_clock::now();
  b.send(encode_sync_message(msg::Sync{Step1{}}));
  while (b.count() < 3 && std::chrono::steady_clock::now() - sent < 5s)
    std::this_thread::sleep_for(1ms);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 100ms);
  EXPECT_EQ(a.read().size(), whole.size());  // one whole awareness
  if (kMemoryTells) {
    EXPECT_LT(status_bytes("VmRSS:"), before + (64u << 20));
  }
  // Nothing else was queued: the next answer is to the next request.
  a.send(encode_sync_message(msg::Sync{Step1{}}));
  EXPECT_LT(a.read().size(), 64u);
}

// 1,000 step 1 messages in one 4 KB frame against a document of about 1 MiB: one reply of that
// size, and the room's other peer is answered at once.
TEST(HostilePeer, StepOneFloodCostsOneReplyAndStallsNobody) {
  Server server;
  Client a;
  ASSERT_FALSE(a.connect(server.port, board_path("z3")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  const Bytes update = text_update(std::string(1 << 20, 'x'));
  a.send(encode_sync_message(msg::Sync{Update{update}}));
  (void)a.read();

  ReadingClient b;
  ASSERT_TRUE(b.connect(server.port, board_path("z3")));
  Bytes frame;
  for (int i = 0; i < 1000; ++i) {
    const Bytes s1 = encode_sync_message(msg::Sync{Step1{}});
    frame.insert(frame.end(), s1.begin(), s1.end());
  }
  const std::size_t before = status_bytes("VmRSS:");
  a.send(frame);
  const auto sent = std::chrono::steady_clock::now();
  b.send(encode_sync_message(msg::AwarenessQuery{}));
  while (b.count() < 2 && std::chrono::steady_clock::now() - sent < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 100ms);
  EXPECT_EQ(a.read().size(), step2(update).size());  // one step 2 with the whole text
  EXPECT_LT(status_bytes("VmRSS:"), before + (64u << 20));
}

// A peer that asks for the document again and again, each time in a frame of its own, without
// reading: each request waits until the last answer has left (more than the sockets hold), and
// once the peer reads it gets every answer, whole and in turn.
TEST(HostilePeer, RequestsInFramesOfTheirOwnAreAnsweredOneAtATime) {
  Server server;
  Client slow;
  slow.ws.next_layer().open(tcp::v4());
  slow.ws.next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  ASSERT_FALSE(slow.connect(server.port, board_path("q2")));
  EXPECT_EQ(slow.read(), kEmptyStep1);
  const Bytes update = text_update(std::string(8 << 20, 'x'));
  slow.send(encode_sync_message(msg::Sync{Update{update}}));
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i) slow.send(encode_sync_message(msg::Sync{Step1{}}));
  std::this_thread::sleep_for(200ms);

  // The peer's own update comes back too, before or among the answers.
  int answers = 0;
  int echoes = 0;
  for (int i = 0; i < kRequests + 1; ++i) {
    const Bytes got = slow.read();
    ASSERT_EQ(got.size(), step2(update).size()) << "message " << i;
    answers += got[1] == 1;  // sync step 2
    echoes += got[1] == 2;   // update
  }
  EXPECT_EQ(answers, kRequests);
  EXPECT_EQ(echoes, 1);
}

// A run of one-clock GC structs (two bytes each on the wire) costs one struct in the room, and
// the room's other peer is answered at once afterwards.
TEST(HostilePeer, RunOfGcStructsCostsWhatTheRoomKeeps) {
  Server server;
  Client a;
  ASSERT_FALSE(a.connect(server.port, board_path("z4")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  constexpr std::uint64_t n = 12'000'000;  // 24 MB on the wire
  Bytes message = gc_run_message(77, n);
  const std::size_t wire = message.size();
  const std::size_t before = status_bytes("VmHWM:");
  a.send(message);
  message = {};
  // Decoding 12,000,000 structs takes seconds under the sanitizers.
  const Bytes echoed = a.read(60000ms);  // the room's update: one GC struct
  EXPECT_LT(echoed.size(), 32u);
  // The client's copies of the message count too; 112 bytes per struct would be 1.3 GB.
  EXPECT_LT(status_bytes("VmHWM:"), before + 4 * wire);

  Client b;
  ASSERT_FALSE(b.connect(server.port, board_path("z4")));
  (void)b.read();
  const auto asked = std::chrono::steady_clock::now();
  b.send(encode_sync_message(msg::Sync{Step1{}}));
  ydoc::Doc copy = doc_of_step2(b.read());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
  EXPECT_EQ(copy.state_vector().at(77), n);
}

// The 60 MB run of one-clock GC structs takes a while to decode; the room's other peer
// is answered all the while, since the room is held only while the decoded update integrates.
TEST(HostilePeer, ALargeUpdateIsDecodedWithoutHoldingTheRoom) {
  Server server;
  Client a;
  ASSERT_FALSE(a.connect(server.port, board_path("z9")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  ReadingClient b;
  ASSERT_TRUE(b.connect(server.port, board_path("z9")));
  while (b.count() < 1) std::this_thread::sleep_for(1ms);  // its step 1

  // The 60 MB; a fifth of it under the sanitizers, where it still takes seconds.
  Bytes message = gc_run_message(78, kMemoryTells ? 30'000'000 : 6'000'000);
  std::atomic<bool> applied{false};
  std::thread sender([&] {
    a.send(message);
    message = {};
    (void)a.read(60000ms);  // the room's update: one GC struct
    applied = true;
  });
  auto slowest = std::chrono::steady_clock::duration::zero();
  int answered = 0;
  while (!applied) {
    const std::size_t seen = b.count();
    const auto asked = std::chrono::steady_clock::now();
    b.send(encode_sync_message(msg::AwarenessQuery{}));
    while (b.count() == seen && std::chrono::steady_clock::now() - asked < 10s)
      std::this_thread::sleep_for(200us);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    ++answered;
    std::this_thread::sleep_for(2ms);
  }
  sender.join();
  EXPECT_LT(slowest, 100ms) << answered << " queries";
}

// One client's awareness state is a cursor and a name: one far larger ends the connection.
TEST(HostilePeer, AwarenessStateOverTheLimitEndsTheConnection) {
  Server server;
  Client a;
  ASSERT_FALSE(a.connect(server.port, board_path("z5")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  const AwarenessUpdate fine = {{1, {1, "\"" + std::string(1000, 'x') + "\""}}};
  a.send(encode_sync_message(msg::Awareness{fine}));
  EXPECT_EQ(a.read(), encode_sync_message(msg::Awareness{fine}));
  const AwarenessUpdate huge = {{1, {2, std::string(kMaxAwarenessStateBytes + 1, ' ')}}};
  a.send(encode_sync_message(msg::Awareness{huge}));
  EXPECT_TRUE(a.read_error());
  Client b;
  ASSERT_FALSE(b.connect(server.port, board_path("z5")));
  EXPECT_EQ(b.read(), kEmptyStep1);  // and the peer's clients left with it
}

// A room's broadcast holds at most its byte bound for a peer that does not keep up; the peer
// behind it is told it lagged and goes on from the oldest message still held.
TEST(HostilePeer, BroadcastHoldsAtMostItsByteBound) {
  log::ScopedCapture capture;
  asio::io_context io;
  RoomSender sender = make_room_sender();
  auto subscription = sender.subscribe();
  const std::size_t size = 1u << 20;
  for (std::size_t i = 0; i < 40; ++i) {
    Bytes b(size, 0);
    b[0] = static_cast<std::uint8_t>(i);
    sender.send(std::make_shared<const Bytes>(std::move(b)));
  }
  EXPECT_EQ(sender.held(), BROADCAST_MAX_BYTES / size);
  auto [tx, rx] = runtime::bounded_queue<EncodedMessage>(OUTBOUND_QUEUE_CAPACITY);
  runtime::CancellationToken token;
  asio::co_spawn(io, forward_room_broadcast(std::move(subscription), std::move(tx), token),
                 asio::detached);
  io.run_for(200ms);
  EXPECT_TRUE(capture.sink().contains(
      log::Level::error, "vardel_host::y_sync",
      "y-sync: peer lagged 8 broadcast updates; peer state diverged until its next sync-step-1 "
      "round-trip"));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ((**first)[0], 8);
  token.cancel();
  io.run_for(100ms);
}

// A peer that stops reading, in a room that keeps sending large messages: its connection holds
// a few of them, not its queues' 128, and once it reads again it is told it lagged and goes on
// from the oldest message the room still holds.
TEST(HostilePeer, APeerThatStopsReadingHoldsFewMessagesBeyondTheBroadcast) {
  log::ScopedCapture capture;
  Server server;
  Client slow;
  slow.ws.next_layer().open(tcp::v4());
  slow.ws.next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  ASSERT_FALSE(slow.connect(server.port, board_path("q1")));
  EXPECT_EQ(slow.read(), kEmptyStep1);
  auto room = server.rooms->room("board:q1");
  ASSERT_TRUE(room);

  constexpr std::size_t size = 512 * 1024;
  constexpr std::uint32_t count = 200;
  std::vector<std::weak_ptr<const Bytes>> sent;
  for (std::uint32_t i = 0; i < count; ++i) {
    Bytes b(size, 0);
    std::memcpy(b.data(), &i, sizeof i);
    auto m = std::make_shared<const Bytes>(std::move(b));
    sent.push_back(m);
    room->sender.send(std::move(m));
  }
  auto alive = [&] {
    std::size_t n = 0;
    for (auto& w : sent) n += !w.expired();
    return n;
  };
  // The connection's tasks fill what they may hold, then wait for the peer.
  std::size_t last = alive();
  auto still_since = std::chrono::steady_clock::now();
  const auto until = still_since + 5s;
  while (std::chrono::steady_clock::now() < until &&
         std::chrono::steady_clock::now() - still_since < 300ms) {
    std::this_thread::sleep_for(20ms);
    if (const std::size_t now = alive(); now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
  const std::size_t in_broadcast = room->sender.held();
  ASSERT_GE(last, in_broadcast);
  const std::size_t in_connection = (last - in_broadcast) * size;
  EXPECT_EQ(in_broadcast, BROADCAST_MAX_BYTES / size);
  // Both queues' bytes, and one message each in the hands of the two forwarders and the write.
  EXPECT_LE(in_connection, OUTBOUND_QUEUE_MAX_BYTES + FRAME_QUEUE_MAX_BYTES + 3 * size);

  std::uint32_t index = 0;
  std::uint32_t previous = 0;
  bool jumped = false;
  while (index + 1 < count) {
    const Bytes got = slow.read();
    ASSERT_EQ(got.size(), size);
    std::memcpy(&index, got.data(), sizeof index);
    jumped = jumped || index > previous + 1;
    previous = index;
  }
  EXPECT_TRUE(jumped);
  bool lagged = false;
  for (auto& l : capture.sink().lines()) lagged = lagged || l.message.starts_with("y-sync: peer lagged ");
  EXPECT_TRUE(lagged);
}

// After one large message the connection's read buffer shrinks back: peers that each sent one
// stay connected without holding its size.
TEST(HostilePeer, ReadBufferShrinksAfterALargeMessage) {
  Server server;
  const std::string big(24u << 20, 'a');
  const std::size_t before = status_bytes("VmRSS:");
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < 6; ++i) {
    auto c = std::make_unique<Client>();
    ASSERT_FALSE(c->connect(server.port, board_path("z6")));
    EXPECT_EQ(c->read(), kEmptyStep1);
    c->ws.text(true);
    c->ws.write(asio::buffer(big));
    c->ws.binary(true);
    c->send(encode_sync_message(msg::AwarenessQuery{}));
    EXPECT_EQ(c->read(), encode_sync_message(msg::Awareness{}));
    peers.push_back(std::move(c));
  }
  // Freed memory goes back to the system a moment later.
  if (!kMemoryTells) return;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (status_bytes("VmRSS:") > before + (32u << 20) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_LT(status_bytes("VmRSS:"), before + (32u << 20));
}

TEST(HostilePeer, ConnectionsPerAddressAndInAllAreLimited) {
  log::ScopedCapture capture;
  SyncTiming timing;
  timing.max_connections_per_address = 3;
  timing.max_connections = 5;
  Server server(timing);
  // Loopback peers count only towards the total (the per-address rule is below).
  auto from = [&](const char* source) {
    auto c = std::make_unique<Client>();
    c->ws.next_layer().open(tcp::v4());
    c->ws.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    return c;
  };
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(from(i % 2 ? "127.0.0.2" : "127.0.0.1"));
    ASSERT_FALSE(open.back()->connect(server.port, board_path("z7")));
    EXPECT_EQ(open.back()->read(), kEmptyStep1);
  }
  for (int i = 0; i < 2; ++i) {
    auto refused = from("127.0.0.3");
    EXPECT_TRUE(refused->connect(server.port, board_path("z7")));  // five are open in all
  }
  // A connection that ends gives its place back.
  open.back()->ws.close(websocket::close_code::normal);
  open.pop_back();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    auto again = from("127.0.0.3");
    admitted = !again->connect(server.port, board_path("z7"));
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
  int lines = 0;
  for (auto& l : capture.sink().lines())
    lines += l.message.starts_with("Refused a sync connection from 127.0.0.3: ");
  EXPECT_EQ(lines, 1);  // once per address and minute
  EXPECT_TRUE(capture.sink().contains(
      log::Level::warn, "vardel_host::websocket",
      "Refused a sync connection from 127.0.0.3: 5 sync connections are open"));
}

TEST(HostilePeer, ConnectionLimitsPerAddress) {
  auto limits = std::make_shared<ConnectionLimits>(2, 4);
  const auto a = asio::ip::make_address("192.168.1.20");
  const auto b = asio::ip::make_address("192.168.1.21");
  std::list<ConnectionLimits::Slot> held;
  held.push_back(*limits->take(a));
  held.push_back(*limits->take(a));
  auto third = limits->take(a);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "2 connections from that address are open");
  held.push_back(*limits->take(b));
  held.push_back(*limits->take(asio::ip::make_address("127.0.0.1")));
  auto over = limits->take(asio::ip::make_address("192.168.1.22"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "4 sync connections are open");
  held.pop_front();  // one of a's ends
  EXPECT_TRUE(limits->take(a));
  EXPECT_TRUE(limits->should_log(a));
  EXPECT_FALSE(limits->should_log(a));
  EXPECT_TRUE(limits->should_log(b));
}

// Maps nested far deeper than any board nests them are refused whole; the room keeps nothing of
// them and goes on.
TEST(HostilePeer, DeeplyNestedMapsAreRefused) {
  Server server;
  Client a;
  ASSERT_FALSE(a.connect(server.port, board_path("z8")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  ydoc::Doc deep;
  {
    auto t = deep.transact();
    ydoc::MapRef m = deep.map("records").set_map("n");
    for (int i = 0; i < 5000; ++i) m = m.set_map("n");
  }
  a.send(encode_sync_message(msg::Sync{Update{deep.full_state_v1()}}));
  EXPECT_TRUE(a.read_error());
  Client b;
  ASSERT_FALSE(b.connect(server.port, board_path("z8")));
  EXPECT_EQ(b.read(), kEmptyStep1);
}

}  // namespace
}  // namespace vardel
