// The sync server on event loops: each connection is handed, once its upgrade request names the
// room, to the loop of that room.
#include "sync/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ws_clients.hpp"

namespace vardel {
namespace {

using namespace testing;

// The in-memory rooms, noting the thread each join ran on.
class ThreadNotingRooms final : public SyncRoomAccess {
 public:
  // Each join is recorded under the full requested name before the inner store parses it, so a
  // name that is then refused is noted as well.
  asio::awaitable<RoomChoice> open_and_join(std::string room_name) override {
    {
      // The block ends before the co_await, so the mutex is not held across a suspension, after
      // which the coroutine might resume on another thread.
      std::lock_guard lock(mutex_);
      // A set keeps one entry per distinct thread: three joins on one loop leave a size of 1, and
      // a second thread would make it 2.
      threads_[room_name].insert(std::this_thread::get_id());
    }
    co_return co_await rooms_.open_and_join(std::move(room_name));
  }
  asio::awaitable<void> leave(JoinedRoom& room) override { co_await rooms_.leave(room); }

  // Returns a copy made under the lock, so a test can walk it while the server's threads go on
  // joining.
  std::map<std::string, std::set<std::thread::id>> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  MemRoomAccess rooms_{kOffice};
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::thread::id>> threads_;
};

// A sync server whose accept loop runs on a context of two threads and whose connections run on
// three event loops (none: every connection stays on the accepting context).
struct LoopServer {
  explicit LoopServer(std::size_t loop_count) {
    // With a count of 0 `loops` stays null, and that null pointer is what spawn_sync_server
    // receives below.
    if (loop_count > 0) loops = std::move(*runtime::EventLoops::start(loop_count));
    // Port 0 lets the system pick a free port; it has to be read back before the listener is moved
    // into the server.
    tcp::acceptor listener(io.get_executor(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    tasks = spawn_sync_server(std::move(listener), rooms, SyncTiming{}, loops.get());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The order matters: the server tasks are stopped while the context's threads and the loops
  // still run, then the context's threads are joined, and the loops stop last because connections
  // run on them.
  ~LoopServer() {
    run_void(io, stop_server_tasks(tasks));
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    if (loops) loops->stop();
  }
  // Posts one task to each loop and blocks until it has told its thread, so it must be called from
  // outside the loops. Without loops the set is empty.
  std::set<std::thread::id> loop_threads() {
    std::set<std::thread::id> out;
    for (std::size_t i = 0; loops && i < loops->size(); ++i) {
      std::promise<std::thread::id> id;
      asio::post(loops->at(i), [&id] { id.set_value(std::this_thread::get_id()); });
      out.insert(id.get_future().get());
    }
    return out;
  }

  std::unique_ptr<runtime::EventLoops> loops;
  asio::io_context io;
  // Keeps io.run() from returning when the context has nothing to do. It is declared after `io`
  // because its initializer uses it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<ThreadNotingRooms> rooms = std::make_shared<ThreadNotingRooms>();
  ServerTasks tasks;
  unsigned short port = 0;
  std::vector<std::thread> threads;
};

TEST(RoomLoops, EveryPeerOfARoomIsServedOnTheLoopOfItsRoomAndRoomsSpreadOverTheLoops) {
  LoopServer server(3);
  const auto loop_threads = server.loop_threads();
  // Three distinct ids mean that each loop has a thread of its own, so below a thread id stands
  // for a loop.
  ASSERT_EQ(loop_threads.size(), 3u);

  constexpr int kRooms = 12;
  std::vector<std::unique_ptr<ReadingClient>> peers;
  for (int r = 0; r < kRooms; ++r) {
    for (int p = 0; p < 3; ++p) {
      auto peer = std::make_unique<ReadingClient>();
      ASSERT_TRUE(peer->connect(server.port, board_path(("b" + std::to_string(r)).c_str())));
      peers.push_back(std::move(peer));
    }
  }
  // Every peer's first sync, then one update per room reaching its three peers.
  const auto wait_for = [&](std::size_t count) {
    // The 5 s are one deadline shared by all the peers of a call, not a fresh allowance for each.
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (auto& p : peers) {
      while (p->count() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_GE(p->count(), count);
    }
  };
  wait_for(1);
  const Bytes framed = encode_sync_message(msg::Sync{Update{text_update("hi")}});
  // Peers were added room by room, three at a time, so index r * 3 is the first peer of room r:
  // room 4 has peers 12 to 14, and 12 sends.
  for (int r = 0; r < kRooms; ++r) peers[static_cast<std::size_t>(r) * 3]->send(framed);
  wait_for(2);
  for (auto& p : peers) {
    std::lock_guard lock(p->mutex);
    // Entry 0 is the first sync and entry 1 the update, which the sending peer gets back too.
    EXPECT_EQ(p->received[1], framed);
  }

  std::set<std::thread::id> used;
  const auto threads = server.rooms->threads();
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(kRooms));
  for (const auto& [room, ids] : threads) {
    ASSERT_EQ(ids.size(), 1u) << room << " was joined on more than one thread";
    EXPECT_TRUE(loop_threads.count(*ids.begin())) << room << " was joined off the loops";
    used.insert(*ids.begin());
  }
  EXPECT_GT(used.size(), 1u);
}

TEST(RoomLoops, ARoomsFirstPeerTakesTheLoopWithTheFewestPeersAndTheRoomKeepsItWhileItHasPeers) {
  auto loops = std::move(*runtime::EventLoops::start(3));
  auto table = std::make_shared<RoomLoops>(*loops);
  std::vector<RoomLoops::Lease> big;
  // All three loops start with no peers and the tie goes to loop 0; the later two leases follow
  // the room, giving loads of 3, 0, 0.
  for (int i = 0; i < 3; ++i) big.push_back(table->take("big"));
  std::vector<RoomLoops::Lease> held;
  // "small" takes loop 1 and "other" loop 2, then the second "small" joins loop 1: the loads
  // become 3, 2, 1.
  held.push_back(table->take("small"));
  held.push_back(table->take("other"));
  held.push_back(table->take("small"));
  for (const auto& lease : big) EXPECT_EQ(lease.executor(), loops->at(0));
  EXPECT_EQ(held[0].executor(), loops->at(1));
  EXPECT_EQ(held[1].executor(), loops->at(2));
  EXPECT_EQ(held[2].executor(), loops->at(1)) << "a later peer follows its room";
  {
    // This lease lives only to the end of the block; its release brings loop 2 back from 2 peers
    // to 1.
    const auto fresh = table->take("fresh");
    EXPECT_EQ(fresh.executor(), loops->at(2)) << "the loop with the fewest peers";
    EXPECT_EQ(table->peers_per_loop(), (std::vector<std::size_t>{3, 2, 2}));
  }
  big.clear();
  EXPECT_EQ(table->peers_per_loop(), (std::vector<std::size_t>{0, 2, 1}));
  // Loop 0 is empty by now, yet the room stays on loop 2. The temporary lease ends with the
  // statement, so the next line again starts from 0, 2, 1.
  EXPECT_EQ(table->take("other").executor(), loops->at(2)) << "a room with peers keeps its loop";
  EXPECT_EQ(table->take("big").executor(), loops->at(0)) << "a room without peers is chosen afresh";
}

TEST(RoomLoops, PeersOfOneRoomArrivingAtOnceShareOneLoopAndRoomsSpreadByPeers) {
  LoopServer server(3);
  const auto loop_threads = server.loop_threads();
  // Six rooms of two peers one after another: two rooms on each loop.
  std::vector<std::unique_ptr<ReadingClient>> peers;
  // The loads go 2, 0, 0, then 2, 2, 0, then 2, 2, 2; the next three rooms fill the loops the same
  // way, up to 4, 4, 4.
  for (int r = 0; r < 6; ++r) {
    for (int p = 0; p < 2; ++p) {
      auto peer = std::make_unique<ReadingClient>();
      ASSERT_TRUE(peer->connect(server.port, board_path(("s" + std::to_string(r)).c_str())));
      peers.push_back(std::move(peer));
    }
  }
  // Then twelve peers of one more room at once, from as many threads.
  std::vector<std::unique_ptr<ReadingClient>> crowd(12);
  {
    std::vector<std::thread> connecting;
    std::atomic<int> connected{0};
    for (auto& peer : crowd) {
      peer = std::make_unique<ReadingClient>();
      // The vector has its full size from the start, so each captured `peer` reference stays valid
      // and each thread touches only its own slot.
      connecting.emplace_back([&peer, &server, &connected] {
        if (peer->connect(server.port, board_path("crowd"))) ++connected;
      });
    }
    // Every thread is joined before the assertion, which may leave the test: destroying a joinable
    // std::thread ends the process.
    for (auto& t : connecting) t.join();
    ASSERT_EQ(connected.load(), 12);
  }
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (auto* list : {&peers, &crowd}) {
    for (auto& p : *list) {
      // A first message shows that the peer's session has begun, so its join is already in the map
      // read below.
      while (p->count() < 1 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_GE(p->count(), 1u);
    }
  }
  std::map<std::thread::id, int> rooms_per_loop;
  for (const auto& [room, ids] : server.rooms->threads()) {
    ASSERT_EQ(ids.size(), 1u) << room << " was joined on more than one thread";
    EXPECT_TRUE(loop_threads.count(*ids.begin())) << room;
    // The crowd's room is left out, since it adds a third room to one of the loops.
    if (room.find("crowd") == std::string::npos) ++rooms_per_loop[*ids.begin()];
  }
  ASSERT_EQ(rooms_per_loop.size(), 3u);
  for (const auto& [thread, rooms] : rooms_per_loop) EXPECT_EQ(rooms, 2);
}

// A masked binary frame as a client sends it.
std::string client_frame(const Bytes& payload) {
  std::string out;
  out += static_cast<char>(0x82);
  // The top bit marks the frame as masked and the other seven hold the length, so the payload may
  // have at most 125 bytes: 126 and 127 announce a longer length field.
  out += static_cast<char>(0x80 | payload.size());
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (auto m : mask) out += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out += static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  return out;
}

// The server's first messages after its 101 answer, until `count` have come or 5 s passed.
std::vector<Bytes> server_messages(tcp::socket& s, asio::io_context& io, std::size_t count) {
  std::string in;
  const auto end = std::chrono::steady_clock::now() + 5000ms;
  std::vector<Bytes> out;
  // npos means that the HTTP answer is not complete yet; afterwards this is the offset of the
  // first frame not yet taken.
  std::size_t at = std::string::npos;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    char buf[512];
    // Once the deadline has passed `left` is zero or negative, so the wait is raised to 1 ms.
    auto [ec, n] = run_within(io, s, std::max(left, 1ms),
                              [&](auto handler) { s.async_read_some(asio::buffer(buf), handler); });
    if (ec) break;
    in.append(buf, n);
    if (at == std::string::npos) {
      // The whole buffer is searched again after each read, because the blank line may arrive
      // split. Frames that came with the answer are parsed in the same pass.
      const auto head = in.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      EXPECT_EQ(in.substr(0, 12), "HTTP/1.1 101");
      at = head + 4;
    }
    // Server frames are unmasked and, here, short.
    while (in.size() >= at + 2 &&
           in.size() >= at + 2 + (static_cast<unsigned char>(in[at + 1]) & 0x7f)) {
      // An empty step 1 is 82 04 00 00 01 00: the length is 4 and `at` moves on by 6. A frame
      // still incomplete waits for the next read.
      const std::size_t len = static_cast<unsigned char>(in[at + 1]) & 0x7f;
      const auto* p = reinterpret_cast<const std::uint8_t*>(in.data() + at + 2);
      out.emplace_back(p, p + len);
      at += 2 + len;
    }
  }
  // May hold fewer than `count` messages after an error or timeout, or more when one read brought
  // several, so callers check the size.
  return out;
}

TEST(RoomLoops, FramesSentWithTheUpgradeRequestAreReadAsTheFirstFrames) {
  // With 0 loops the connection stays on the accepting context; with 3 it changes loops after the
  // request was read, and the bytes read along with it must not get lost.
  for (const std::size_t loop_count : {0u, 3u}) {
    SCOPED_TRACE(loop_count);
    LoopServer server(loop_count);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
    // The request, a step 1 and an update in one write: the server reads them together.
    const Bytes update = text_update("early");
    asio::write(s, asio::buffer(upgrade_request(server.port, board_path("early"), "") +
                                client_frame(kEmptyStep1) +
                                client_frame(encode_sync_message(msg::Sync{Update{update}}))));
    const auto got = server_messages(s, io, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], kEmptyStep1);
    // The answer to the step 1, then the update as the room relays it.
    ASSERT_GE(got[1].size(), 2u);
    // Only the two tags are checked: 0x00 for a sync message, 0x01 for step 2.
    EXPECT_EQ(got[1][0], 0x00);
    EXPECT_EQ(got[1][1], 0x01);
    EXPECT_EQ(got[2], encode_sync_message(msg::Sync{Update{update}}));
  }
}

}  // namespace
}  // namespace vardel
