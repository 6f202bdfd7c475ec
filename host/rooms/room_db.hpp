// The room database: one RocksDB optimistic transaction database per room directory, holding the
// room's snapshot, its update log and (index room) its photographs list. Its transactions track
// no keys: no two of them ever write the same key (appends put only keys they drew and found
// free, one append of a room at a time; a snapshot puts its own two keys and deletes log keys
// that exist already), so there is nothing to lock or to check at commit.
//
// Key scheme (every key begins with the room kind's text form and "|"):
//   "<kind>|snapshot"            the whole document as one Yjs v1 update
//   "<kind>|portraits"           the index's photographs list, compact JSON
//   "<kind>|u|<time>|<random>"   one document update as the observer received it; time is
//                                now_ms zero-padded to 16+ digits, random a uniform u32
//                                zero-padded to 8+ digits; byte order = append order to the ms.
//
// Every function here blocks on the disk and must run on the blocking pool. Failures come back as
// the error texts that the logs and callers show.
//
// Thread safety: RoomStore is shared by the room, its persistence observer and every blocking
// task working on it; its members are guarded as documented on each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "rooms/portraits.hpp"
#include "rooms/room_kind.hpp"
#include "runtime/word_mutex.hpp"

namespace rocksdb {
class Transaction;
class OptimisticTransactionDB;
}

namespace vardel {

using RoomDb = std::shared_ptr<rocksdb::OptimisticTransactionDB>;
using DegradedFlag = std::shared_ptr<std::atomic<bool>>;

// The delays of the room store; tests shorten them.
struct RoomTimings {
  std::chrono::milliseconds release_delay{60'000};      // RELEASE_DELAY
  std::chrono::milliseconds compaction_delay{120'000};  // COMPACTION_DELAY
  // A room's database left unused this long is closed; the next write opens it again. An open
  // database holds some hundred KiB, and most rooms sit idle most of the time.
  std::chrono::milliseconds db_idle_close{10'000};
};

// The most bytes of updates one room keeps queued for its writer (each update counted with its
// bookkeeping); beyond it the queue gives way to one append of the whole document.
inline constexpr std::size_t kAppendQueueBound = 4u << 20;

// The persistence side of one room.
struct RoomStore {
  RoomStore(RoomKind k, const std::filesystem::path& d, DegradedFlag flag)
      : kind(std::move(k)), dir(d.native()), degraded(std::move(flag)) {}

  const RoomKind kind;
  // A string, not a path: a path keeps a list of its components (some 450 bytes for a room's
  // directory, for every room in memory), and the directory is only ever handed whole to the
  // file system.
  const std::string dir;
  // The cached database handle, or none; emptied after the room's load and after a failed write,
  // so that the next operation opens it afresh. Held through an open; nothing else is locked
  // while it is held. This and the store's other locks are a word each (a std::mutex is 40
  // bytes), since every room in memory keeps its store.
  runtime::WordMutex db_mutex;
  RoomDb db;
  // The transaction object of the last append, which the next one reuses instead of making its
  // own. It belongs to `db` and never outlives it: it is kept only while `db` is that database,
  // goes with `db` (`drop_room_db`), and is declared after it, so the store's end destroys it
  // first. Guarded by `db_mutex`.
  std::shared_ptr<rocksdb::Transaction> spare_txn;
  // Held by an append from its first drawn key to its commit. The room's writer makes one
  // append at a time, but an eviction's append of the whole document may run beside it; the
  // check that a drawn key is free holds only while no other append can take that key meanwhile.
  runtime::WordMutex append_write_mutex;
  // The host-wide persistence-degraded flag (one for all rooms).
  const DegradedFlag degraded;
  // The index room's photographs record, when it loaded whole; set before the store is shared.
  std::unique_ptr<IndexPortraits> portraits;
  // Update appends that failed and that no committed snapshot has covered yet.
  std::atomic<std::uint64_t> failed_updates{0};
  // Serialises the snapshots of this room.
  runtime::WordMutex snapshot_lock;
  // Set once when the load met unreadable entries or updates that did not replay; set before the
  // store is shared and never cleared.
  bool did_not_load_whole = false;
  RoomTimings timings;
  // Set when the room was discarded (its case file is being deleted): from then on nothing of
  // this store writes to the disk, so a late append cannot bring the directory back.
  std::atomic<bool> retired{false};

  // When the delayed compaction is due (steady clock, nanoseconds): every update moves it on. A
  // compaction that is waiting for it (`compaction_waiting`) looks again when it wakes, so an
  // update need not replace the waiting task.
  std::atomic<std::int64_t> compaction_due_ns{0};
  std::atomic<bool> compaction_waiting{false};
  // Updates handed to the room's writer whose append has not ended yet. A compaction waits for
  // them, so that an update is not appended again just after the snapshot that holds it, and a
  // release or a close waits for them before it decides whether the room is saved.
  std::atomic<std::uint64_t> appends_in_flight{0};
  // When the database was last opened or written (steady clock, nanoseconds), and whether a task
  // waits to close it once it has been left unused for `timings.db_idle_close`.
  std::atomic<std::int64_t> db_used_ns{0};
  std::atomic<bool> idle_close_waiting{false};

  // The room's appends on their way to the disk. The room's writer (running while
  // `writer_running`: a turn on the one job on the blocking pool that the rooms with queued
  // updates share, or a job of its own while the room's database must be opened) takes every
  // update queued so far and writes them in one transaction, so a slow disk or an open in
  // progress makes the next write bigger instead of piling up jobs. When the queue would hold more than `append_queue_bound` bytes, it is
  // replaced by one append of the whole document (`whole_document`), which holds every update it
  // stood for: nothing is dropped and the memory a room's appends take stays bounded. Guarded by
  // `append_mutex`.
  runtime::WordMutex append_mutex;
  std::vector<std::string> append_queue;
  std::size_t append_queue_bytes = 0;
  std::uint64_t append_whole_for = 0;  // updates the next whole-document append stands for
  bool writer_running = false;
  bool appends_closed = false;  // the room left the table: nothing more is taken
  std::size_t append_queue_bound = kAppendQueueBound;
  // Encodes the whole document (the writer's fallback once the queue outgrew its bound); set
  // before the store is shared. Blocks on the document lock: pool threads only.
  std::function<std::optional<std::string>()> whole_document;

  // Test seams: the next N commits fail as if the disk refused them; a call before each batch
  // of appends is written, one after it ended (with the number of updates it held), one after a
  // snapshot has read the document, and the keys appends draw.
  std::atomic<int> fail_commits_for_test{0};
  std::function<void()> before_append_for_test;
  std::function<void(std::uint64_t)> after_append_for_test;
  std::function<void()> after_document_read_for_test;
  // When set, gives the update keys that appends draw, in place of the clock and the random part.
  std::function<std::string()> draw_key_for_test;
};

// What `load_room` read: the snapshot first (when there is one), then every update-log value in
// key order; the stored photographs list (looked for only with a snapshot); unreadable entries.
struct RoomLoad {
  std::vector<std::string> updates;
  std::optional<std::string> portraits;
  std::uint64_t unreadable = 0;
};

std::string snapshot_key(const RoomKind& kind);
std::string portraits_key(const RoomKind& kind);
std::string update_prefix(const RoomKind& kind);  // "<kind>|u|"
std::string update_key(const RoomKind& kind, std::uint64_t time_ms, std::uint32_t random);
// The smallest key above every key that begins with `prefix`: trailing 0xFF bytes dropped, last
// byte plus one. Empty when no such key exists (a prefix of only 0xFF bytes).
std::string prefix_successor(std::string_view prefix);

// Whether an open may create the room's directory. Only the load that builds a room creates it;
// appends and snapshots of a room whose directory has gone (its case file was deleted while
// peers held it) fail instead of bringing the directory back.
enum class DirMode { create, must_exist };

// The cached handle, opening the database on first use. Concurrent callers wait for one open and
// share its handle. A failed open caches nothing.
Result<RoomDb, std::string> open_room_db(RoomStore& store, DirMode mode = DirMode::must_exist);
// Drops the cached handle (after a failed write).
void drop_room_db(RoomStore& store);

// Reads the room back, creating its directory and its database when they do not exist yet, so
// that a room's first write never waits for a database to be made (that syncs several files, and
// an edit relayed meanwhile would be in memory only). Leaves the handle cached. Fails only when
// the directory cannot be made or the database cannot be opened; read errors are logged, counted
// in `unreadable`, and the rest is still read as far as it can be.
Result<RoomLoad, std::string> load_room(RoomStore& store);

// Appends one update under a fresh key (a key already present is never overwritten: the random
// part is drawn again). Failures are logged, counted in `failed_updates` and raise `degraded`.
// A retired store writes nothing. Blocks.
void persist_update(RoomStore& store, std::string update);

// Appends the updates in one transaction, each under a fresh key; returns the failure instead of
// counting it (logging as persist_update does). Blocks.
Result<void, std::string> append_updates(RoomStore& store, const std::vector<std::string>& updates);
Result<void, std::string> append_update(RoomStore& store, const std::string& update);

// Hands an update to the room's writer and returns at once (never waits for the disk): the
// persistence observer's side of an append. False, and nothing queued, once appends are closed.
// A failed write is logged and counted by the writer, once per update it held.
bool queue_update(const std::shared_ptr<RoomStore>& store, std::string update);

// Stops taking appends (the room is leaving the table). Gives whether none was still queued or
// being written; when some were, the caller decides again after they end (reopen_appends).
bool close_appends(RoomStore& store);
void reopen_appends(RoomStore& store);

// Called on the thread that closes a room database, just before it does (tests).
inline std::atomic<void (*)()> on_room_db_close_for_test{nullptr};

// The keys of the update log, in key order (for compaction and tests).
Result<std::vector<std::string>, std::string> list_update_keys(RoomStore& store, const RoomDb& db);

}  // namespace vardel
