/*
 * Exercises rooms from their names and database keys up to replay, compaction, release, discard
 * and the closing of the whole server. The database tests call a RoomStore directly; the others
 * run a coroutine around a Host, which gives each its own temporary office. An edit is applied to
 * the room's document, appended to the log in the background, and later folded into a snapshot
 * that deletes the log entries. Since these steps run by themselves, tests wait for one to land
 * before they start the next. A restart is played by dropping all handles, calling forget_rooms
 * and opening the same kind again.
 */
#include "rooms/room.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction_db.h>

#include "common/log.hpp"
#include "room_fixture.hpp"
#include "test_support.hpp"
#include "ydoc/lib0.hpp"

namespace vardel {
namespace {

using namespace vardel::testing;
using asio::awaitable;

// ---- names and keys ----------------------------------------------------------------------

TEST(RoomNames, ParseTable) {
  const std::string id = "a1b2c3d4e5";
  // The longest board name that parses: 64 characters pass, and the case with one more "z" is
  // refused, as is an empty name.
  const std::string b64(64, 'z');
  // A name parses only for the office whose id is passed in: zzzzzzzzzz has the right shape but
  // belongs to another office. Matching is exact, so capitals, a trailing slash, a trailing space
  // or a query all give no room.
  struct Case {
    std::string name;
    std::optional<RoomKind> want;
  } cases[] = {
      {"office:a1b2c3d4e5/index", RoomKind::index()},
      {"office:a1b2c3d4e5/board:default", RoomKind::board("default")},
      {"office:a1b2c3d4e5/board:" + b64, RoomKind::board(b64)},
      {"office:a1b2c3d4e5/board:" + b64 + "z", std::nullopt},
      {"office:a1b2c3d4e5/board:", std::nullopt},
      {"office:a1b2c3d4e5/board:Abc", std::nullopt},
      {"office:a1b2c3d4e5/board:abc/def", std::nullopt},
      {"office:a1b2c3d4e5/index/", std::nullopt},
      {"office:a1b2c3d4e5/boards:abc", std::nullopt},
      {"office:A1B2C3D4E5/index", std::nullopt},
      {"office:zzzzzzzzzz/index", std::nullopt},
      {"Office:a1b2c3d4e5/index", std::nullopt},
      {"office:a1b2c3d4e5", std::nullopt},
      {"office:", std::nullopt},
      {"", std::nullopt},
      {"office:a1b2c3d4e5/index ", std::nullopt},
      {"office:a1b2c3d4e5/index?x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_room_name(c.name, id), c.want) << c.name;
  // What display_room_kind prints is exactly the part after the slash in a room name, so the two
  // functions must change together or this round trip breaks.
  for (auto k : {RoomKind::index(), RoomKind::board("default")}) {
    EXPECT_EQ(parse_room_name("office:" + id + "/" + display_room_kind(k), id), k);
  }
  EXPECT_EQ(display_room_kind(RoomKind::index()), "index");
  EXPECT_EQ(display_room_kind(RoomKind::board("default")), "board:default");
  EXPECT_EQ(room_store_dir(RoomKind::board("default"), "/srv/office"),
            "/srv/office/boards/default/yjs");
  EXPECT_EQ(room_store_dir(RoomKind::index(), "/srv/office"), "/srv/office/index/yjs");
}

// The numbers are padded with zeros to 16 and 8 digits so that the byte order of the keys is also
// their numeric order, which replay relies on. The widths are minimums, not limits: 4294967295 is
// written with all its ten digits, and the order holds only among numbers that fit the padding.
TEST(RoomKeys, KeyScheme) {
  const auto b = RoomKind::board("default");
  EXPECT_EQ(update_key(b, 1, 42), "board:default|u|0000000000000001|00000042");
  EXPECT_EQ(update_key(b, 1734567890123, 4294967295u),
            "board:default|u|0001734567890123|4294967295");
  EXPECT_EQ(update_key(RoomKind::index(), 0, 0), "index|u|0000000000000000|00000000");
  EXPECT_EQ(update_key(b, 18446744073709551615u, 7),
            "board:default|u|18446744073709551615|00000007");
  EXPECT_EQ(snapshot_key(RoomKind::index()), "index|snapshot");
  EXPECT_EQ(portraits_key(RoomKind::index()), "index|portraits");
  // The successor is the end of a scan over a prefix, itself not included: the last byte goes up
  // by one, so '|' becomes '}'. A 0xff byte cannot go up, so it is dropped and the byte before it
  // is raised: "a", 0xff, 0xff gives "b".
  EXPECT_EQ(prefix_successor("board:default|u|"), "board:default|u}");
  EXPECT_EQ(prefix_successor(std::string("a\xff\xff", 3)), "b");
}

// ---- database ----------------------------------------------------------------------------

TEST(RoomDatabase, LoadGivesSnapshotFirstThenUpdatesInKeyOrder) {
  TempDir tmp;
  const auto kind = RoomKind::board("b1");
  const auto dir = room_store_dir(kind, tmp.path());
  // Written out of order on purpose. Padding puts 20/1 before 20/100, where unpadded text could
  // not be relied on. Board b10 begins with the same letters as b1, and only the '|' after the
  // name in the prefix keeps its entry out of this load.
  write_raw(dir, {{update_key(kind, 20, 1), "u2"},
                  {update_key(kind, 10, 5), "u1"},
                  {snapshot_key(kind), "snap"},
                  {portraits_key(kind), "{}"},
                  {update_key(kind, 20, 100), "u3"},
                  {"board:b10|u|0000000000000001|00000001", "other room"}});
  RoomStore store(kind, dir, std::make_shared<std::atomic<bool>>(false));
  auto load = load_room(store);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->updates, (std::vector<std::string>{"snap", "u1", "u2", "u3"}));
  EXPECT_EQ(load->portraits, std::optional<std::string>("{}"));
  EXPECT_EQ(load->unreadable, 0u);
}

TEST(RoomDatabase, WithoutSnapshotThePhotographsListIsNotRead) {
  TempDir tmp;
  const auto kind = RoomKind::index();
  const auto dir = room_store_dir(kind, tmp.path());
  // A list normally arrives in the database together with a snapshot. Found alone it is left out
  // of the load, while the log entry beside it is still returned.
  write_raw(dir, {{update_key(kind, 1, 1), "u"}, {portraits_key(kind), "{}"}});
  RoomStore store(kind, dir, std::make_shared<std::atomic<bool>>(false));
  auto load = load_room(store);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->updates, std::vector<std::string>{"u"});
  EXPECT_FALSE(load->portraits);
}

TEST(RoomDatabase, NewDirectoryGivesEmptyLoadAndFailedOpenIsReported) {
  TempDir tmp;
  RoomStore store(RoomKind::board("x"), tmp.path() / "a" / "b",
                  std::make_shared<std::atomic<bool>>(false));
  auto load = load_room(store);
  ASSERT_TRUE(load);
  EXPECT_TRUE(load->updates.empty());
  EXPECT_FALSE(load->portraits);
  EXPECT_EQ(load->unreadable, 0u);
  // RocksDB keeps a file named CURRENT in the directory of a database, so finding it shows that a
  // database was really created and not just the folders.
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "a" / "b" / "CURRENT"))
      << "the load makes the directory and an empty database";
  EXPECT_TRUE(store.db);

  // A file where the directory should be: the open fails and nothing is cached.
  std::ofstream(tmp.path() / "file") << "x";
  RoomStore bad(RoomKind::board("y"), tmp.path() / "file" / "yjs",
                std::make_shared<std::atomic<bool>>(false));
  auto r = load_room(bad);
  ASSERT_FALSE(r);
  // Code 20 is ENOTDIR on Linux: "file" is a regular file, so no "yjs" directory can be made below
  // it.
  EXPECT_TRUE(r.error().starts_with("Failed to create RocksDB directory: `Os { code: 20"))
      << r.error();
  EXPECT_FALSE(bad.db);
}

TEST(RoomDatabase, FailedAppendCountsRaisesFlagAndDropsHandle) {
  log::ScopedCapture cap;
  TempDir tmp;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  RoomStore store(RoomKind::board("x"), room_store_dir(RoomKind::board("x"), tmp.path()), flag);
  ASSERT_TRUE(load_room(store));
  // Makes the next commit fail, and only that one: the append of "a" uses it up, so the append of
  // "b" goes through.
  store.fail_commits_for_test = 1;
  persist_update(store, "a");
  EXPECT_EQ(store.failed_updates.load(), 1u);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(store.db);
  EXPECT_TRUE(cap.sink().contains(
      log::Level::error, kWs,
      "Failed to persist update for room board:x: IO error: injected commit failure"));
  persist_update(store, "b");  // opens again; success does not lower the flag
  EXPECT_TRUE(store.db);
  // The one entry is "b". A later append does not write the failed "a" again, which is why the
  // flag has to stay up: the log still lacks an update.
  EXPECT_EQ(update_keys_of(store).size(), 1u);
  EXPECT_TRUE(flag->load());
}

TEST(RoomDatabase, ManyAppendsInOneMillisecondKeepEveryUpdate) {
  TempDir tmp;
  RoomStore store(RoomKind::board("x"), room_store_dir(RoomKind::board("x"), tmp.path()),
                  std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(load_room(store));
  // Eight threads with 200 appends each make 1600 entries, many of them within the same
  // millisecond. Two appends that arrived at the same key would overwrite each other without any
  // error, and only the count of keys would show it.
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) persist_update(store, std::to_string(t * 1000 + i));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(update_keys_of(store).size(), 1600u);
  EXPECT_EQ(store.failed_updates.load(), 0u);
}

// ---- opening, replay and persistence -----------------------------------------------------

TEST(Rooms, UpdatesPersistAndReplayAfterRestart) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("default");
    const auto ups = read_updates("board_updates.bin");
    const auto expected = read_expected("board_expected.json");
    {
      // The block has to end before forget_rooms, which waits until each store has been freed. A
      // room or store handle that is still held here would keep its store alive and make that wait
      // fail.
      auto room = co_await h.open(kind, true);
      // The ASSERT macros of GoogleTest use a plain return, which a coroutine may not contain.
      // Tests with a coroutine body therefore use EXPECT, followed by co_return where going on
      // would dereference a failed result.
      EXPECT_TRUE(room);
      if (!room) co_return;
      for (auto& u : ups) co_await apply_update(*room, u);
      auto store = co_await store_of(*room);
      // Appends run in the background, after apply_update has returned. Forgetting the rooms
      // before all of them have landed could lose the last ones, and the text compared below would
      // then be short.
      EXPECT_TRUE(co_await eventually([&] { return update_keys_of(*store).size() == ups.size(); }));
    }
    co_await forget_rooms(h);
    auto room = co_await h.open(kind);
    EXPECT_TRUE(room) << (room ? "" : room.error());
    if (!room) co_return;
    EXPECT_EQ(co_await text_of(*room), expected["notes"].get<std::string>());
    auto aw = co_await awareness_of(*room);
    auto g = co_await aw->read();
    EXPECT_EQ(g->doc.get_map("records")->to_any().to_json(), expected["records"].dump());
    EXPECT_FALSE(h.degraded());
  });
}

TEST(Rooms, SnapshotPlusUpdatesReplayInOrder) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("b");
    const auto ups = read_updates("board_updates.bin");
    {
      auto room = co_await h.open(kind);
      // The recorded file holds five updates. Three go into the snapshot, whose commit empties the
      // log, so the count of two further down covers only the updates applied after it. The
      // reopened room needs both parts to reach the expected text.
      for (std::size_t i = 0; i < 3; ++i) co_await apply_update(*room, ups[i]);
      auto store = co_await store_of(*room);
      EXPECT_TRUE(co_await eventually([&] { return update_keys_of(*store).size() == 3; }));
      EXPECT_TRUE(co_await persist_room(store, co_await awareness_of(*room)));
      EXPECT_TRUE(update_keys_of(*store).empty());
      for (std::size_t i = 3; i < ups.size(); ++i) co_await apply_update(*room, ups[i]);
      EXPECT_TRUE(co_await eventually([&] { return update_keys_of(*store).size() == 2; }));
    }
    co_await forget_rooms(h);
    auto room = co_await h.open(kind);
    EXPECT_EQ(co_await text_of(*room), read_expected("board_expected.json")["notes"]);
  });
}

TEST(Rooms, UpdatesOutOfCausalOrderLoadToTheSameContent) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("chain");
    const auto ups = read_updates("chain_updates.bin");
    std::vector<std::pair<std::string, std::string>> entries;
    // Later updates get earlier keys: the log replays them before what they depend on.
    for (std::size_t i = 0; i < ups.size(); ++i) {
      // Update 0 gets time 100, update 1 gets 99, and so on downwards. The subtraction is
      // unsigned, so a file with more than 101 updates would wrap round to huge times and spoil
      // the reversed order.
      entries.emplace_back(update_key(kind, 100 - i, 7), ups[i]);
    }
    write_raw(room_store_dir(kind, h.office()), entries);
    auto room = co_await h.open(kind);
    EXPECT_TRUE(room);
    EXPECT_EQ(co_await text_of(*room), read_expected("chain_expected.json")["notes"]);
    EXPECT_FALSE(h.degraded());
    // Waiting for an update that comes later in the log is no damage: once everything has found
    // its place, the room counts as loaded whole and may be compacted.
    EXPECT_FALSE((co_await store_of(*room))->did_not_load_whole);
  });
}

// A log in the key order that concurrent appends gave a real run of 1,000 edits (the documents'
// own updates, as the persistence observer stored them): one replay pass leaves most of it
// pending, so the load must keep replaying while that makes progress.
TEST(Rooms, TangledLogStillLoadsWhole) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("tangled");
    const auto log_values = read_updates("tangled_log.bin");
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t i = 0; i < log_values.size(); ++i) {
      // The times rise with the index, so the load meets the values in exactly the order in which
      // the file lists them.
      entries.emplace_back(update_key(kind, 1000 + i, 0), log_values[i]);
    }
    write_raw(room_store_dir(kind, h.office()), entries);
    auto room = co_await h.open(kind);
    EXPECT_EQ(co_await text_of(*room), read_expected("crash_expected.json")["notes"]);
    auto aw = co_await awareness_of(*room);
    // With nothing left pending, every struct has found the ones it depends on. A load that
    // stopped after too few passes would fail here.
    EXPECT_FALSE((co_await aw->read())->doc.has_pending_structs());
    EXPECT_FALSE(h.degraded());
  });
}

TEST(Rooms, CorruptLogValueOpensRoomMarksDegradedAndBlocksCompaction) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    log::ScopedCapture cap;
    Host h(ex);
    const auto kind = RoomKind::board("x");
    const auto ups = read_updates("board_updates.bin");
    // The unreadable value sits between two good ones, so the test also covers what the load does
    // with entries that come after the damage.
    write_raw(room_store_dir(kind, h.office()),
              {{update_key(kind, 1, 1), ups[0]},
               {update_key(kind, 2, 1), std::string("\xff\xff\xff\x01", 4)},
               {update_key(kind, 3, 1), ups[1]}});
    auto room = co_await h.open(kind);
    EXPECT_TRUE(room);
    if (!room) co_return;
    auto store = co_await store_of(*room);
    EXPECT_TRUE(store->did_not_load_whole);
    EXPECT_TRUE(h.degraded());
    // The word needs the third entry as well, so replay goes on past the one it could not read
    // instead of stopping there.
    EXPECT_EQ(co_await text_of(*room), "hello");
    const auto lines = cap.sink().lines();
    int replay_lines = 0;
    for (auto& l : lines)
      replay_lines += l.message.starts_with("Room board:x: a persisted update failed to replay: ");
    // The bad value is reported once, even if the load goes over the log more than once.
    EXPECT_EQ(replay_lines, 1);
    EXPECT_TRUE(cap.sink().contains(
        log::Level::error, kWs,
        "Room board:x loaded with 1 unreadable persisted update(s). Compaction is disabled for "
        "this room until the host restarts, so nothing on disk is overwritten."));
    // Cleared so that the check for no lines further down sees only what persist_room logs. Its
    // refusal comes back as an error value and is not written to the log.
    cap.sink().clear();
    auto r = co_await persist_room(store, co_await awareness_of(*room));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), "room board:x did not load whole");
    }
    EXPECT_TRUE(cap.sink().lines().empty());
    // All three entries are still there, the unreadable one included, and no snapshot was written.
    // A snapshot would have replaced the log by a document that lacks the damaged update.
    EXPECT_EQ(update_keys_of(*store).size(), 3u);
    EXPECT_FALSE(get_value(*store, snapshot_key(kind)));
  });
}

// Earlier versions stored updates holding a struct of length 0, which no Yjs peer can read back;
// such a board loads whole, without them, with one line saying so.
TEST(Rooms, StoredEmptyStructsAreSkippedWithOneLine) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    log::ScopedCapture cap;
    Host h(ex);
    const auto kind = RoomKind::board("e");
    // "abc" in the text "notes" by client 77, two empty structs, "d"; then one more empty struct
    // and "e" in a later update.
    auto update = [](std::uint64_t clock, std::vector<std::string> structs) {
      // Builds a version 1 Yjs update by hand, for a single client: the number of clients, the
      // number of structs, the client, its first clock, the structs as raw bytes, and a closing 0
      // for an empty set of deletions.
      ydoc::Encoder e;
      e.write_var_uint(1);
      e.write_var_uint(structs.size());
      e.write_var_uint(77);
      e.write_var_uint(clock);
      for (auto& st : structs)
        e.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(st.data()), st.size()));
      e.write_var_uint(0);
      return std::string(e.bytes().begin(), e.bytes().end());
    };
    using namespace std::string_literals;
    // "abc" takes clocks 0 to 2, the empty structs take none and "d" takes 3, which is why the
    // second update starts at clock 4. The literals are split because a hex escape takes in each
    // hex digit that follows it, so "\x03abc" would be read as one escape. The s suffix keeps the
    // zero bytes, at which a plain C string would end.
    const std::string bricked = update(
        0, {"\x04\x01\x05notes\x03" "abc"s, "\x00\x00"s, "\x81\x4d\x02\x00"s, "\x84\x4d\x02\x01" "d"s});
    const std::string snapshot_like = update(4, {"\x00\x00"s, "\x84\x4d\x03\x01" "e"s});
    write_raw(room_store_dir(kind, h.office()),
              {{update_key(kind, 1, 1), bricked}, {update_key(kind, 2, 1), snapshot_like}});
    auto room = co_await h.open(kind);
    EXPECT_TRUE(room);
    if (!room) co_return;
    auto store = co_await store_of(*room);
    EXPECT_FALSE(store->did_not_load_whole);
    EXPECT_FALSE(h.degraded());
    EXPECT_EQ(co_await text_of(*room), "abcde");
    int lines = 0;
    // The two empty structs of the first entry and the one of the second are added up into a
    // single line for the whole load.
    for (auto& l : cap.sink().lines()) lines += l.message.starts_with("Room board:e: skipped 3 empty");
    EXPECT_EQ(lines, 1);
  });
}

TEST(Rooms, OpenWithoutEditsWritesNothing) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("quiet");
    const auto ups = read_updates("board_updates.bin");
    write_raw(room_store_dir(kind, h.office()), {{update_key(kind, 1, 1), ups[0]}});
    // The room is joined, read and encoded, but never edited. None of these may leave a trace in
    // the database.
    auto room = co_await h.open(kind, true);
    (void)co_await text_of(*room);
    (void)co_await encode_room_document(*room);
    auto store = co_await store_of(*room);
    EXPECT_EQ(update_keys_of(*store).size(), 1u);
    EXPECT_FALSE(get_value(*store, snapshot_key(kind)));
    // No compaction is waiting either, so the single log entry will not be rewritten later just
    // because somebody looked at the board.
    EXPECT_FALSE((co_await peek_room(*room)).pending);
  });
}

TEST(Rooms, TwoConcurrentOpensLoadOnceAndCountBothJoins) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("twice");
    std::vector<Room> got(2);
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i) {
      // The lambda captures nothing and takes all it needs as parameters. Captures live in the
      // lambda object, a temporary that is gone after this statement, while parameters are kept in
      // the coroutine's frame. The references stay valid because the test waits for both tasks
      // before its locals go away.
      runtime::spawn(ex,
                     [](Host& host, RoomKind k, Room& out, std::atomic<int>& d) -> awaitable<void> {
                       auto r = co_await host.open(k, true);
                       if (r) out = *r;
                       // Counted after a failed open too, so that the wait below ends and the
                       // checks after it report the failure.
                       ++d;
                     }(h, kind, got[i], done));
    }
    EXPECT_TRUE(co_await eventually([&] { return done.load() == 2; }));
    // Both callers got the same room, so the second open found the one the first was making and
    // did not load another. Two rooms for one kind would each write their own version of the
    // document.
    EXPECT_TRUE(got[0] && got[0] == got[1]);
    if (got[0]) {
      EXPECT_EQ((co_await peek_room(got[0])).peers, 2u);
    }
    auto again = co_await h.open(kind);
    EXPECT_EQ(*again, got[0]);
    EXPECT_EQ((co_await peek_room(got[0])).peers, 2u) << "an open without join counts no peer";
  });
}

TEST(Rooms, OpenFailsWhenDirectoryCannotBeMadeAndLaterOpenRetries) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    // A regular file takes the place of the "boards" directory, so the room's own directory cannot
    // be created below it.
    std::ofstream(h.office() / "boards") << "not a directory";
    auto r = co_await h.open(RoomKind::board("x"));
    EXPECT_FALSE(r);
    // A failed open must leave nothing in the table. An entry left behind would be handed to the
    // next caller, and the open further down would not try the disk again.
    EXPECT_TRUE((co_await h.state.rooms->map.read())->empty());
    std::filesystem::remove(h.office() / "boards");
    auto again = co_await h.open(RoomKind::board("x"));
    EXPECT_TRUE(again);
  });
}

// ---- snapshots and compaction ------------------------------------------------------------

TEST(Rooms, CompactionReplacesTheLogByOneSnapshot) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("five");
    const auto ups = read_updates("board_updates.bin");
    auto room = co_await h.open(kind);
    for (auto& u : ups) co_await apply_update(*room, u);
    auto store = co_await store_of(*room);
    EXPECT_TRUE(co_await eventually([&] { return update_keys_of(*store).size() == 5; }));
    h.state.degraded->store(true);  // raised by some other room
    EXPECT_TRUE(co_await persist_room(store, co_await awareness_of(*room)));
    EXPECT_FALSE(h.degraded()) << "a committed snapshot of any room lowers the flag";
    EXPECT_TRUE(update_keys_of(*store).empty());
    EXPECT_TRUE(get_value(*store, snapshot_key(kind)));
    EXPECT_FALSE(get_value(*store, portraits_key(kind))) << "a board has no photographs list";
    // This test has no inner block to end the lifetime of its handles, so it drops them itself.
    // Otherwise forget_rooms would wait in vain for the store to be freed.
    room->reset();
    store.reset();
    co_await forget_rooms(h);
    auto again = co_await h.open(kind);
    EXPECT_EQ(co_await text_of(*again), read_expected("board_expected.json")["notes"]);
  });
}

TEST(Rooms, PendingUpdateSurvivesCompaction) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("pending");
    const auto ups = read_updates("chain_updates.bin");
    // A log whose entries wait for an update that never reached this host: they load as
    // pending data, which only the document's full state carries on.
    std::vector<std::pair<std::string, std::string>> entries;
    // Starts at 1, so that the first update of the chain is missing and each of the others waits
    // for it, directly or through the one before it.
    for (std::size_t i = 1; i < ups.size(); ++i)
      entries.emplace_back(update_key(kind, i, 1), ups[i]);
    write_raw(room_store_dir(kind, h.office()), entries);
    {
      auto room = co_await h.open(kind);
      auto aw = co_await awareness_of(*room);
      EXPECT_TRUE((co_await aw->read())->doc.has_pending_structs());
      EXPECT_EQ(co_await text_of(*room), "");
      auto store = co_await store_of(*room);
      // Pending data does not count as a failed load, so compaction goes ahead and deletes the
      // log. From here on the snapshot is the only copy of the waiting updates.
      EXPECT_TRUE(co_await persist_room(store, aw));
      EXPECT_TRUE(update_keys_of(*store).empty());
    }
    co_await forget_rooms(h);
    auto again = co_await h.open(kind);
    // The missing first update arrives after the restart. The full text can appear only if the
    // snapshot carried the pending ones along.
    co_await apply_update(*again, ups[0]);
    EXPECT_EQ(co_await text_of(*again), read_expected("chain_expected.json")["notes"]);
  });
}

TEST(Rooms, FailedSnapshotKeepsLogRaisesFlagAndCountsFailuresByBase) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    log::ScopedCapture cap;
    Host h(ex);
    const auto kind = RoomKind::board("f");
    auto room = co_await h.open(kind);
    const auto ups = read_updates("board_updates.bin");
    auto store = co_await store_of(*room);
    // The appends of the first two updates fail and the third one succeeds, which is why the log
    // ends up with a single entry.
    store->fail_commits_for_test = 2;
    // One write each (updates waiting together would go in one batch, one commit).
    co_await apply_update(*room, ups[0]);
    EXPECT_TRUE(co_await eventually([&] { return store->failed_updates.load() == 1; }));
    co_await apply_update(*room, ups[1]);
    EXPECT_TRUE(co_await eventually([&] { return store->failed_updates.load() == 2; }));
    co_await apply_update(*room, ups[2]);
    EXPECT_TRUE(co_await eventually([&] { return update_keys_of(*store).size() == 1; }));
    store->fail_commits_for_test = 1;
    // Lowered by hand, since the failed appends had already raised it. Only then does the next
    // check show that a failed snapshot raises the flag by itself.
    h.state.degraded->store(false);
    EXPECT_FALSE(co_await persist_room(store, co_await awareness_of(*room)));
    EXPECT_TRUE(h.degraded());
    EXPECT_FALSE(store->db) << "the cached handle is dropped after a failed snapshot";
    // Reading the keys opens the database again, so the check for a dropped handle has to come
    // before this line.
    EXPECT_EQ(update_keys_of(*store).size(), 1u);
    EXPECT_FALSE(get_value(*store, snapshot_key(kind)));
    EXPECT_TRUE(cap.sink().contains(log::Level::error, kWs,
                                    "Failed to persist snapshot for room board:f: IO error: "
                                    "injected commit failure"));
    // The counter stands for updates that are missing from the log. A failed snapshot neither adds
    // to it nor clears it. A committed one contains the whole document, the two lost updates
    // included, and so brings it back to 0.
    EXPECT_EQ(store->failed_updates.load(), 2u);
    EXPECT_TRUE(co_await persist_room(store, co_await awareness_of(*room)));
    EXPECT_EQ(store->failed_updates.load(), 0u);
    EXPECT_FALSE(h.degraded());
  });
}

TEST(Rooms, EveryUpdateSchedulesACompactionThatRunsAfterTheDelay) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    RoomTimings t = fast_timings();
    // Long enough that the join below comes well before the compaction is due, even on a
    // loaded machine.
    t.compaction_delay = 300ms;
    Host h(ex, t);
    const auto kind = RoomKind::board("sched");
    const auto ups = read_updates("board_updates.bin");
    auto room = co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    co_await apply_update(*room, ups[0]);
    EXPECT_TRUE(
        co_await eventually([&] { return get_value(*store, snapshot_key(kind)).has_value(); }));
    EXPECT_TRUE(update_keys_of(*store).empty());
    // A join aborts the waiting compaction: the update keeps its log entry.
    co_await apply_update(*room, ups[1]);
    EXPECT_TRUE(co_await eventually([&] { return update_keys_of(*store).size() == 1; }));
    // The compaction is requested asynchronously: let it be scheduled before the join.
    for (int i = 0; i < 200; ++i) {
      // peek_room has to be awaited, which the plain predicate given to eventually() cannot do, so
      // the test polls by hand and stops as soon as a compaction is waiting.
      const RoomPeek peek = co_await peek_room(*room);
      if (peek.pending) break;
      co_await runtime::sleep_for(5ms);
    }
    co_await join_room(*room);
    // Twice the delay, 600 ms: a compaction that had survived the join would have run by now and
    // emptied the log.
    co_await runtime::sleep_for(t.compaction_delay * 2);
    EXPECT_EQ(update_keys_of(*store).size(), 1u);
  });
}

TEST(Rooms, AnUpdateDuringTheWaitPutsTheCompactionOff) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    RoomTimings t = fast_timings();
    t.compaction_delay = 1000ms;
    Host h(ex, t);
    const auto kind = RoomKind::board("later");
    const auto ups = read_updates("board_updates.bin");
    auto room = co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    co_await apply_update(*room, ups[0]);
    // With a delay of 1000 ms the first update is due at 1000. The second one, at about 500, moves
    // that to about 1500. The check after the next pause comes at about 1100, between the two, and
    // so tells a restarted wait from one that kept its first due time.
    co_await runtime::sleep_for(500ms);
    co_await apply_update(*room, ups[1]);
    co_await runtime::sleep_for(600ms);  // past the first update's due time
    EXPECT_FALSE(get_value(*store, snapshot_key(kind)).has_value());
    EXPECT_TRUE(
        co_await eventually([&] { return get_value(*store, snapshot_key(kind)).has_value(); }));
    EXPECT_TRUE(update_keys_of(*store).empty());
  });
}

TEST(Rooms, ARoomThatIsOnlyReadHoldsNoDatabase) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("quiet");
    const auto ups = read_updates("board_updates.bin");
    auto room = co_await h.open(kind);
    auto store = co_await store_of(*room);
    // The open had to read the database to load the room, so this shows that the handle was given
    // back afterwards and not kept for a write that may never come.
    EXPECT_FALSE(is_open(*store));
    // The first write opens it, and the update is stored. Reads go through a store of the
    // test's own, so that the room's store keeps only the handle the room itself opened.
    co_await apply_update(*room, ups[0]);
    EXPECT_TRUE(co_await eventually([&] { return is_open(*store); }));
    RoomStore probe(kind, store->dir, std::make_shared<std::atomic<bool>>());
    EXPECT_TRUE(co_await eventually([&] { return update_keys_of(probe).size() == 1; }));
    // The log holds the update byte for byte as it was applied.
    EXPECT_EQ(get_value(probe, update_keys_of(probe).front()), ups[0]);
    EXPECT_FALSE(h.degraded());
  });
}

// ---- release, eviction, discard and close ------------------------------------------------

TEST(Rooms, LastPeerLeavingCompactsAndEvicts) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    log::ScopedCapture cap;
    Host h(ex);
    const auto kind = RoomKind::board("leave");
    auto room = co_await h.open(kind, true);
    co_await apply_update(*room, read_updates("board_updates.bin")[0]);
    auto store = co_await store_of(*room);
    // The append has to land first. Otherwise the empty log further down could mean that it was
    // never written, and not that the release's snapshot replaced it.
    EXPECT_TRUE(co_await eventually([&] { return update_keys_of(*store).size() == 1; }));
    co_await leave_room(h.state.rooms, *room);
    // No wait is needed: leave_room returns after the snapshot and the eviction are done. The
    // store can still be read because the test holds a pointer to it.
    EXPECT_FALSE(co_await in_table(h, kind, *room));
    EXPECT_TRUE(cap.sink().contains(log::Level::info, kWs, "Evicted idle room board:leave"));
    EXPECT_TRUE(update_keys_of(*store).empty());
    EXPECT_TRUE(get_value(*store, snapshot_key(kind)));
    // Updates of an evicted room's document are no longer persisted.
    co_await apply_update(*room, read_updates("board_updates.bin")[1]);
    // That nothing happens cannot be waited for, so a fixed pause gives a stray append the time to
    // show itself.
    co_await runtime::sleep_for(50ms);
    EXPECT_TRUE(update_keys_of(*store).empty());
  });
}

TEST(Rooms, PeerJoiningDuringReleaseKeepsTheRoom) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    log::ScopedCapture cap;
    Host h(ex);
    const auto kind = RoomKind::board("rejoin");
    auto room = co_await h.open(kind, true);
    auto aw = co_await awareness_of(*room);
    // Hold the document so the release's snapshot waits; a peer joins meanwhile.
    auto hold = co_await aw->write();
    std::atomic<bool> released{false};
    // Spawned and not awaited here: the release cannot finish while this test holds the document,
    // so awaiting it would hang.
    runtime::spawn(ex, [](SharedRoomTable t, Room r, std::atomic<bool>& d) -> awaitable<void> {
      co_await leave_room(t, r);
      d = true;
    }(h.state.rooms, *room, released));
    // Gives the release time to take the peer off and reach its snapshot, so that the join below
    // falls into the middle of it.
    co_await runtime::sleep_for(20ms);
    auto joined = co_await h.open(kind, true);
    EXPECT_EQ(*joined, *room);
    // The snapshot can now finish. The release must look at the peers again after it, because the
    // count it started from is out of date: one left, then one joined.
    hold.release();
    EXPECT_TRUE(co_await eventually([&] { return released.load(); }));
    EXPECT_TRUE(co_await in_table(h, kind, *room));
    EXPECT_EQ((co_await peek_room(*room)).peers, 1u);
    for (auto& l : cap.sink().lines()) EXPECT_FALSE(l.message.starts_with("Evicted"));
  });
}

TEST(Rooms, ScheduledReleaseEvictsUnlessAPeerJoins) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto a = RoomKind::board("a");
    const auto b = RoomKind::board("b");
    auto ra = co_await h.open(a);
    auto rb = co_await h.open(b);
    // Both rooms were opened without a join, so they have no peers and a release can be scheduled
    // for them.
    co_await schedule_room_release(h.state.rooms->timings.release_delay, h.state.rooms, *ra);
    co_await schedule_room_release(h.state.rooms->timings.release_delay, h.state.rooms, *rb);
    EXPECT_TRUE((co_await peek_room(*rb)).pending);
    co_await join_room(*rb);  // cancels b's release
    // in_table is a coroutine, so this polls by hand as well, for at least a second before it
    // gives up.
    bool a_gone = false;
    for (int i = 0; i < 500 && !a_gone; ++i) {
      a_gone = !(co_await in_table(h, a, *ra));
      if (!a_gone) co_await runtime::sleep_for(2ms);
    }
    EXPECT_TRUE(a_gone);
    // Three times the delay of 30 ms, so b's release would have run by now if the join had not
    // cancelled it.
    co_await runtime::sleep_for(h.state.rooms->timings.release_delay * 3);
    EXPECT_TRUE(co_await in_table(h, b, *rb));
    // A room with peers, or one the table no longer holds, is left alone.
    co_await schedule_room_release(1ms, h.state.rooms, *rb);
    // Here b has a peer and a has left the table, so in both cases nothing is scheduled and no
    // task is left waiting.
    EXPECT_FALSE((co_await peek_room(*rb)).pending);
    co_await schedule_room_release(1ms, h.state.rooms, *ra);
    EXPECT_FALSE((co_await peek_room(*ra)).pending);
  });
}

TEST(Rooms, LateReleaseNeverEvictsANewerRoomOfTheSameKind) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("same");
    auto old_room = co_await h.open(kind);
    // Takes the idle room out of the table while the test still holds it, as a late release task
    // might.
    co_await discard_room(h.state.rooms, "same");
    EXPECT_FALSE(co_await in_table(h, kind, *old_room));
    auto fresh = co_await h.open(kind, true);
    EXPECT_NE(*fresh, *old_room);
    // The table has an entry for this kind, but it is another room. The release must compare the
    // room itself: going by the kind alone could take the new room, which has a peer, out of the
    // table.
    co_await release_room(h.state.rooms, *old_room);
    EXPECT_TRUE(co_await in_table(h, kind, *fresh));
  });
}

TEST(Rooms, FailedWritesKeepTheRoomAndRetryTheRelease) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("retry");
    auto room = co_await h.open(kind, true);
    auto store = co_await store_of(*room);
    store->fail_commits_for_test = 2;  // the append, then the release's snapshot
    co_await apply_update(*room, read_updates("board_updates.bin")[0]);
    // The append must have used up the first of the two failures before the peer leaves. Otherwise
    // it could still be under way when the release's snapshot starts, and the failures would not
    // fall where the test needs them.
    EXPECT_TRUE(co_await eventually([&] { return store->failed_updates.load() == 1; }));
    co_await leave_room(h.state.rooms, *room);
    EXPECT_TRUE(co_await in_table(h, kind, *room)) << "unsaved updates keep the room";
    EXPECT_TRUE((co_await peek_room(*room)).pending) << "the release is tried again";
    // The retry finds a working disk: snapshot, then eviction.
    EXPECT_TRUE(co_await eventually([&]() { return store->failed_updates.load() == 0; }));
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = !(co_await in_table(h, kind, *room));
      if (!gone) co_await runtime::sleep_for(2ms);
    }
    EXPECT_TRUE(gone);
    // The room went only after its document was stored: the snapshot holds the update that the log
    // never got.
    EXPECT_TRUE(get_value(*store, snapshot_key(kind)));
  });
}

TEST(Rooms, RoomThatDidNotLoadWholeSavesItsFailedUpdatesBeforeEviction) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("partial");
    const auto ups = read_updates("board_updates.bin");
    {
      // The helper sets the next commit to fail, which hits the append of the second update. Its
      // result holds the room and the store, so the block must end before forget_rooms.
      const PartialRoom opened = co_await open_partial_room(h, kind, ups[0]);
      const auto& store = opened.store;
      co_await apply_update(opened.room, ups[1]);
      EXPECT_TRUE(co_await eventually([&] { return store->failed_updates.load() == 1; }));
      // A room that did not load whole may not write a snapshot, since that deletes the log. The
      // release appends the full document as one more log entry instead and can then evict the
      // room.
      co_await leave_room(h.state.rooms, opened.room);
      EXPECT_FALSE(co_await in_table(h, kind, opened.room));
      // The three entries are the first update, the unreadable one and the full document.
      EXPECT_EQ(update_keys_of(*store).size(), 3u)
          << "the full state was appended; nothing deleted";
      EXPECT_FALSE(get_value(*store, snapshot_key(kind)));
    }
    co_await forget_rooms(h);
    auto again = co_await h.open(kind);
    EXPECT_EQ(co_await text_of(*again), "hello") << "the update whose append failed is back";
  });
}

TEST(Rooms, DiscardRemovesIdleRoomWithoutWritingAndNeverRecreatesItsDirectory) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    const auto kind = RoomKind::board("gone");
    auto busy = co_await h.open(RoomKind::board("busy"), true);
    // The peer makes this call leave the room in place; the idle room further down goes.
    co_await discard_room(h.state.rooms, "busy");
    EXPECT_TRUE(co_await in_table(h, RoomKind::board("busy"), *busy)) << "a room with peers stays";

    auto room = co_await h.open(kind);
    co_await discard_room(h.state.rooms, "gone");
    EXPECT_FALSE(co_await in_table(h, kind, *room));
    const auto board_dir = h.office() / "boards" / "gone";
    std::filesystem::remove_all(board_dir);
    // The test still holds the discarded room, so its document goes on accepting edits. Neither
    // this edit nor the explicit persist after it may create the removed directory again.
    co_await apply_update(*room, read_updates("board_updates.bin")[0]);
    auto store = co_await store_of(*room);
    EXPECT_FALSE(co_await persist_room(store, co_await awareness_of(*room)));
    co_await runtime::sleep_for(30ms);
    EXPECT_FALSE(std::filesystem::exists(board_dir));

    // Peers that still hold a board whose case file was deleted do not bring it back either.
    const auto held_dir = h.office() / "boards" / "busy";
    std::filesystem::remove_all(held_dir);
    auto busy_store = co_await store_of(*busy);
    // Makes sure that no open handle is left, so the next append has to open the database again.
    // That open must fail on the missing directory instead of making it, and the append is then
    // counted as failed.
    drop_room_db(*busy_store);
    co_await apply_update(*busy, read_updates("board_updates.bin")[0]);
    EXPECT_TRUE(co_await eventually([&] { return busy_store->failed_updates.load() == 1; }));
    EXPECT_FALSE(std::filesystem::exists(held_dir));
  });
}

TEST(Rooms, CloseAllRoomsStopsServerEmptiesTableClearsBindingAndPersists) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    co_await close_all_rooms(h.state);  // not running: nothing happens
    auto room = co_await h.open(RoomKind::board("c"), true);
    EXPECT_TRUE(co_await in_table(h, RoomKind::board("c"), *room));
    co_await apply_update(*room, read_updates("board_updates.bin")[0]);
    ServerTasks tasks;
    std::atomic<bool> connection_ended{false};
    // Stands in for a connection: it ends only once its token is cancelled, which happens through
    // the stop token that it is a child of.
    tasks.tracker.spawn(ex,
                        [](runtime::CancellationToken t, std::atomic<bool>& e) -> awaitable<void> {
                          co_await t.cancelled();
                          e = true;
                        }(tasks.stop.child_token(), connection_ended));
    {
      // Filling this slot is what makes the server count as running. Each guard sits in a block of
      // its own because close_all_rooms empties both slots: a lock still held here would keep it
      // from finishing.
      auto ws = co_await h.state.ws.lock();
      ws->emplace(tasks);
    }
    {
      // Built outside the co_await expression: g++ 12 destroys such temporaries twice.
      auto binding = std::make_shared<const OfficeBinding>(OfficeBinding{"a1b2c3d4e5", h.office()});
      auto bg = co_await h.state.binding.write();
      bg->emplace(std::move(binding));
    }
    auto store = co_await store_of(*room);
    // The append runs on the blocking pool; let it land so the snapshot is what removes it.
    EXPECT_TRUE(co_await eventually([&] { return !update_keys_of(*store).empty(); }));
    co_await close_all_rooms(h.state);
    // Checked without waiting, so close_all_rooms must not only cancel the connections but also
    // wait until they have ended.
    EXPECT_TRUE(connection_ended.load());
    EXPECT_TRUE((co_await h.state.rooms->map.read())->empty());
    EXPECT_FALSE((co_await h.state.binding.read())->has_value());
    EXPECT_FALSE((co_await h.state.ws.lock())->has_value());
    // The room still had a peer, yet it was saved: closing writes a snapshot whether or not
    // somebody is connected.
    EXPECT_TRUE(get_value(*store, snapshot_key(RoomKind::board("c"))));
    EXPECT_TRUE(update_keys_of(*store).empty());
  });
}

// ---- the index and its photographs -------------------------------------------------------

TEST(Rooms, IndexSnapshotStoresPhotographsListAndDeletesOrphanedPhotograph) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    // These timings put the ordinary compaction off by an hour. The files can therefore vanish
    // within this test only if the deletion of a card starts a compaction at once.
    RoomTimings t = fast_timings();
    Host h(ex, t);
    const auto images = h.office() / "index" / "media" / "images";
    std::filesystem::create_directories(images);
    // One photograph can have several files. Both of the first one's must go with its card, while
    // the file of the second must stay.
    std::ofstream(images / "aaaaaaaaaa.jpg") << "a";
    std::ofstream(images / "aaaaaaaaaa.board.jpg") << "a";
    std::ofstream(images / "bbbbbbbbbb.png") << "b";
    auto room = co_await h.open(RoomKind::index(), true);
    auto store = co_await store_of(*room);
    EXPECT_TRUE(store->portraits) << "an index that loaded whole always has a list";
    const auto ups = read_updates("index_updates.bin");
    co_await apply_update(*room, ups[0]);
    co_await apply_update(*room, ups[1]);
    EXPECT_TRUE(co_await persist_room(store, co_await awareness_of(*room)));
    // The snapshot stores the list beside the document. Each photograph is entered under the card
    // that names it, and unnamedSince stays null for as long as the card exists.
    EXPECT_EQ(get_value(*store, "index|portraits"),
              std::optional<std::string>(R"({"aaaaaaaaaa":{"card":"c1","unnamedSince":null},)"
                                         R"("bbbbbbbbbb":{"card":"c2","unnamedSince":null}})"));
    // Deleting the card that names a photograph compacts at once and removes its files.
    co_await apply_update(*room, ups[2]);
    // The files go one after the other: wait for both.
    EXPECT_TRUE(co_await eventually([&] {
      return !std::filesystem::exists(images / "aaaaaaaaaa.jpg") &&
             !std::filesystem::exists(images / "aaaaaaaaaa.board.jpg");
    }));
    EXPECT_FALSE(std::filesystem::exists(images / "aaaaaaaaaa.board.jpg"));
    EXPECT_TRUE(std::filesystem::exists(images / "bbbbbbbbbb.png"));
    // A missing list is read as an empty one, so the test fails at the card check and does not
    // stop on an empty optional.
    auto stored = decode_portraits(get_value(*store, "index|portraits").value_or("{}"));
    EXPECT_TRUE(stored);
    if (stored) {
      EXPECT_EQ((*stored)["aaaaaaaaaa"].card, std::optional<std::string>("c1"));
      // The entry keeps the name of its former card and gains the time since when no card names
      // it.
      EXPECT_TRUE((*stored)["aaaaaaaaaa"].unnamed_since.has_value());
    }
    // The list stored with that snapshot still holds the doomed entry; memory no longer does.
    std::lock_guard lk(store->portraits->mutex);
    // Read under the list's own mutex, held to the end of the test. Nothing may be awaited while
    // it is held: a coroutine can resume on another thread, and a std::mutex must be unlocked by
    // the thread that locked it.
    EXPECT_FALSE(store->portraits->map.contains("aaaaaaaaaa"));
    EXPECT_TRUE(store->portraits->map.contains("bbbbbbbbbb"));
  });
}

TEST(Rooms, IndexThatDidNotLoadWholeHasNoPhotographsList) {
  run_async([](asio::any_io_executor ex) -> awaitable<void> {
    Host h(ex);
    // One unreadable entry is enough. With part of the cards missing, their photographs could look
    // orphaned and lose their files, so such an index gets no list at all.
    write_raw(room_store_dir(RoomKind::index(), h.office()),
              {{update_key(RoomKind::index(), 1, 1), "junk"}});
    auto room = co_await h.open(RoomKind::index());
    EXPECT_FALSE((co_await store_of(*room))->portraits);
  });
}

}  // namespace
}  // namespace vardel
