#include "rooms/room.hpp"

#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/std.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "office/fsx.hpp"
#include "runtime/blocking.hpp"
#include "runtime/detached.hpp"

namespace vardel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vardel_host::websocket";
constexpr std::size_t kCompactRangeAfterDeletes = 4096;

// The document, its awareness and the registrations of the room's three observers. Observers are
// unregistered only when the document itself goes, when no other thread can be inside it: a
// registration dropped while a peer's transaction commits on another thread would race with it.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct AwarenessHolder {
  runtime::RwLock<RoomAwareness> lock;
  ydoc::Subscription doc_subscription;
  ydoc::Awareness::Subscription awareness_subscription;
  ydoc::Subscription persist_subscription;
};

asio::awaitable<void> request_compaction(std::weak_ptr<runtime::Mutex<RoomState>> weak,
                                         bool immediate, asio::any_io_executor ex) {
  auto room = weak.lock();
  if (!room) co_return;
  auto g = co_await room->lock();
  // A request that arrives after the room left the table finds its persistence switched off.
  if (!g->persist_subscription || !g->persist_subscription->load()) co_return;
  schedule_compaction(*g, ex, immediate);
}

// Closes the room's database once it has been left unused for the idle delay (no append queued
// or being written, no open or write since). One such task per room at a time; it ends with the
// close, or when the room has gone.
asio::awaitable<void> close_database_when_idle(std::weak_ptr<RoomStore> weak) {
  for (;;) {
    std::chrono::nanoseconds wait{0};
    {
      auto store = weak.lock();
      if (!store) co_return;
      const std::chrono::nanoseconds idle(steady_ns() - store->db_used_ns.load());
      const std::chrono::nanoseconds limit(store->timings.db_idle_close);
      if (idle < limit) {
        wait = limit - idle;
      } else if (store->appends_in_flight.load() > 0) {
        wait = limit;
      } else {
        store->idle_close_waiting.store(false);
        // The close itself runs on the pool; a write that starts meanwhile opens it again.
        runtime::database_pool().post([store] { drop_room_db(*store); });
        co_return;
      }
    }
    co_await runtime::sleep_for(wait);
  }
}

void close_database_when_idle(const std::shared_ptr<RoomStore>& store,
                              const asio::any_io_executor& ex) {
  if (store->idle_close_waiting.exchange(true)) return;
  runtime::spawn_detached(ex, close_database_when_idle(std::weak_ptr<RoomStore>(store)));
}

// Runs inside the commit of the transaction that changed the document, on the committing task,
// with the document lock held for writing: only short work here.
void persist_on_update(const std::shared_ptr<RoomStore>& store,
                       const std::weak_ptr<runtime::Mutex<RoomState>>& room,
                       const std::shared_ptr<std::atomic<bool>>& active, const ydoc::Doc& doc,
                       const asio::any_io_executor& ex, std::span<const std::uint8_t> update) {
  if (!active->load()) return;
  std::string bytes(update.begin(), update.end());
  bool immediate = false;
  if (store->portraits) {
    auto cards = collect_card_photos(doc);
    std::lock_guard lk(store->portraits->mutex);
    record_card_names(store->portraits->map, cards);
    immediate = has_orphaned_portrait(store->portraits->map, cards);
  }
  // Relayed first (the broadcast observer ran before this one); the write is not waited for.
  if (!queue_update(store, std::move(bytes))) return;
  close_database_when_idle(store, ex);
  store->compaction_due_ns.store(steady_ns() + std::chrono::nanoseconds(
                                                   store->timings.compaction_delay).count());
  // A compaction already waiting takes the new due time when it wakes: no task per update.
  if (!immediate && store->compaction_waiting.load()) return;
  runtime::spawn_detached(ex, request_compaction(room, immediate, ex));
}

// Marks a compaction as waiting for its due time for as long as the wait lasts, however it ends.
struct WaitingForCompaction {
  explicit WaitingForCompaction(std::shared_ptr<RoomStore> s) : store(std::move(s)) {
    store->compaction_waiting.store(true);
  }
  ~WaitingForCompaction() { store->compaction_waiting.store(false); }
  std::shared_ptr<RoomStore> store;
};

// Until every update handed to the room's writer so far has been written or has failed.
asio::awaitable<void> wait_for_appends(const std::shared_ptr<RoomStore>& store) {
  while (store->appends_in_flight.load() > 0) co_await runtime::sleep_for(std::chrono::milliseconds(1));
}

asio::awaitable<void> wait_until_compaction_due(std::shared_ptr<RoomStore> store) {
  WaitingForCompaction waiting(store);
  for (;;) {
    const std::int64_t left = store->compaction_due_ns.load() - steady_ns();
    if (left > 0) {
      co_await runtime::sleep_for(std::chrono::nanoseconds(left));
    } else if (store->appends_in_flight.load() > 0) {
      co_await runtime::sleep_for(std::chrono::milliseconds(5));
    } else {
      co_return;
    }
  }
}

asio::awaitable<void> compact_room_after_delay(std::shared_ptr<RoomStore> store,
                                               SharedAwareness awareness, bool immediate) {
  if (!immediate) co_await wait_until_compaction_due(store);
  if (store->retired.load()) co_return;
  (void)co_await persist_room(std::move(store), std::move(awareness));
}

// A room that did not load whole is never snapshotted (that would overwrite what could not be
// read). When some of its appends failed, the whole document is appended to the log as one more
// update instead, so that evicting the room loses nothing; nothing stored is deleted.
Result<void, std::string> append_full_state(const std::shared_ptr<RoomStore>& store,
                                            const SharedAwareness& awareness) {
  const std::uint64_t base = store->failed_updates.load();
  std::vector<std::uint8_t> state;
  {
    auto g = awareness->blocking_read();
    state = g->doc.full_state_v1();
  }
  auto r = append_update(*store, std::string(state.begin(), state.end()));
  if (r) store->failed_updates.fetch_sub(base);
  return r;
}

// The persistence step of a release or a close: a snapshot, or for a room that did not load
// whole and lost appends, the full state appended. True when nothing unsaved is left. Appends
// still on their way are waited for first: one that fails after the decision would be lost with
// the room.
asio::awaitable<bool> save_for_eviction(std::shared_ptr<RoomStore> store,
                                        SharedAwareness awareness) {
  co_await wait_for_appends(store);
  if (store->did_not_load_whole) {
    if (store->failed_updates.load() == 0) co_return true;
    auto job = [store, awareness] { return append_full_state(store, awareness); };
    auto r = co_await runtime::spawn_blocking(runtime::database_pool(), job);
    // An append that failed while the document was being appended may hold an update the
    // appended document does not: the room stays until a save leaves no failure counted.
    co_return r && *r && store->failed_updates.load() == 0;
  }
  (void)co_await persist_room(store, awareness, AfterSnapshot::close_database);
  co_return store->failed_updates.load() == 0;
}

asio::awaitable<void> release_room_after_delay(std::chrono::milliseconds delay,
                                               SharedRoomTable rooms, Room room) {
  co_await runtime::sleep_for(delay);
  {
    auto g = co_await room->lock();
    g->pending = {};
  }
  co_await release_room(std::move(rooms), std::move(room));
}

void deactivate_persistence(RoomState& s) {
  if (s.persist_subscription) s.persist_subscription->store(false);
  s.persist_subscription.reset();
  (void)close_appends(*s.store);
}

// A room that several peers share is edited together soon: its database is opened ahead, off the
// joining task, so that their first edits do not wait for the open before they reach the disk.
// (A device alone holds what it wrote itself and sends it again when it reconnects; what the
// others received from it is what a crash of the host must not take.) Left unused, it is closed
// again.
void open_database_ahead(const std::shared_ptr<RoomStore>& store, const asio::any_io_executor& ex) {
  {
    std::lock_guard lk(store->db_mutex);
    if (store->db) return;
  }
  store->db_used_ns.store(steady_ns());
  runtime::database_pool().post([store] { (void)open_room_db(*store); });
  close_database_when_idle(store, ex);
}

}  // namespace

asio::awaitable<void> stop_server_tasks(ServerTasks tasks) {
  tasks.stop.cancel();
  tasks.tracker.close();
  co_await tasks.tracker.wait();
}

asio::awaitable<void> join_room(const Room& room) {
  auto g = co_await room->lock();
  ++g->peers;
  g->pending.abort();
  g->pending = {};
  if (g->peers > 1) open_database_ahead(g->store, co_await asio::this_coro::executor);
}

namespace {

// Marks the end of a room's build, however it ends (a failure, or a caller that stopped
// waiting): the kind leaves the table's list of rooms being built and whoever waits for it looks
// again.
struct OpeningDone {
  OpeningDone(SharedRoomTable r, RoomKind k, std::shared_ptr<RoomOpening> o)
      : rooms(std::move(r)), kind(std::move(k)), opening(std::move(o)) {}
  SharedRoomTable rooms;
  RoomKind kind;
  std::shared_ptr<RoomOpening> opening;
  OpeningDone(const OpeningDone&) = delete;
  OpeningDone& operator=(const OpeningDone&) = delete;
  ~OpeningDone() {
    {
      std::lock_guard lk(rooms->opening_mutex);
      rooms->opening.erase(kind);
    }
    opening->done.cancel();
  }
};

// Builds a room from its database: the directory, the load on the blocking pool, the replay and
// the observers. No lock of the table is held; nobody else knows the room yet.
asio::awaitable<Result<Room, std::string>> build_room(RoomKind kind, SharedRoomTable rooms,
                                                      std::filesystem::path office_dir,
                                                      DegradedFlag degraded, bool join,
                                                      std::shared_ptr<RoomOpening> opening) {
  const auto dir = room_store_dir(kind, office_dir);
  auto store = std::make_shared<RoomStore>(kind, dir, degraded);
  store->timings = rooms->timings;
  // The directory and the load in one job on the pool: a first sync waits for the pool once.
  // A room is read whole at its open. Its database stays open only for peers about to edit
  // together: a room that other peers' opens waited for while it was read. One that a device
  // opened alone is most often only looked at, like one opened without a peer (statistics, a
  // backup), and an open database costs a room several times what the rest of it does: a
  // thousand boards opened at once would hold a thousand databases, and leave memory behind long
  // after. Its first edit is relayed at once; only the write waits for the open. A second peer
  // joining later opens the database ahead (`join_room`).
  auto load_job = [store, join, opening]() -> Result<RoomLoad, std::string> {
    if (auto hook = before_room_load_for_test.load()) hook();
    std::error_code ec;
    std::filesystem::create_directories(store->dir, ec);
    if (ec) {
      return tl::unexpected(fmt::format("Cannot create the room's directory {}: {}",
                                        store->dir, os_error_message(ec.value())));
    }
    auto load = load_room(*store);
    if (!join || !opening->joined_meanwhile.load()) drop_room_db(*store);
    return load;
  };
  auto loaded = co_await runtime::spawn_blocking(runtime::database_pool(), load_job);
  if (!loaded) co_return tl::unexpected(loaded.error().text());
  if (!*loaded) co_return tl::unexpected(loaded->error());
  RoomLoad load = std::move(**loaded);

  auto holder = std::make_shared<AwarenessHolder>();
  auto w = holder->lock.try_write();  // nobody else knows the document yet
  RoomAwareness& ra = **w;
  std::uint64_t failures = load.unreadable;
  {
    // One transaction for the whole replay; no observer exists yet, so nothing replayed is
    // broadcast or appended again.
    auto txn = ra.doc.transact();
    auto as_bytes = [](const std::string& u) {
      return std::span(reinterpret_cast<const std::uint8_t*>(u.data()), u.size());
    };
    // Read leniently: what this host stored before it refused empty structs still loads.
    std::uint64_t dropped = 0;
    for (const auto& u : load.updates) {
      auto r = txn.apply_stored_update_v1(as_bytes(u));
      if (!r) {
        log::error(kTarget, "Room {}: a persisted update failed to replay: {}", kind,
                   r.error().message);
        ++failures;
      } else {
        dropped += *r;
      }
    }
    if (dropped > 0) {
      log::warn(kTarget, "Room {}: skipped {} empty struct(s) that its stored updates held", kind,
                dropped);
    }
    // Appends run concurrently, so the log's key order is not the order the updates were made
    // in. The pending-update merge of the CRDT does not always untangle a long run of them in
    // one pass; replaying the log again (an update the document holds changes nothing) lets
    // what arrived "too early" integrate, as long as passes make progress.
    for (int pass = 0;
         pass < 16 && (ra.doc.has_pending_structs() || ra.doc.has_pending_delete_set()); ++pass) {
      const auto before = ra.doc.state_vector();
      for (const auto& u : load.updates) (void)txn.apply_stored_update_v1(as_bytes(u));
      if (ra.doc.state_vector() == before) break;
    }
    txn.commit();
  }
  if (failures > 0) {
    log::error(kTarget,
               "Room {} loaded with {} unreadable persisted update(s). Compaction is disabled for "
               "this room until the host restarts, so nothing on disk is overwritten.",
               kind, failures);
    degraded->store(true);
    store->did_not_load_whole = true;
  } else if (kind.is_index()) {
    store->portraits = read_photographs(office_dir, load.portraits, ra.doc);
  }

  SharedAwareness awareness(holder, &holder->lock);
  store->whole_document = [weak = std::weak_ptr<AwarenessHolder>(holder)]() -> std::optional<std::string> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    auto g = held->lock.blocking_read();
    auto state = g->doc.full_state_v1();
    return std::string(state.begin(), state.end());
  };
  RoomSender sender = make_room_sender();
  holder->doc_subscription = ra.doc.observe_update_v1(
      [s = sender](std::span<const std::uint8_t> u) { broadcast_doc_update(s, u); });
  holder->awareness_subscription =
      ra.awareness.observe([s = sender](const ydoc::Awareness& a, const ydoc::AwarenessChange& c) {
        encode_awareness_update(s, a, c);
      });
  auto broadcast = std::make_shared<RoomBroadcast>(RoomBroadcast{awareness, sender});
  bool kept = false;
  {
    std::lock_guard lk(store->db_mutex);
    kept = store->db != nullptr;
  }
  if (kept) close_database_when_idle(store, rooms->executor);

  Room room = std::make_shared<runtime::Mutex<RoomState>>();
  auto active = std::make_shared<std::atomic<bool>>(true);
  holder->persist_subscription = ra.doc.observe_update_v1(
      [store, weak = std::weak_ptr<runtime::Mutex<RoomState>>(room), active, doc = &ra.doc,
       ex = rooms->executor](std::span<const std::uint8_t> u) {
        persist_on_update(store, weak, active, *doc, ex, u);
      });
  w->release();
  {
    auto g = room->try_lock();
    RoomState& s = **g;
    s.store = store;
    s.broadcast = std::move(broadcast);
    s.awareness = awareness;
    s.peers = join ? 1 : 0;
    s.persist_subscription = active;
  }
  co_return room;
}

}  // namespace

std::shared_ptr<RoomOpening> RoomTable::find_opening(const std::optional<RoomKind>& kind) {
  std::lock_guard lk(opening_mutex);
  if (!kind) return opening.empty() ? nullptr : opening.begin()->second;
  auto it = opening.find(*kind);
  return it == opening.end() ? nullptr : it->second;
}

asio::awaitable<Result<Room, std::string>> open_room(RoomKind kind, SharedRoomTable rooms,
                                                     std::filesystem::path office_dir,
                                                     DegradedFlag degraded, bool join) {
  for (;;) {
    {
      auto rg = co_await rooms->map.read();
      if (auto it = rg->find(kind); it != rg->end()) {
        Room r = it->second;
        // Counted while the table's lock is held, so no eviction can slip in between.
        if (join) co_await join_room(r);
        co_return r;
      }
    }
    std::shared_ptr<RoomOpening> other;
    {
      auto wg = co_await rooms->map.write();
      if (auto it = wg->find(kind); it != wg->end()) {
        Room r = it->second;
        if (join) co_await join_room(r);
        co_return r;
      }
      other = rooms->find_opening(kind);
      if (!other) {
        auto mine = std::make_shared<RoomOpening>();
        {
          std::lock_guard lk(rooms->opening_mutex);
          rooms->opening.emplace(kind, mine);
        }
        OpeningDone done{rooms, kind, mine};
        wg.release();
        // A room is built once: a second open of this kind waits for this build below.
        auto built = co_await build_room(kind, rooms, office_dir, degraded, join, std::move(mine));
        if (!built) co_return tl::unexpected(std::move(built.error()));
        auto again = co_await rooms->map.write();
        again->emplace(kind, *built);
        co_return std::move(*built);
      }
    }
    // Seen by the build's load when it ends: a room that several peers open at once keeps its
    // database for their edits.
    if (join) other->joined_meanwhile.store(true);
    co_await other->done.cancelled();
  }
}

asio::awaitable<void> leave_room(SharedRoomTable rooms, Room room) {
  {
    auto g = co_await room->lock();
    const auto was = g->peers;
    if (g->peers > 0) --g->peers;
    if (was > 1) co_return;
    g->pending.abort();
    g->pending = {};
  }
  co_await release_room(std::move(rooms), std::move(room));
}

asio::awaitable<std::vector<std::uint8_t>> encode_room_document(const Room& room) {
  SharedAwareness aw;
  {
    auto g = co_await room->lock();
    aw = g->awareness;
  }
  auto rg = co_await aw->read();
  co_return rg->doc.full_state_v1();
}

Result<void, std::string> write_room_snapshot(const std::shared_ptr<RoomStore>& store,
                                              const SharedAwareness& awareness) {
  std::lock_guard snap(store->snapshot_lock);
  const std::uint64_t base = store->failed_updates.load();
  std::string error;
  bool opened = false;
  [&] {
    auto db = open_room_db(*store);
    if (!db) {
      error = db.error();
      return;
    }
    opened = true;
    auto keys = list_update_keys(*store, *db);
    if (!keys) {
      error = keys.error();
      return;
    }
    std::optional<PhotoListing> listing;
    if (store->portraits) listing = list_index_photographs(store->portraits->office_dir);
    const bool bookkeeping = store->portraits && listing.has_value();

    std::vector<std::uint8_t> snapshot;
    std::string stored_portraits;
    std::vector<DoomedPhoto> doomed;
    {
      auto g = awareness->blocking_read();
      const ydoc::Doc& doc = g->doc;
      snapshot = doc.full_state_v1();
      if (bookkeeping) {
        const std::uint64_t now = now_ms();
        auto cards = collect_card_photos(doc);
        bool complete = !doc.has_pending_structs() && !doc.has_pending_delete_set();
        if (complete) {
          auto info = ydoc::inspect_update_v1(snapshot);
          complete = info && info->is_contiguous_from_zero();
        }
        std::lock_guard lk(store->portraits->mutex);
        auto ids = update_portraits(store->portraits->map, cards, complete, *listing, now);
        stored_portraits = encode_portraits(store->portraits->map);
        for (auto& id : ids) {
          if (auto it = listing->find(id); it != listing->end()) {
            doomed.push_back(DoomedPhoto{id, it->second});
          }
        }
      }
    }

    if (store->after_document_read_for_test) store->after_document_read_for_test();
    rocksdb::WriteOptions wo;
    // The photographs list must be on the disk before any of their files goes.
    wo.sync = bookkeeping && !doomed.empty();
    // Untracked: only snapshots write these two keys (one at a time), and the log keys it
    // deletes exist already, so no append ever puts them again.
    std::unique_ptr<rocksdb::Transaction> txn((*db)->BeginTransaction(wo));
    rocksdb::Status st = txn->PutUntracked(
        snapshot_key(store->kind),
        rocksdb::Slice(reinterpret_cast<const char*>(snapshot.data()), snapshot.size()));
    if (st.ok() && bookkeeping) st = txn->PutUntracked(portraits_key(store->kind), stored_portraits);
    for (std::size_t i = 0; st.ok() && i < keys->size(); ++i) st = txn->DeleteUntracked((*keys)[i]);
    if (st.ok() && store->fail_commits_for_test.load() > 0 &&
        store->fail_commits_for_test.fetch_sub(1) > 0) {
      st = rocksdb::Status::IOError("injected commit failure");
    }
    if (st.ok()) st = txn->Commit();
    if (!st.ok()) {
      error = st.ToString();
      return;
    }
    store->degraded->store(false);
    store->failed_updates.fetch_sub(base);
    if (bookkeeping) delete_doomed_photographs(*store->portraits, doomed);
    // A long log leaves as many deletion markers behind, and every later load would step over
    // them in its scan of the log; compacting the range drops them now, off any lock.
    if (keys->size() >= kCompactRangeAfterDeletes) {
      const std::string lower = update_prefix(store->kind);
      const std::string upper = prefix_successor(lower);
      rocksdb::Slice lo(lower), hi(upper);
      (void)(*db)->CompactRange(rocksdb::CompactRangeOptions(), &lo, &hi);
    }
  }();
  if (error.empty()) return {};
  if (opened) drop_room_db(*store);
  log::error(kTarget, "Failed to persist snapshot for room {}: {}", store->kind, error);
  store->degraded->store(true);
  return tl::unexpected(std::move(error));
}

asio::awaitable<Result<void, std::string>> persist_room(std::shared_ptr<RoomStore> store,
                                                        SharedAwareness awareness,
                                                        AfterSnapshot after) {
  if (store->did_not_load_whole) {
    co_return tl::unexpected(fmt::format("room {} did not load whole", store->kind));
  }
  if (store->retired.load()) {
    co_return tl::unexpected(fmt::format("room {} was discarded", store->kind));
  }
  auto job = [store, awareness, after] {
    auto r = write_room_snapshot(store, awareness);
    if (after == AfterSnapshot::close_database) drop_room_db(*store);
    return r;
  };
  auto r = co_await runtime::spawn_blocking(runtime::database_pool(), job);
  if (!r) co_return tl::unexpected(r.error().text());
  co_return *r;
}

void schedule_compaction(RoomState& state, const asio::any_io_executor& ex, bool immediate) {
  state.pending.abort();
  state.pending =
      runtime::spawn(ex, compact_room_after_delay(state.store, state.awareness, immediate));
}

asio::awaitable<void> release_room(SharedRoomTable rooms, Room room) {
  std::shared_ptr<RoomStore> store;
  SharedAwareness awareness;
  {
    auto g = co_await room->lock();
    store = g->store;
    awareness = g->awareness;
  }
  const bool saved = co_await save_for_eviction(store, awareness);

  auto tg = co_await rooms->map.write();
  auto g = co_await room->lock();
  if (g->peers > 0) co_return;  // a peer joined while the room was being saved
  // An update made meanwhile (a seeded case file) is decided on once its append has ended.
  const bool settled = close_appends(*store);
  if (!saved || !settled) {
    // Unsaved updates live only in memory: keep the room and try again later.
    reopen_appends(*store);
    g.release();
    tg.release();
    co_await schedule_room_release(rooms->timings.release_delay, rooms, room);
    co_return;
  }
  g->pending.abort();
  g->pending = {};
  deactivate_persistence(*g);
  // Only this very room leaves: a newer room of the same kind that peers use stays.
  if (auto it = tg->find(store->kind); it != tg->end() && it->second == room) tg->erase(it);
  log::info(kTarget, "Evicted idle room {}", store->kind);
}

asio::awaitable<void> schedule_room_release(std::chrono::milliseconds delay, SharedRoomTable rooms,
                                            Room room) {
  auto tg = co_await rooms->map.read();
  auto g = co_await room->lock();
  auto it = tg->find(g->store->kind);
  if (it == tg->end() || it->second != room || g->peers != 0) co_return;
  g->pending.abort();
  g->pending = runtime::spawn(rooms->executor, release_room_after_delay(delay, rooms, room));
}

asio::awaitable<void> discard_room(SharedRoomTable rooms, std::string folder_id) {
  const RoomKind kind = RoomKind::board(std::move(folder_id));
  // A build of this room still on its way ends first, so that the room it makes is discarded.
  auto tg = co_await rooms->map.write();
  while (auto building = rooms->find_opening(kind)) {
    tg.release();
    co_await building->done.cancelled();
    tg = co_await rooms->map.write();
  }
  auto it = tg->find(kind);
  if (it == tg->end()) co_return;
  Room room = it->second;
  auto g = co_await room->lock();
  if (g->peers > 0) co_return;
  g->pending.abort();
  g->pending = {};
  deactivate_persistence(*g);
  g->store->retired.store(true);
  tg->erase(it);
}

asio::awaitable<void> close_all_rooms(SyncServerState& state) {
  std::optional<ServerTasks> tasks;
  {
    auto g = co_await state.ws.lock();
    tasks = std::move(*g);
    g->reset();
  }
  if (!tasks) co_return;
  co_await stop_server_tasks(std::move(*tasks));

  std::vector<Room> list;
  {
    // Rooms still being built end first: each goes into the table and is saved with the others.
    auto tg = co_await state.rooms->map.write();
    while (auto building = state.rooms->find_opening(std::nullopt)) {
      tg.release();
      co_await building->done.cancelled();
      tg = co_await state.rooms->map.write();
    }
    for (auto& [kind, room] : *tg) list.push_back(room);
    tg->clear();
  }
  {
    auto bg = co_await state.binding.write();
    bg->reset();
  }
  for (auto& room : list) {
    std::shared_ptr<RoomStore> store;
    SharedAwareness awareness;
    {
      auto g = co_await room->lock();
      g->pending.abort();
      g->pending = {};
      deactivate_persistence(*g);
      store = g->store;
      awareness = g->awareness;
    }
    (void)co_await save_for_eviction(store, awareness);
    room.reset();
  }
}

asio::awaitable<RoomPeek> peek_room(const Room& room) {
  auto g = co_await room->lock();
  co_return RoomPeek{g->peers, !g->pending.empty(), g->pending.is_finished()};
}

}  // namespace vardel
