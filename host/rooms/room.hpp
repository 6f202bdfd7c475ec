// Rooms: the shared documents the host keeps in memory while devices use them, the table of open
// rooms, and their life: opening (load and replay), snapshots, the compaction schedule, release,
// eviction, discard and the host's close.
//
// Lock order: the table's lock, then a room's mutex; a room's mutex is never held while waiting
// for the table's lock, and the document lock (the awareness lock) is never taken while a room's
// mutex is held. Inside a snapshot: the snapshot lock, the cached-database lock (briefly), the
// document lock (shared), the photographs mutex; the last two are let go before any database
// write. Database work runs on the blocking pool.
//
// Log target: "vardel_host::websocket".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "rooms/room_db.hpp"
#include "rooms/room_kind.hpp"
#include "runtime/cancel.hpp"
#include "runtime/lock.hpp"
#include "runtime/task.hpp"
#include "runtime/tracker.hpp"
#include "sync/y_sync.hpp"

namespace vardel {

// The room's document with its awareness, behind the room's reader-writer lock: shared for
// readers (snapshots, exports), exclusive for writers (a peer's frame, a seeded case file) and
// for registering observers. The room's three document/awareness observers live as long as the
// document itself, so they are never unregistered while another thread uses it.
using SharedAwareness = std::shared_ptr<runtime::RwLock<RoomAwareness>>;

// The fan-out of a room: its awareness and the sending side of its broadcast channel
// (BROADCAST_CAPACITY messages; receivers come from `sender.subscribe()`).
struct RoomBroadcast {
  SharedAwareness awareness;
  RoomSender sender;
};

// What a room's mutex guards.
struct RoomState {
  std::shared_ptr<RoomStore> store;
  std::shared_ptr<RoomBroadcast> broadcast;
  SharedAwareness awareness;
  std::uint64_t peers = 0;
  // The one scheduled task: a delayed compaction or a delayed release.
  runtime::TaskHandle pending;
  // While set and true, the persistence observer appends the document's updates. Dropping it
  // (reset) stops persistence at once; the observer itself goes with the document.
  std::shared_ptr<std::atomic<bool>> persist_subscription;
};

// A room handle. Two handles are the same room when they point at the same state.
using Room = std::shared_ptr<runtime::Mutex<RoomState>>;

// A room being built: its database is read and its document replayed without the table's lock,
// so that the rooms already open, and other rooms being built, do not wait for it. A second open
// of the same kind waits for `done` and looks again.
struct RoomOpening {
  runtime::CancellationToken done;  // cancelled (as a signal) once the build has ended
  std::atomic<bool> joined_meanwhile{false};  // a peer's open waits for this build
};

// Called on the pool at the start of each room's load, before its database is opened (tests).
inline std::atomic<void (*)()> before_room_load_for_test{nullptr};

// The open rooms by kind, with what every room of this table shares: the executor its tasks run
// on and the delays of the schedule.
struct RoomTable {
  RoomTable(boost::asio::any_io_executor ex, RoomTimings t = {})
      : executor(std::move(ex)), timings(t) {}
  const boost::asio::any_io_executor executor;
  const RoomTimings timings;
  runtime::RwLock<std::unordered_map<RoomKind, Room>> map;  // fair, FIFO
  // The rooms being built. A build is entered while `map` is held for writing, and leaves once
  // its room is in the table (or it failed); `opening_mutex` is held only to look or change.
  std::mutex opening_mutex;
  std::unordered_map<RoomKind, std::shared_ptr<RoomOpening>> opening;
  // Any build in progress (of `kind`, or of every kind when none), to be waited for.
  std::shared_ptr<RoomOpening> find_opening(const std::optional<RoomKind>& kind);
};
using SharedRoomTable = std::shared_ptr<RoomTable>;

// The office the running sync server serves.
struct OfficeBinding {
  std::string office_id;
  std::filesystem::path office_dir;
};

// The handle of one running server: its stop token and its task tracker.
struct ServerTasks {
  runtime::CancellationToken stop;
  runtime::TaskTracker tracker;
};

// Cancels the stop token (and every child), closes the tracker and waits until no counted task
// is left. No time limit of its own; never fails.
boost::asio::awaitable<void> stop_server_tasks(ServerTasks tasks);

// The shared state of the sync server, made once per process.
struct SyncServerState {
  explicit SyncServerState(boost::asio::any_io_executor ex, RoomTimings t = {})
      : rooms(std::make_shared<RoomTable>(std::move(ex), t)),
        degraded(std::make_shared<std::atomic<bool>>(false)) {}
  SharedRoomTable rooms;
  DegradedFlag degraded;
  runtime::Mutex<std::optional<ServerTasks>> ws;
  runtime::RwLock<std::optional<std::shared_ptr<const OfficeBinding>>> binding;
};

// Finds the room in the table or builds it from its database (creating its directory), and
// counts the caller as a joined peer when `join`. Fails with a text when the directory cannot be
// made or the database cannot be opened; the table is then unchanged. Unreadable entries or
// updates that do not replay open the room anyway, marked as not loaded whole, and raise
// `degraded`. Opening never writes to the database. The database stays open after the build only
// when other peers' opens waited for it; otherwise the first write opens it again.
boost::asio::awaitable<Result<Room, std::string>> open_room(RoomKind kind, SharedRoomTable rooms,
                                                            std::filesystem::path office_dir,
                                                            DegradedFlag degraded, bool join);

// Counts one more peer and aborts the room's pending task; from the second peer on, the room's
// database is opened ahead of their edits (on the pool).
boost::asio::awaitable<void> join_room(const Room& room);

// Lowers the peer count (not below 0); at 1 or 0 aborts the pending task and releases the room.
// The connection handler's side of leaving a room it joined.
boost::asio::awaitable<void> leave_room(SharedRoomTable rooms, Room room);

// The whole document as one update against the empty state vector; the caller holds no lock.
boost::asio::awaitable<std::vector<std::uint8_t>> encode_room_document(const Room& room);

// Writes the room's snapshot (and, for the index, its photographs list) and deletes the logged
// updates it covers, in one transaction. Blocks; only `persist_room` calls it.
Result<void, std::string> write_room_snapshot(const std::shared_ptr<RoomStore>& store,
                                              const SharedAwareness& awareness);

// What the snapshot's pool job does with the room's database once the snapshot has ended:
// a room being released needs it no more, and closing it there, rather than when the evicted
// room's last handle goes, keeps a release of many rooms at once from holding every one of
// their databases open behind the others' snapshots. A later write opens it again.
enum class AfterSnapshot { keep_database, close_database };

// Refuses a room that did not load whole ("room <kind> did not load whole"); otherwise runs the
// snapshot on the blocking pool and waits for it. A caller that stops waiting does not stop it.
boost::asio::awaitable<Result<void, std::string>> persist_room(
    std::shared_ptr<RoomStore> store, SharedAwareness awareness,
    AfterSnapshot after = AfterSnapshot::keep_database);

// Compacts the room, then evicts it unless a peer joined meanwhile; a room that loaded whole and
// has unsaved failed appends stays and is retried after the release delay.
boost::asio::awaitable<void> release_room(SharedRoomTable rooms, Room room);

// When the table still holds this very room and it has no peer: aborts its pending task and
// schedules a release after `delay`. Otherwise nothing.
boost::asio::awaitable<void> schedule_room_release(std::chrono::milliseconds delay,
                                                   SharedRoomTable rooms, Room room);

// Removes the board room of a case file being deleted, without persisting it, unless it has
// peers. Afterwards nothing of that room writes to its directory again.
boost::asio::awaitable<void> discard_room(SharedRoomTable rooms, std::string folder_id);

// Stops the sync server, empties the table, clears the binding and persists every room in turn.
// Nothing when the sync server is not running. Failures are logged by the store, not returned.
boost::asio::awaitable<void> close_all_rooms(SyncServerState& state);

// Schedules a compaction of the room (room mutex held by the caller: pass its state).
void schedule_compaction(RoomState& state, const boost::asio::any_io_executor& ex, bool immediate);

// The number of peers and whether a task is pending (tests and statistics).
struct RoomPeek {
  std::uint64_t peers = 0;
  bool pending = false;
  bool pending_finished = false;
};
boost::asio::awaitable<RoomPeek> peek_room(const Room& room);

}  // namespace vardel
