// How a room's database is opened and written: its options are written once, its data survives
// a close and a reopen (databases of earlier hosts too), and an append never puts an update
// under a key that is already taken, nor a part of a batch.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/convenience.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>

#include "common/log.hpp"
#include "rooms/room_db.hpp"
#include "room_fixture.hpp"
#include "test_support.hpp"

namespace vardel {
namespace {

using namespace vardel::testing;

std::string described(const rocksdb::DBOptions& db, const rocksdb::ColumnFamilyOptions& family) {
  rocksdb::ConfigOptions config;
  std::string a, b;
  EXPECT_TRUE(rocksdb::GetStringFromDBOptions(config, db, &a).ok());
  EXPECT_TRUE(rocksdb::GetStringFromColumnFamilyOptions(config, family, &b).ok());
  return a + "\n" + b;
}

int options_files(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("OPTIONS-")) ++n;
  }
  return n;
}

// Every update-log entry of the room, by key.
std::map<std::string, std::string> log_of(RoomStore& store) {
  std::map<std::string, std::string> log;
  for (const auto& key : update_keys_of(store)) log[key] = get_value(store, key).value_or("?");
  return log;
}

TEST(RoomDatabase, OpensWithItsOptionsWrittenOnceAndKeepsItsDataWhenReopened) {
  TempDir tmp;
  const auto kind = RoomKind::board("x");
  const auto dir = room_store_dir(kind, tmp.path());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::string ours;
  {
    RoomStore store(kind, dir, flag);
    ASSERT_TRUE(load_room(store));
    ASSERT_TRUE(store.db);
    EXPECT_EQ(options_files(dir), 1) << "a new database writes its options once";
    const rocksdb::DBOptions db_options = store.db->GetDBOptions();
    const rocksdb::ColumnFamilyOptions family = store.db->GetOptions();
    EXPECT_FALSE(family.disable_auto_compactions);
    ours = described(db_options, family);
    persist_update(store, "a");
    persist_update(store, "b");
    EXPECT_EQ(store.failed_updates.load(), 0u);
    drop_room_db(store);
    EXPECT_FALSE(store.db);
  }
  RoomStore again(kind, dir, flag);
  auto load = load_room(again);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->updates.size(), 2u);
  EXPECT_EQ(described(again.db->GetDBOptions(), again.db->GetOptions()), ours);

  // Earlier hosts kept their rooms in pessimistic transaction databases: one with entries still
  // in its write-ahead log loads, and takes appends.
  const auto older = RoomKind::board("older");
  const auto older_dir = room_store_dir(older, tmp.path());
  write_raw(older_dir, {{update_key(older, 1, 1), "old"}});
  {
    RoomStore store(older, older_dir, flag);
    auto loaded = load_room(store);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->updates, std::vector<std::string>{"old"});
    persist_update(store, "new");
  }
  RoomStore older_again(older, older_dir, flag);
  auto reloaded = load_room(older_again);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->updates, (std::vector<std::string>{"old", "new"}));
  EXPECT_FALSE(flag->load());
}

// A room's write buffer, once flushed to a table file, leaves memory with the next writes: kept
// as history it would hold the room's megabytes for as long as the database stays open and count
// them against the budget every room shares.
TEST(RoomDatabase, AFlushedWriteBufferLeavesMemoryWithTheNextWrites) {
  TempDir tmp;
  const auto kind = RoomKind::board("flushed");
  const auto dir = room_store_dir(kind, tmp.path());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  RoomStore store(kind, dir, flag);
  ASSERT_TRUE(load_room(store));
  for (int i = 0; i < 16; ++i) {
    persist_update(store, std::string(64u << 10, static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(store.db->Flush(rocksdb::FlushOptions()).ok());
  persist_update(store, "after");
  persist_update(store, "and after");
  std::uint64_t flushed_kept = 99, bytes = 0;
  ASSERT_TRUE(store.db->GetIntProperty("rocksdb.num-immutable-mem-table-flushed", &flushed_kept));
  ASSERT_TRUE(store.db->GetIntProperty("rocksdb.size-all-mem-tables", &bytes));
  EXPECT_EQ(flushed_kept, 0u);
  EXPECT_LT(bytes, 256u << 10);
  EXPECT_EQ(store.failed_updates.load(), 0u);
  drop_room_db(store);
  RoomStore again(kind, dir, flag);
  auto load = load_room(again);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->updates.size(), 18u);
  EXPECT_FALSE(flag->load());
}

TEST(Appends, ADrawnKeyThatIsTakenIsDrawnAgainAndAFailedBatchWritesNothing) {
  const auto kind = RoomKind::board("keys");
  const std::string k1 = update_key(kind, 1, 1), k2 = update_key(kind, 2, 2),
                    k3 = update_key(kind, 3, 3);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;  // before the room opens
    std::vector<std::string> draws;                           // then fresh keys
    std::vector<std::vector<std::string>> batches;
    int failed_commits;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"taken in the database", {{k1, "old"}}, {k1, k2}, {{"a"}}, 0, {{k1, "old"}, {k2, "a"}}},
      {"taken by an update of the same batch", {}, {k1, k1, k2}, {{"a", "b"}}, 0,
       {{k1, "a"}, {k2, "b"}}},
      {"taken by the batch before", {}, {k1, k1, k2}, {{"a"}, {"b"}}, 0, {{k1, "a"}, {k2, "b"}}},
      {"a batch whose commit fails writes none of its updates", {}, {k1, k2, k3, k1},
       {{"a", "b", "c"}, {"d"}}, 1, {{k1, "d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture quiet;
    TempDir tmp;
    const auto dir = room_store_dir(kind, tmp.path());
    if (!c.stored.empty()) write_raw(dir, c.stored);
    RoomStore store(kind, dir, std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(load_room(store));
    auto drawn = std::make_shared<std::size_t>(0);
    store.draw_key_for_test = [&c, drawn, kind] {
      const std::size_t i = (*drawn)++;
      return i < c.draws.size() ? c.draws[i] : update_key(kind, 1000 + i, 0);
    };
    store.fail_commits_for_test = c.failed_commits;
    for (const auto& batch : c.batches) (void)append_updates(store, batch);
    store.draw_key_for_test = nullptr;
    EXPECT_EQ(log_of(store), c.expected);
  }
}

// The room's writer makes one append at a time, but an eviction's append of the whole document
// may run beside it. Both draw the same key here, and each waits at its draw (a while at most)
// for the other to draw it too, as two appends running together would.
TEST(Appends, TwoAppendsOfOneRoomAtOnceNeverTakeTheSameKey) {
  TempDir tmp;
  const auto kind = RoomKind::board("twice");
  RoomStore store(kind, room_store_dir(kind, tmp.path()), std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(load_room(store));
  const std::string same = update_key(kind, 1, 1);
  std::mutex m;
  std::condition_variable cv;
  int draws = 0;
  store.draw_key_for_test = [&] {
    std::unique_lock lk(m);
    const int i = draws++;
    cv.notify_all();
    if (i >= 2) return update_key(kind, 1000 + i, 0);
    cv.wait_for(lk, 300ms, [&] { return draws >= 2; });
    return same;
  };
  std::thread other([&] { EXPECT_TRUE(append_update(store, "a")); });
  EXPECT_TRUE(append_update(store, "b"));
  other.join();
  store.draw_key_for_test = nullptr;
  const auto entries = log_of(store);
  ASSERT_EQ(entries.size(), 2u) << "one update overwrote the other";
  EXPECT_TRUE(entries.contains(same));
  std::multiset<std::string> values;
  for (const auto& [key, value] : entries) values.insert(value);
  EXPECT_EQ(values, (std::multiset<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vardel
