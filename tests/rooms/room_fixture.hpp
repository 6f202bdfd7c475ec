// The rooms tests' fixture: an office with the sync server's shared state around it, and the
// small steps the tests take on rooms and their databases.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction_db.h>

#include "rooms/room.hpp"
#include "test_support.hpp"

namespace vardel::testing {

using asio::awaitable;

inline constexpr std::string_view kWs = "vardel_host::websocket";

inline RoomTimings fast_timings() {
  RoomTimings t;
  t.release_delay = 30ms;
  t.compaction_delay = 1h;  // compaction only when a test asks for it
  return t;
}

// One office directory and the sync server's shared state around it.
struct Host {
  explicit Host(asio::any_io_executor ex, RoomTimings t = fast_timings()) : state(ex, t) {}
  TempDir tmp;
  SyncServerState state;
  const std::filesystem::path& office() const { return tmp.path(); }

  awaitable<Result<Room, std::string>> open(RoomKind kind, bool join = false) {
    return open_room(std::move(kind), state.rooms, office(), state.degraded, join);
  }
  bool degraded() const { return state.degraded->load(); }
};

// Whether the store holds its database open (a handle cached in it).
inline bool is_open(RoomStore& store) {
  std::lock_guard lk(store.db_mutex);
  return static_cast<bool>(store.db);
}

inline awaitable<std::shared_ptr<RoomStore>> store_of(const Room& room) {
  co_return (co_await room->lock())->store;
}
inline awaitable<SharedAwareness> awareness_of(const Room& room) {
  co_return (co_await room->lock())->awareness;
}

inline awaitable<void> apply_update(const Room& room, const std::string& update) {
  auto aw = co_await awareness_of(room);
  auto w = co_await aw->write();
  auto r = w->doc.apply_update_v1(bytes_of(update));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
}

inline awaitable<std::string> text_of(const Room& room, std::string_view name = "notes") {
  auto aw = co_await awareness_of(room);
  auto g = co_await aw->read();
  auto t = g->doc.get_text(name);
  co_return t ? t->to_string() : std::string();
}

inline std::vector<std::string> update_keys_of(RoomStore& store) {
  auto db = open_room_db(store);
  EXPECT_TRUE(db);
  if (!db) return {};
  auto keys = list_update_keys(store, *db);
  EXPECT_TRUE(keys);
  return keys ? *keys : std::vector<std::string>{};
}

inline std::optional<std::string> get_value(RoomStore& store, const std::string& key) {
  auto db = open_room_db(store);
  if (!db) return std::nullopt;
  std::string v;
  if (!(*db)->Get(rocksdb::ReadOptions(), key, &v).ok()) return std::nullopt;
  return v;
}

inline awaitable<bool> in_table(Host& h, const RoomKind& kind, const Room& room) {
  auto g = co_await h.state.rooms->map.read();
  auto it = g->find(kind);
  co_return it != g->end() && it->second == room;
}

// Takes every room out of the table without persisting it and waits until their databases are
// closed, as a restart of the host would leave them.
inline awaitable<void> forget_rooms(Host& h) {
  std::vector<std::weak_ptr<RoomStore>> stores;
  {
    auto tg = co_await h.state.rooms->map.write();
    for (auto& [kind, room] : *tg) {
      auto g = co_await room->lock();
      g->pending.abort();
      g->pending = {};
      if (g->persist_subscription) g->persist_subscription->store(false);
      stores.push_back(g->store);
    }
    tg->clear();
  }
  EXPECT_TRUE(co_await eventually([&] {
    for (auto& w : stores) {
      if (!w.expired()) return false;
    }
    return true;
  }));
}

// Writes raw entries into a room's database, as a host that crashed would have left them.
inline void write_raw(const std::filesystem::path& dir,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  std::filesystem::create_directories(dir);
  rocksdb::Options o;
  o.create_if_missing = true;
  rocksdb::TransactionDB* db = nullptr;
  ASSERT_TRUE(
      rocksdb::TransactionDB::Open(o, rocksdb::TransactionDBOptions(), dir.string(), &db).ok());
  for (auto& [k, v] : entries) ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), k, v).ok());
  delete db;
}

// A room opened for a peer whose log does not load whole (`first`, then an entry that cannot be
// read), with its next append set to fail: a room that a release or the host's close can only
// save by appending its whole document.
struct PartialRoom {
  Room room;
  std::shared_ptr<RoomStore> store;
};
inline awaitable<PartialRoom> open_partial_room(Host& h, const RoomKind& kind,
                                                const std::string& first) {
  write_raw(room_store_dir(kind, h.office()),
            {{update_key(kind, 1, 1), first}, {update_key(kind, 2, 1), "garbage"}});
  auto room = co_await h.open(kind, true);
  EXPECT_TRUE(room);
  if (!room) co_return PartialRoom{};
  auto store = co_await store_of(*room);
  EXPECT_TRUE(store->did_not_load_whole);
  store->fail_commits_for_test = 1;
  co_return PartialRoom{*room, store};
}

}  // namespace vardel::testing
