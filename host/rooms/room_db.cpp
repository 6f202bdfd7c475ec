#include "rooms/room_db.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "office/fsx.hpp"
#include "runtime/blocking.hpp"
#include "runtime/memory.hpp"

namespace vardel {

namespace {

constexpr std::string_view kTarget = "vardel_host::websocket";

std::uint32_t draw_u32() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

// The name structured I/O errors give an errno (the text between the backquotes carries
// the code, this kind and the system's message).
std::string_view errno_kind(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case EINVAL:
      return "InvalidInput";
    case ENAMETOOLONG:
      return "InvalidFilename";
    default:
      return "Uncategorized";
  }
}

std::string describe_os_error(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", ec.value(),
                     errno_kind(ec.value()), os_error_message(ec.value()));
}

// Databases open in this process, by directory. RocksDB refuses a second open of a directory
// that this process holds, and a room's handle can outlive its room (an append or a snapshot
// still running): a room opened again meanwhile shares that handle. A handle whose last user
// has gone is closing on some thread; an open of its directory waits for that close to finish.
struct OpenDatabases {
  std::mutex mutex;
  std::condition_variable closed;
  std::map<std::string, std::weak_ptr<rocksdb::TransactionDB>> by_dir;
};

OpenDatabases& open_databases() {
  // Never destroyed: a database may still close on a blocking thread while the process exits,
  // after the destructors of ordinary statics have run.
  static auto* registry = new OpenDatabases;
  return *registry;
}

}  // namespace

std::string snapshot_key(const RoomKind& kind) { return fmt::format("{}|snapshot", kind); }
std::string portraits_key(const RoomKind& kind) { return fmt::format("{}|portraits", kind); }
std::string update_prefix(const RoomKind& kind) { return fmt::format("{}|u|", kind); }
std::string update_key(const RoomKind& kind, std::uint64_t time_ms, std::uint32_t random) {
  return fmt::format("{}|u|{:016}|{:08}", kind, time_ms, random);
}

std::string prefix_successor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) s.pop_back();
  if (!s.empty()) s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
  return s;
}

Result<RoomDb, std::string> open_room_db(RoomStore& store, DirMode mode) {
  std::lock_guard lk(store.db_mutex);
  if (store.db) return store.db;

  rocksdb::Options options;
  options.create_if_missing = true;
  options.max_log_file_size = 1 << 20;
  options.keep_log_file_num = 4;
  // Every room has a database of its own and many are open at once. RocksDB would reserve disk
  // ahead for each: its write-ahead log by 1.1 write buffers (about 70 MiB) at the first write,
  // its manifest by 4 MiB at open. Rooms hold kilobytes; a thousand rooms compacted together on
  // eviction would reserve some 70 GiB.
  options.allow_fallocate = false;
  options.manifest_preallocation_size = 64 << 10;
  rocksdb::TransactionDBOptions txn_options;

  const std::string& native = store.dir.native();
  if (auto nul = native.find('\0'); nul != std::string::npos) {
    return tl::unexpected(fmt::format(
        "Failed to convert path to CString: nul byte found in provided data at position: {}", nul));
  }
  std::error_code ec;
  if (mode == DirMode::must_exist) {
    if (!std::filesystem::is_directory(store.dir, ec)) {
      return tl::unexpected(fmt::format("the room's directory {} is gone", store.dir.string()));
    }
  } else {
    std::filesystem::create_directories(store.dir, ec);
  }
  if (ec) {
    return tl::unexpected(
        fmt::format("Failed to create RocksDB directory: `{}`.", describe_os_error(ec)));
  }
  auto& registry = open_databases();
  std::unique_lock reg(registry.mutex);
  for (;;) {
    auto it = registry.by_dir.find(native);
    if (it == registry.by_dir.end()) break;
    if (auto live = it->second.lock()) {
      store.db = std::move(live);
      return store.db;
    }
    registry.closed.wait(reg);
  }
  rocksdb::TransactionDB* raw = nullptr;
  rocksdb::Status st = rocksdb::TransactionDB::Open(options, txn_options, native, &raw);
  if (!st.ok()) {
    delete raw;
    return tl::unexpected(st.ToString());
  }
  if (raw == nullptr) return tl::unexpected(std::string("Could not initialize database."));
  store.db = RoomDb(raw, [native](rocksdb::TransactionDB* db) {
    delete db;
    auto& r = open_databases();
    {
      std::lock_guard held(r.mutex);
      r.by_dir.erase(native);
    }
    r.closed.notify_all();
    // An open database holds a couple of hundred KiB in small allocations.
    runtime::return_freed_memory();
  });
  registry.by_dir[native] = store.db;
  return store.db;
}

void drop_room_db(RoomStore& store) {
  RoomDb old;
  {
    std::lock_guard lk(store.db_mutex);
    old = std::move(store.db);
  }
  // `old` closes the database here unless a running task still holds it.
}

Result<std::vector<std::string>, std::string> list_update_keys(RoomStore& store, const RoomDb& db) {
  const std::string lower = update_prefix(store.kind);
  const std::string upper = prefix_successor(lower);
  rocksdb::Slice lo(lower), hi(upper);
  rocksdb::ReadOptions ro;
  ro.iterate_lower_bound = &lo;
  ro.iterate_upper_bound = &hi;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro));
  std::vector<std::string> keys;
  for (it->Seek(lo); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
  if (!it->status().ok()) return tl::unexpected(it->status().ToString());
  return keys;
}

Result<RoomLoad, std::string> load_room(RoomStore& store) {
  auto db = open_room_db(store, DirMode::create);
  if (!db) return tl::unexpected(db.error());
  RoomLoad load;
  const rocksdb::ReadOptions ro;
  rocksdb::PinnableSlice value;
  rocksdb::Status st =
      (*db)->Get(ro, (*db)->DefaultColumnFamily(), snapshot_key(store.kind), &value);
  if (st.ok()) {
    load.updates.push_back(value.ToString());
    value.Reset();
    rocksdb::Status pst =
        (*db)->Get(ro, (*db)->DefaultColumnFamily(), portraits_key(store.kind), &value);
    if (pst.ok()) {
      load.portraits = value.ToString();
    } else if (!pst.IsNotFound()) {
      log::error(kTarget, "Room {}: cannot read its photographs: {}", store.kind, pst.ToString());
      ++load.unreadable;
    }
    value.Reset();
  } else if (!st.IsNotFound()) {
    log::error(kTarget, "Room {}: cannot read its snapshot: {}", store.kind, st.ToString());
    ++load.unreadable;
  }

  const std::string lower = update_prefix(store.kind);
  const std::string upper = prefix_successor(lower);
  rocksdb::Slice lo(lower), hi(upper);
  rocksdb::ReadOptions scan;
  scan.iterate_lower_bound = &lo;
  scan.iterate_upper_bound = &hi;
  std::unique_ptr<rocksdb::Iterator> it((*db)->NewIterator(scan));
  for (it->Seek(lo); it->Valid(); it->Next()) load.updates.push_back(it->value().ToString());
  if (!it->status().ok()) {
    log::error(kTarget, "Room {}: cannot read an update: {}", store.kind, it->status().ToString());
    ++load.unreadable;
  }
  return load;
}

namespace {

// Puts `update` under a key that is not yet taken. The key is read for update inside the
// transaction, so a second append that drew the same key waits for the first and draws again.
rocksdb::Status append_once(RoomStore& store, rocksdb::TransactionDB& db,
                            const std::string& update) {
  rocksdb::WriteOptions wo;
  wo.sync = false;
  std::unique_ptr<rocksdb::Transaction> txn(db.BeginTransaction(wo));
  rocksdb::Status st;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string key = update_key(store.kind, now_ms(), draw_u32());
    std::string existing;
    st = txn->GetForUpdate(rocksdb::ReadOptions(), key, &existing);
    if (st.ok()) continue;  // taken: draw again
    if (!st.IsNotFound()) return st;
    st = txn->Put(key, update);
    if (!st.ok()) return st;
    if (store.fail_commits_for_test.load() > 0 && store.fail_commits_for_test.fetch_sub(1) > 0) {
      return rocksdb::Status::IOError("injected commit failure");
    }
    return txn->Commit();
  }
  return rocksdb::Status::Busy("no free update key");
}

}  // namespace

Result<void, std::string> append_update(RoomStore& store, const std::string& update) {
  std::string error;
  auto db = open_room_db(store);
  if (!db) {
    error = db.error();
  } else {
    rocksdb::Status st = append_once(store, **db, update);
    if (st.ok()) return {};
    error = st.ToString();
    drop_room_db(store);
  }
  log::error(kTarget, "Failed to persist update for room {}: {}", store.kind, error);
  store.degraded->store(true);
  return tl::unexpected(std::move(error));
}

void persist_update(RoomStore& store, std::string update) {
  if (store.retired.load()) return;
  if (!append_update(store, update)) store.failed_updates.fetch_add(1);
}

}  // namespace vardel
