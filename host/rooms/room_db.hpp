// The room database: one RocksDB pessimistic transaction database per room directory, holding the
// room's snapshot, its update log and (index room) its photographs list.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "rooms/portraits.hpp"
#include "rooms/room_kind.hpp"

namespace rocksdb {
class TransactionDB;
}

namespace vardel {

using RoomDb = std::shared_ptr<rocksdb::TransactionDB>;
using DegradedFlag = std::shared_ptr<std::atomic<bool>>;

// The delays of the room store; tests shorten them.
struct RoomTimings {
  std::chrono::milliseconds release_delay{60'000};      // RELEASE_DELAY
  std::chrono::milliseconds compaction_delay{120'000};  // COMPACTION_DELAY
};

// The persistence side of one room.
struct RoomStore {
  RoomStore(RoomKind k, std::filesystem::path d, DegradedFlag flag)
      : kind(std::move(k)), dir(std::move(d)), degraded(std::move(flag)) {}

  const RoomKind kind;
  const std::filesystem::path dir;
  // The cached database handle, or none; emptied after the room's load and after a failed write,
  // so that the next operation opens it afresh. Held through an open; nothing else is locked
  // while it is held.
  std::mutex db_mutex;
  RoomDb db;
  // The host-wide persistence-degraded flag (one for all rooms).
  const DegradedFlag degraded;
  // The index room's photographs record, when it loaded whole; set before the store is shared.
  std::unique_ptr<IndexPortraits> portraits;
  // Update appends that failed and that no committed snapshot has covered yet.
  std::atomic<std::uint64_t> failed_updates{0};
  // Serialises the snapshots of this room.
  std::mutex snapshot_lock;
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
  // Appends handed to the blocking pool that have not ended yet. A compaction waits for them, so
  // that an update is not appended again just after the snapshot that holds it.
  std::atomic<std::uint32_t> appends_in_flight{0};

  // Test seam: the next N commits fail as if the disk refused them.
  std::atomic<int> fail_commits_for_test{0};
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

// Reads the room back. Fails only when the database cannot be opened; read errors are logged,
// counted in `unreadable`, and the rest is still read as far as it can be.
Result<RoomLoad, std::string> load_room(RoomStore& store);

// Appends one update under a fresh key (a key already present is never overwritten: the random
// part is drawn again). Failures are logged, counted in `failed_updates` and raise `degraded`.
// A retired store writes nothing.
void persist_update(RoomStore& store, std::string update);

// The same append; returns the failure instead of counting it (logging as persist_update does).
Result<void, std::string> append_update(RoomStore& store, const std::string& update);

// The keys of the update log, in key order (for compaction and tests).
Result<std::vector<std::string>, std::string> list_update_keys(RoomStore& store, const RoomDb& db);

}  // namespace vardel
