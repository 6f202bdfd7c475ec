// The room's appends on their way to the disk: batching behind a slow write, the bound on what a
// room keeps queued, the database opened ahead for peers and closed on the pool, releases and
// closes that wait for appends in flight, and the rules of a snapshot that runs beside appends.
#include <array>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "room_fixture.hpp"
#include "rooms/writer_pace.hpp"
#include "runtime/blocking.hpp"

namespace vardel {
namespace {

using namespace vardel::testing;

// Holds a room's writer at the start of each batch until released, as a slow disk would.
struct WriterGate {
  std::atomic<int> batches{0};
  std::atomic<bool> open{false};
  void install(RoomStore& store) {
    store.before_append_for_test = [this] {
      ++batches;
      while (!open.load()) std::this_thread::sleep_for(1ms);
    };
  }
};

awaitable<ydoc::StateVector> state_vector_of(const Room& room) {
  auto aw = co_await awareness_of(room);
  auto g = co_await aw->read();
  co_return g->doc.state_vector();
}

// Until the room's writer has written (or failed) everything handed to it.
// (The store is the caller's, awaited at once.)
awaitable<void> drained(RoomStore& store) {
  for (int i = 0; i < 5000 && store.appends_in_flight.load() > 0; ++i) co_await runtime::sleep_for(2ms);
  EXPECT_EQ(store.appends_in_flight.load(), 0u);
}

TEST(Appends, UpdatesWaitingForTheDiskAreWrittenTogetherInOneBatch) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("batch");
    const auto ups = read_updates("board_updates.bin");
    EXPECT_GE(ups.size(), 3u);
    auto room = co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    WriterGate gate;
    gate.install(*store);
    co_await apply_update(*room, ups[0]);
    EXPECT_TRUE(co_await eventually([&] { return gate.batches.load() == 1; }));
    for (std::size_t i = 1; i < ups.size(); ++i) co_await apply_update(*room, ups[i]);
    gate.open = true;
    EXPECT_TRUE(co_await eventually([&] { return store->appends_in_flight.load() == 0; }));
    EXPECT_EQ(gate.batches.load(), 2) << "everything queued behind the first write goes in one";
    EXPECT_EQ(update_keys_of(*store).size(), ups.size());
    EXPECT_EQ(store->failed_updates.load(), 0u);
  });
}

TEST(Appends, AQueueOverItsBoundBecomesOneAppendOfTheWholeDocument) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("bound");
    const auto ups = read_updates("board_updates.bin");
    std::string expected;
    {
      auto room = co_await h.open(kind, true);
      auto store = co_await store_of(*room);
      store->append_queue_bound = 64;
      WriterGate gate;
      gate.install(*store);
      co_await apply_update(*room, ups[0]);
      EXPECT_TRUE(co_await eventually([&] { return gate.batches.load() == 1; }));
      for (std::size_t i = 1; i < ups.size(); ++i) {
        co_await apply_update(*room, ups[i]);
        std::lock_guard lk(store->append_mutex);
        EXPECT_LE(store->append_queue_bytes, 64u + ups[i].size() + 64u) << "the queue stays bounded";
      }
      {
        std::lock_guard lk(store->append_mutex);
        EXPECT_EQ(store->append_whole_for, ups.size() - 1) << "every queued update is still accounted for";
        EXPECT_TRUE(store->append_queue.empty());
      }
      gate.open = true;
      EXPECT_TRUE(co_await eventually([&] { return store->appends_in_flight.load() == 0; }));
      EXPECT_EQ(update_keys_of(*store).size(), 2u) << "the first update, then the whole document";
      EXPECT_EQ(store->failed_updates.load(), 0u);
      expected = co_await text_of(*room);
    }
    co_await forget_rooms(h);
    auto again = co_await h.open(kind);
    EXPECT_EQ(co_await text_of(*again), expected);
    EXPECT_EQ(expected, read_expected("board_expected.json")["notes"]);
  });
}

// A room's database exists once its open returns, new board or not: a peer's first edit is
// relayed at once and must find a database that only has to take a write, not one that still has
// to be made (which syncs several files and can take long on a busy disk). A room that one peer
// opened alone, like one only read, holds no database after its open; a second peer joining it
// opens the database again ahead of their edits.
TEST(Appends, ARoomHasItsDatabaseOnTheDiskWhenItsOpenReturns) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto ups = read_updates("board_updates.bin");
    struct Case {
      const char* board;
      bool stored;  // the board's directory already holds a database
      bool join;
    };
    const std::vector<Case> cases = {{"new-peer", false, true}, {"new-read", false, false},
                                     {"old-peer", true, true}, {"old-read", true, false}};
    for (const Case& c : cases) {
      const auto kind = RoomKind::board(c.board);
      const auto dir = room_store_dir(kind, h.office());
      if (c.stored) write_raw(dir, {{update_key(kind, 1, 1), ups[0]}});
      auto room = co_await h.open(kind, c.join);
      EXPECT_TRUE(room) << c.board;
      if (!room) continue;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(dir) / "CURRENT"))
          << c.board << ": the database is made by the open, not by the first write";
      auto store = co_await store_of(*room);
      EXPECT_FALSE(is_open(*store)) << c.board;
      if (!c.join) co_await join_room(*room);
      co_await runtime::sleep_for(50ms);
      EXPECT_FALSE(is_open(*store)) << c.board << ": one peer opens nothing ahead";
      co_await join_room(*room);
      EXPECT_TRUE(co_await eventually([&] { return is_open(*store); })) << c.board;
    }
  });
}

std::atomic<bool> g_hold_loads{false};

// Peers that open a room together keep the database the build opened: their edits come at once.
// The build's load is held until the second open waits for it.
TEST(Appends, ARoomThatPeersOpenTogetherKeepsItsDatabaseOpen) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("together");
    g_hold_loads = true;
    before_room_load_for_test = [] {
      for (int i = 0; i < 5000 && g_hold_loads.load(); ++i) std::this_thread::sleep_for(1ms);
    };
    // The opens own what they use (`open` takes its arguments by value): a test that gives up
    // early leaves nothing of its own to them.
    using Opened = std::optional<Result<Room, std::string>>;
    auto opened = std::make_shared<std::array<Opened, 2>>();
    for (std::size_t i = 0; i < opened->size(); ++i) {
      asio::co_spawn(ex, h.open(kind, true),
                     [opened, i](std::exception_ptr, Result<Room, std::string> r) {
                       (*opened)[i] = std::move(r);
                     });
    }
    auto waited = [&] {
      auto opening = h.state.rooms->find_opening(kind);
      return opening && opening->joined_meanwhile.load();
    };
    EXPECT_TRUE(co_await eventually(waited, 3s)) << "the second open waits for the first's build";
    g_hold_loads = false;
    auto& a = (*opened)[0];
    auto& b = (*opened)[1];
    EXPECT_TRUE(co_await eventually([&] { return a && b; }));
    before_room_load_for_test = nullptr;
    if (!a || !b || !*a || !*b) {
      ADD_FAILURE() << "both opens give the room";
      co_return;
    }
    EXPECT_EQ(**a, **b) << "built once";
    EXPECT_EQ((co_await (**a)->lock())->peers, 2u);
    EXPECT_TRUE(is_open(*co_await store_of(**a)));
  });
}

TEST(Appends, AnUnusedDatabaseClosesAndTheNextEditOpensItAgain) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    RoomTimings t = fast_timings();
    // Long enough that opening the room, even on a loaded machine, ends well inside it.
    t.db_idle_close = 1s;
    Host h(ex, t);
    const auto ups = read_updates("board_updates.bin");
    const auto kind = RoomKind::board("idle");
    write_raw(room_store_dir(kind, h.office()), {{update_key(kind, 1, 1), ups[0]}});
    auto room = co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    co_await join_room(*room);
    EXPECT_TRUE(co_await eventually([&] { return is_open(*store); }))
        << "two peers' room has its database open for their edits";
    EXPECT_TRUE(co_await eventually([&] { return !is_open(*store); })) << "closed once unused";
    co_await apply_update(*room, ups[1]);
    co_await drained(*store);
    EXPECT_EQ(update_keys_of(*store).size(), 2u) << "the edit after the close is on the disk";
    EXPECT_EQ(store->failed_updates.load(), 0u);
    EXPECT_TRUE(co_await eventually([&] { return !is_open(*store); })) << "and closes again";
  });
}

// A room store of its own, its database made and open, with no room around it.
std::shared_ptr<RoomStore> open_store(const TempDir& tmp, const std::string& name) {
  const auto kind = RoomKind::board(name);
  auto store = std::make_shared<RoomStore>(kind, room_store_dir(kind, tmp.path()),
                                           std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(load_room(*store));
  return store;
}

bool drained_within(RoomStore& store, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (store.appends_in_flight.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return store.appends_in_flight.load() == 0;
}

// An append reuses the transaction object of the room's last one. That object belongs to the
// database it was made on: it goes with that database, and one opened later (perhaps at the same
// address) never takes it up. Under AddressSanitizer a spare left behind is a use after free.
TEST(Appends, TheSpareTransactionOfAnAppendGoesWithItsDatabase) {
  TempDir tmp;
  auto store = open_store(tmp, "spare");
  const auto ups = read_updates("board_updates.bin");
  ASSERT_GE(ups.size(), 2u);
  auto has_spare = [&] {
    std::lock_guard lk(store->db_mutex);
    return static_cast<bool>(store->spare_txn);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_TRUE(append_updates(*store, {ups[0]}));
    EXPECT_TRUE(has_spare()) << "a committed append keeps its transaction for the next";
    ASSERT_TRUE(append_updates(*store, {ups[1]}));
    EXPECT_TRUE(has_spare());
    drop_room_db(*store);
    EXPECT_FALSE(has_spare()) << "the spare went with its database";
  }
  EXPECT_EQ(update_keys_of(*store).size(), 6u);
}

TEST(Appends, ARoomWhoseDatabaseMustOpenFirstHoldsBackNoOtherRoomsWrites) {
  TempDir tmp;
  auto slow = open_store(tmp, "slow");
  auto other = open_store(tmp, "other");
  drop_room_db(*slow);
  // The slow room's open takes as long as the gate stays shut.
  WriterGate gate;
  gate.install(*slow);
  ASSERT_TRUE(queue_update(slow, "s0"));
  for (int i = 0; i < 5000 && gate.batches.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(gate.batches.load(), 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue_update(other, fmt::format("o{}", i)));
  EXPECT_TRUE(drained_within(*other, 5s)) << "the other room's writes wait for no open";
  EXPECT_EQ(update_keys_of(*other).size(), 20u);
  gate.open = true;
  EXPECT_TRUE(drained_within(*slow, 5s));
  EXPECT_EQ(update_keys_of(*slow).size(), 1u);
  EXPECT_EQ(slow->failed_updates.load() + other->failed_updates.load(), 0u);
}

TEST(Appends, RoomsTakingTurnsAtTheWriterEachWriteOneBatchAtATimeAndEveryUpdate) {
  TempDir tmp;
  constexpr int kRooms = 4, kUpdates = 300;
  std::vector<std::shared_ptr<RoomStore>> stores;
  std::vector<std::unique_ptr<std::atomic<int>>> writing;
  std::atomic<int> overlaps{0};
  for (int r = 0; r < kRooms; ++r) {
    stores.push_back(open_store(tmp, fmt::format("turn{}", r)));
    writing.push_back(std::make_unique<std::atomic<int>>(0));
    auto* w = writing.back().get();
    stores.back()->before_append_for_test = [w, &overlaps] {
      if (w->fetch_add(1) != 0) ++overlaps;
    };
    stores.back()->after_append_for_test = [w](std::uint64_t) { w->fetch_sub(1); };
  }
  for (int i = 0; i < kUpdates; ++i) {
    for (int r = 0; r < kRooms; ++r) {
      ASSERT_TRUE(queue_update(stores[r], fmt::format("r{}-{}", r, i)));
    }
  }
  for (int r = 0; r < kRooms; ++r) {
    ASSERT_TRUE(drained_within(*stores[r], 10s)) << "room " << r;
    std::set<std::string> values;
    for (const auto& key : update_keys_of(*stores[r])) values.insert(*get_value(*stores[r], key));
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kUpdates)) << "room " << r;
    EXPECT_TRUE(values.contains(fmt::format("r{}-0", r)) &&
                values.contains(fmt::format("r{}-{}", r, kUpdates - 1)));
    EXPECT_EQ(stores[r]->failed_updates.load(), 0u);
    std::lock_guard lk(stores[r]->append_mutex);
    EXPECT_FALSE(stores[r]->writer_running) << "the room's writer is let go once it is empty";
  }
  EXPECT_EQ(overlaps.load(), 0) << "two batches of one room were written at once";
  for (auto& s : stores) {
    s->before_append_for_test = nullptr;
    s->after_append_for_test = nullptr;
  }
}

// The writer waits for more only while its batches come faster than it would look for them: at
// a slower pace a look would cost a wake-up of its own and hold the next write back for nothing.
TEST(WriterPace, QuickOnlyWhileBatchesComeFasterThanALook) {
  using std::chrono::microseconds;
  const microseconds look = WriterPace::kLookEvery;
  struct Case {
    const char* what;
    WriterPace::Clock::duration gap;
    int batches;
    bool quick;
  };
  const Case cases[] = {
      {"the first batch", look / 10, 1, false},
      {"a batch every tenth of a look", look / 10, 40, true},
      {"a batch every half look", look / 2, 40, true},
      {"a batch every look and a half", look * 3 / 2, 40, false},
      {"a batch a second", std::chrono::seconds(1), 40, false},
  };
  for (const auto& c : cases) {
    WriterPace pace;
    auto t = WriterPace::Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < c.batches; ++i, t += c.gap) pace.batch_at(t);
    EXPECT_EQ(pace.quick(), c.quick) << c.what;
  }
  // After a long pause a quick pace is seen again within a few batches, and a slow one as soon.
  WriterPace pace;
  auto t = WriterPace::Clock::time_point{} + std::chrono::hours(1);
  pace.batch_at(t);
  t += std::chrono::hours(1);
  int n = 0;
  for (; !pace.quick() && n < 100; ++n, t += look / 10) pace.batch_at(t);
  EXPECT_LE(n, 16);
  n = 0;
  for (; pace.quick() && n < 100; ++n) {
    t += 2 * look;
    pace.batch_at(t);
  }
  EXPECT_LE(n, 8);
}

// Many rooms' batches back to back make a quick pace: the writer that then runs out of work keeps
// its pool thread a moment and looks for more, so an update queued meanwhile wakes nobody. It must
// still be written, and the writer must give its thread back once nothing comes (one that never
// did would hold a pool thread for good, and the end of the process would wait on it). At a slow
// pace the writer lets go at once.
TEST(Appends, AWriterLookingForMoreWritesWhatComesAndLetsGoOnceNothingDoes) {
  TempDir tmp;
  std::vector<std::shared_ptr<RoomStore>> stores;
  for (int r = 0; r < 24; ++r) stores.push_back(open_store(tmp, fmt::format("look{}", r)));
  ASSERT_TRUE(runtime::default_blocking_pool().wait_idle(5s));
  for (auto& s : stores) ASSERT_TRUE(queue_update(s, "first"));
  ASSERT_TRUE(queue_update(stores[0], "second"));
  for (auto& s : stores) ASSERT_TRUE(drained_within(*s, 5s));
  ASSERT_TRUE(queue_update(stores[1], "second"));
  EXPECT_TRUE(drained_within(*stores[1], 1s)) << "an update queued while the writer looks";
  EXPECT_TRUE(runtime::default_blocking_pool().wait_idle(3s)) << "the idle writer lets go";
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(queue_update(stores[2], fmt::format("slow {}", i)));
    EXPECT_TRUE(drained_within(*stores[2], 1s)) << "and the next update starts it again";
  }
  EXPECT_TRUE(runtime::default_blocking_pool().wait_idle(3s));
  for (int r = 0; r < 3; ++r) {
    std::set<std::string> values;
    for (const auto& key : update_keys_of(*stores[r])) values.insert(*get_value(*stores[r], key));
    const std::set<std::string> expected =
        r == 2 ? std::set<std::string>{"first", "slow 0", "slow 1", "slow 2"}
               : std::set<std::string>{"first", "second"};
    EXPECT_EQ(values, expected) << "room " << r;
    EXPECT_EQ(stores[r]->failed_updates.load(), 0u);
  }
}

std::atomic<std::thread::id> g_close_thread{};
std::atomic<int> g_closes{0};

TEST(RoomDatabase, ALastHandleDroppedOnAnEventLoopClosesTheDatabaseOnThePool) {
  TempDir tmp;
  on_room_db_close_for_test = [] {
    g_close_thread = std::this_thread::get_id();
    ++g_closes;
  };
  {
    RoomStore store(RoomKind::board("x"), room_store_dir(RoomKind::board("x"), tmp.path()),
                    std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(open_room_db(store, DirMode::create));
    RoomDb held = store.db;
    drop_room_db(store);
    EXPECT_EQ(g_closes.load(), 0) << "still held here";
    // The last handle goes inside an event loop's handler (this thread runs the loop).
    asio::io_context loop;
    asio::post(loop, [&held] { held.reset(); });
    loop.run();
  }
  for (int i = 0; i < 5000 && g_closes.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  on_room_db_close_for_test = nullptr;
  ASSERT_EQ(g_closes.load(), 1);
  EXPECT_NE(g_close_thread.load(), std::this_thread::get_id());
}

// A release's snapshot closes the database in its own job: released together, a thousand rooms
// would otherwise hold every database open until the last snapshot ahead of their closes ended.
TEST(Rooms, AReleaseClosesTheDatabaseOnceItsSnapshotIsWritten) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("leaving");
    const auto ups = read_updates("board_updates.bin");
    auto room = co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    co_await apply_update(*room, ups[0]);
    co_await drained(*store);
    EXPECT_TRUE(co_await eventually([&] { return is_open(*store); })) << "the edit opened it";
    co_await leave_room(h.state.rooms, *room);
    EXPECT_FALSE(co_await in_table(h, kind, *room));
    EXPECT_FALSE(is_open(*store)) << "closed by the release, though its store is still held here";
    RoomStore probe(kind, store->dir, std::make_shared<std::atomic<bool>>());
    EXPECT_TRUE(update_keys_of(probe).empty()) << "the snapshot took the log";
    EXPECT_TRUE(get_value(probe, snapshot_key(kind)).has_value());
  });
}

TEST(Rooms, AReleaseWaitsForAnAppendStillOnItsWay) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("late");
    const auto ups = read_updates("board_updates.bin");
    auto room = co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    // The append is slow and fails; the release's snapshot fails too (a full disk).
    store->before_append_for_test = [] { std::this_thread::sleep_for(100ms); };
    store->fail_commits_for_test = 2;
    co_await apply_update(*room, ups[0]);
    co_await leave_room(h.state.rooms, *room);
    EXPECT_EQ(store->failed_updates.load(), 1u);
    EXPECT_TRUE(co_await in_table(h, kind, *room)) << "an update only in memory keeps the room";
    // The retried release finds a working disk and saves the update before the room goes.
    store->before_append_for_test = nullptr;
    EXPECT_TRUE(co_await eventually([&]() -> bool { return store->failed_updates.load() == 0; }));
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      gone = !(co_await in_table(h, kind, *room));
      if (!gone) co_await runtime::sleep_for(2ms);
    }
    EXPECT_TRUE(gone);
    co_await forget_rooms(h);
    auto again = co_await h.open(kind);
    EXPECT_EQ(co_await state_vector_of(*again), co_await state_vector_of(*room));
  });
}

TEST(Rooms, TheHostsCloseWaitsForAnAppendStillOnItsWay) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("closing");
    const auto ups = read_updates("board_updates.bin");
    // A room that did not load whole is saved by appending its whole document when an append
    // failed; an append that fails after the close looked would be lost.
    {
      const PartialRoom opened = co_await open_partial_room(h, kind, ups[0]);
      const auto& store = opened.store;
      store->before_append_for_test = [] { std::this_thread::sleep_for(100ms); };
      for (std::size_t i = 1; i < ups.size(); ++i) co_await apply_update(opened.room, ups[i]);
      ServerTasks tasks;
      {
        auto ws = co_await h.state.ws.lock();
        ws->emplace(tasks);
      }
      co_await close_all_rooms(h.state);
      EXPECT_EQ(store->appends_in_flight.load(), 0u);
    }
    co_await forget_rooms(h);
    auto again = co_await h.open(kind);
    EXPECT_EQ(co_await text_of(*again), read_expected("board_expected.json")["notes"])
        << "the update whose append failed is back";
  });
}

// Sets the snapshot's seam to apply `update` (once) and wait until its append has landed. A
// plain function: g++ 12 mishandles std::function temporaries made in a coroutine's body.
void apply_once_after_the_read(RoomStore& store, const SharedAwareness& aw, const std::string& update) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  RoomStore* raw = &store;
  store.after_document_read_for_test = [once, aw, raw, update] {
    if (once->exchange(true)) return;
    {
      auto w = aw->blocking_write();
      (void)w->doc.apply_update_v1(bytes_of(update));
    }
    for (int i = 0; i < 5000 && raw->appends_in_flight.load() > 0; ++i) std::this_thread::sleep_for(1ms);
  };
}

void clear_seams(RoomStore& store) {
  store.after_document_read_for_test = nullptr;
  store.before_append_for_test = nullptr;
}

TEST(Snapshots, TheLogIsListedBeforeTheDocumentIsRead) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("order");
    const auto ups = read_updates("board_updates.bin");
    auto room = co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    auto aw = co_await awareness_of(*room);
    co_await apply_update(*room, ups[0]);
    co_await drained(*store);
    // Another update lands on the disk after the snapshot read the document: its log entry is
    // all the disk has of it, so the snapshot must not delete it.
    apply_once_after_the_read(*store, aw, ups[1]);
    auto snapped = co_await persist_room(store, aw);
    EXPECT_TRUE(snapped);
    clear_seams(*store);
    const auto keys = update_keys_of(*store);
    EXPECT_EQ(keys.size(), 1u);
    if (keys.size() == 1) {
      EXPECT_EQ(get_value(*store, keys.front()), ups[1]);
    }
  });
}

TEST(Snapshots, OnlyTheFailuresCountedWhenASnapshotBeganAreTakenOff) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("base");
    const auto ups = read_updates("board_updates.bin");
    auto room = co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    auto aw = co_await awareness_of(*room);
    store->failed_updates = 2;
    auto hold = co_await aw->write();  // the snapshot waits at its read of the document
    std::atomic<bool> done{false}, ok{false};
    runtime::spawn(ex, [](std::shared_ptr<RoomStore> s, SharedAwareness a, std::atomic<bool>& d,
                          std::atomic<bool>& good) -> awaitable<void> {
      good = static_cast<bool>(co_await persist_room(s, a));
      d = true;
    }(store, aw, done, ok));
    EXPECT_TRUE(co_await eventually([&] { return aw->waiting() > 0; }));
    // One more append fails while the snapshot runs.
    store->fail_commits_for_test = 1;
    (void)hold->doc.apply_update_v1(bytes_of(ups[0]));
    EXPECT_TRUE(co_await eventually([&] { return store->failed_updates.load() == 3; }));
    hold.release();
    EXPECT_TRUE(co_await eventually([&] { return done.load(); }));
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(store->failed_updates.load(), 1u) << "the failure counted during the snapshot stays";
  });
}

// The same rule for a room that did not load whole, which is saved by appending its whole
// document: a failure counted while that append waited for the document is not taken off, and
// keeps the room (the rule cannot tell whether the appended document holds that update).
TEST(Rooms, AFailureCountedWhileTheWholeDocumentIsAppendedKeepsTheRoom) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    RoomTimings timings = fast_timings();
    timings.release_delay = 1h;  // a kept room is not tried again while the test looks
    Host h(ex, timings);
    const auto kind = RoomKind::board("counted");
    const auto ups = read_updates("board_updates.bin");
    EXPECT_GE(ups.size(), 3u);
    const PartialRoom opened = co_await open_partial_room(h, kind, ups[0]);
    const auto& store = opened.store;
    auto aw = co_await awareness_of(opened.room);
    co_await apply_update(opened.room, ups[1]);
    EXPECT_TRUE(co_await eventually([&] { return store->failed_updates.load() == 1; }));

    auto hold = co_await aw->write();  // the whole-document append waits at its read of it
    std::atomic<bool> left{false};
    runtime::spawn(ex, [](SharedRoomTable rooms, Room room, std::atomic<bool>& done)
                           -> awaitable<void> {
      co_await leave_room(std::move(rooms), std::move(room));
      done = true;
    }(h.state.rooms, opened.room, left));
    EXPECT_TRUE(co_await eventually([&] { return aw->waiting() > 0; }));
    store->fail_commits_for_test = 1;
    (void)hold->doc.apply_update_v1(bytes_of(ups[2]));
    EXPECT_TRUE(co_await eventually([&] { return store->failed_updates.load() == 2; }));
    hold.release();
    EXPECT_TRUE(co_await eventually([&] { return left.load(); }));
    EXPECT_EQ(store->failed_updates.load(), 1u) << "the failure counted during the append stays";
    EXPECT_TRUE(co_await in_table(h, kind, opened.room)) << "and keeps the room";

    // The next release saves it, and nothing is lost.
    for (std::size_t i = 3; i < ups.size(); ++i) co_await apply_update(opened.room, ups[i]);
    co_await drained(*store);
    co_await release_room(h.state.rooms, opened.room);
    EXPECT_FALSE(co_await in_table(h, kind, opened.room));
    EXPECT_EQ(store->failed_updates.load(), 0u);
    co_await forget_rooms(h);
    auto again = co_await h.open(kind);
    EXPECT_EQ(co_await text_of(*again), read_expected("board_expected.json")["notes"]);
  });
}

TEST(Rooms, APeerLeavingARoomOfTwoTriggersNothing) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("two");
    auto room = co_await h.open(kind, true);
    (void)co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    co_await apply_update(*room, read_updates("board_updates.bin")[0]);
    EXPECT_TRUE(co_await eventually([&] { return store->appends_in_flight.load() == 0; }));
    bool pending = false;
    for (int i = 0; i < 500 && !pending; ++i) {
      pending = (co_await peek_room(*room)).pending;
      if (!pending) co_await runtime::sleep_for(2ms);
    }
    EXPECT_TRUE(pending);
    co_await leave_room(h.state.rooms, *room);
    co_await runtime::sleep_for(50ms);
    const RoomPeek peek = co_await peek_room(*room);
    EXPECT_EQ(peek.peers, 1u);
    EXPECT_TRUE(peek.pending && !peek.pending_finished) << "the waiting compaction is kept";
    EXPECT_FALSE(get_value(*store, snapshot_key(kind))) << "nothing was compacted";
    EXPECT_TRUE(co_await in_table(h, kind, *room));
  });
}

}  // namespace
}  // namespace vardel
