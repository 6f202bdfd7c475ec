#include "rooms/room_db.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_buffer_manager.h>
#include <rocksdb/slice.h>
#include <rocksdb/sst_file_manager.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "office/fsx.hpp"
#include "rooms/writer_pace.hpp"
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

// A close handed to the database pool: whoever comes first runs it, the pool's job or an open of
// the same directory, which must not wait for a job that may be queued behind it.
class PendingClose {
 public:
  explicit PendingClose(std::function<void()> close) : close_(std::move(close)) {}
  // Returns once the close has run, here or on the thread that came first.
  void run() { std::call_once(once_, close_); }

 private:
  std::once_flag once_;
  std::function<void()> close_;
};

// Databases open in this process, by directory. RocksDB refuses a second open of a directory
// that this process holds, and a room's handle can outlive its room (an append or a snapshot
// still running): a room opened again meanwhile shares that handle. A handle whose last user
// has gone is closing on some thread; an open of its directory waits for that close to finish,
// or runs it itself if it has not started yet.
//
// The registry's lock is not held through an open: a room whose database opens slowly must not
// hold back the opens of other rooms. A directory being opened is marked, and a second open of
// that directory waits for the first to end.
struct OpenDatabases {
  std::mutex mutex;
  std::condition_variable closed;
  std::map<std::string, std::weak_ptr<rocksdb::OptimisticTransactionDB>> by_dir;
  std::set<std::string> opening;
  // Closes not run yet, by directory (erased by the close itself).
  std::map<std::string, std::shared_ptr<PendingClose>> closing;
};

OpenDatabases& open_databases() {
  // Never destroyed: a database may still close on a blocking thread while the process exits,
  // after the destructors of ordinary statics have run.
  static auto* registry = new OpenDatabases;
  return *registry;
}

// A close (or a job that drops the last handle) still running on the pool must end before the
// process tears down RocksDB's own statics. Registered after the first open, so it runs before
// those statics' destructors.
void finish_closes_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] {
      (void)runtime::database_pool().wait_idle(std::chrono::seconds(10));
      (void)runtime::default_blocking_pool().wait_idle(std::chrono::seconds(10));
    });
  });
}

// Whether this thread runs an event loop (an Asio scheduler) other than the blocking pools'.
bool on_event_loop() {
  if (runtime::on_blocking_pool()) return false;
  return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

// RocksDB's diagnostics have no reader here: its failures reach us as statuses, which the room
// store logs. A log file per room would cost every open database a file and a buffer.
class DiscardingLogger final : public rocksdb::Logger {
 public:
  DiscardingLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::HEADER_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

constexpr std::size_t kRoomWriteBufferBytes = 4u << 20;
constexpr std::size_t kRoomArenaBlockBytes = 16u << 10;
constexpr std::size_t kRoomFileBufferBytes = 4u << 10;

// What every room's database shares: one block cache and one memory budget for the write
// buffers of all rooms, instead of the library's per-database defaults (an 8 MiB cache and a
// 64 MiB write buffer each, with their shards and arenas). A room holds kilobytes; the budget
// flushes the largest write buffers once all rooms together pass it. One manager of table files
// too: without it each database makes its own, with a delete scheduler, for as long as it is
// open. It deletes at once and limits no space, as each database's own did. This library keeps
// a closed database's table files on the manager's list (a path and a size each) until the
// database is opened again, so the list holds the rooms' table files on disk at most.
struct SharedDbResources {
  std::shared_ptr<rocksdb::Cache> block_cache = rocksdb::NewLRUCache(8u << 20, 0);
  std::shared_ptr<rocksdb::WriteBufferManager> write_buffers =
      std::make_shared<rocksdb::WriteBufferManager>(32u << 20);
  std::shared_ptr<rocksdb::Logger> logger = std::make_shared<DiscardingLogger>();
  std::shared_ptr<rocksdb::SstFileManager> table_files{
      rocksdb::NewSstFileManager(rocksdb::Env::Default(), logger)};
  std::shared_ptr<const rocksdb::TableFactory> table_factory = [this] {
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = block_cache;
    return std::shared_ptr<const rocksdb::TableFactory>(rocksdb::NewBlockBasedTableFactory(table));
  }();
};

const SharedDbResources& shared_db_resources() {
  // Never destroyed, like the registry: databases may close while the process exits.
  static auto* shared = new SharedDbResources;
  return *shared;
}

rocksdb::Options room_db_options() {
  const SharedDbResources& shared = shared_db_resources();
  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log = shared.logger;
  options.write_buffer_manager = shared.write_buffers;
  options.sst_file_manager = shared.table_files;
  options.table_factory = std::const_pointer_cast<rocksdb::TableFactory>(shared.table_factory);
  // One shard for the table cache of a database that holds a handful of files.
  options.table_cache_numshardbits = 0;
  options.max_file_opening_threads = 1;
  options.skip_stats_update_on_db_open = true;
  options.stats_dump_period_sec = 0;
  options.stats_persist_period_sec = 0;
  // Every room has a database of its own and many are open at once. RocksDB would reserve disk
  // ahead for each: its write-ahead log by 1.1 write buffers at the first write, its manifest by
  // 4 MiB at open. Rooms hold kilobytes; a thousand rooms compacted together on eviction would
  // reserve gigabytes.
  options.allow_fallocate = false;
  options.manifest_preallocation_size = 64 << 10;
  // The write buffer of a room grows in blocks of 1/8 of its size, at most 1 MiB: with the
  // library's 64 MiB default, every room that took one edit beyond its first 2 KiB counted a
  // whole MiB against the shared budget, so that some thirty busy rooms kept it full and every
  // write flushed its room's buffer into a table file of a few updates. Small blocks count what
  // a room really holds; a room's buffer still flushes once it reaches its own size.
  options.write_buffer_size = kRoomWriteBufferBytes;
  options.arena_block_size = kRoomArenaBlockBytes;
  // Each open file being written (the write-ahead log, the manifest) keeps a buffer of this
  // size, 64 KiB by default, for the whole time the database is open; at 16 KiB the two were a
  // sixth of what an open, empty room's database holds. A room's writes are a few hundred
  // bytes, handed to the system at the end of each write as before; a larger one goes to the
  // file directly. Buffers are whole pages: less would still take 4 KiB.
  options.writable_file_max_buffer_size = kRoomFileBufferBytes;
  return options;
}

// Opens a room's database. An optimistic transaction database, not a pessimistic one: the
// latter's lock manager, with its fixed tables for finding deadlocks, was a quarter of what an
// open, empty room's database holds, and its locks a good part of every append, for conflicts
// that rooms never have (see the header). Its open adds nothing to the base database's, so a new
// database syncs no more than the base's own open. Conflicts are checked while the write is
// being made, not by buckets of locks taken before it: the library's default makes a million
// such locks for every database.
rocksdb::Status open_transaction_db(const rocksdb::Options& options, const std::string& dir,
                                    rocksdb::OptimisticTransactionDB** out) {
  *out = nullptr;
  rocksdb::OptimisticTransactionDBOptions txn_options;
  txn_options.validate_policy = rocksdb::OccValidationPolicy::kValidateSerial;
  rocksdb::ColumnFamilyOptions family(options);
  // This layer keeps each flushed write buffer in memory, up to two buffers of history, for
  // checking conflicts on the keys a transaction tracks. A room's transactions track none, so
  // the history would only hold a flushed room's megabytes and count them against the budget
  // that every room shares, flushing other rooms early. One byte is a target that any write
  // after a flush meets, so the flushed buffer goes (0 would mean the layer's default).
  family.max_write_buffer_size_to_maintain = 1;
  const std::vector<rocksdb::ColumnFamilyDescriptor> families{
      {rocksdb::kDefaultColumnFamilyName, family}};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status st = rocksdb::OptimisticTransactionDB::Open(rocksdb::DBOptions(options),
                                                              txn_options, dir, families,
                                                              &handles, out);
  // The database keeps its own handle of the default family; this one is ours to let go.
  for (auto* handle : handles) delete handle;
  if (!st.ok()) *out = nullptr;
  return st;
}

}  // namespace

std::string snapshot_key(const RoomKind& kind) { return fmt::format("{}|snapshot", kind); }
std::string portraits_key(const RoomKind& kind) { return fmt::format("{}|portraits", kind); }
std::string update_prefix(const RoomKind& kind) { return fmt::format("{}|u|", kind); }
std::string update_key(const RoomKind& kind, std::uint64_t time_ms, std::uint32_t random) {
  // Compiled: the room writer makes a key for every update, and parsing the format each time
  // cost more than the rest of the key.
  return fmt::format(FMT_COMPILE("{}|u|{:016}|{:08}"), kind, time_ms, random);
}

std::string prefix_successor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) s.pop_back();
  if (!s.empty()) s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
  return s;
}

namespace {
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Result<RoomDb, std::string> open_room_db(RoomStore& store, DirMode mode) {
  // Every use of a database passes here first, on the thread that will do its work.
  runtime::allocate_apart_for_disk_work();
  std::lock_guard lk(store.db_mutex);
  store.db_used_ns.store(steady_now_ns());
  if (store.db) return store.db;

  const rocksdb::Options options = room_db_options();

  const std::string& native = store.dir;
  if (auto nul = native.find('\0'); nul != std::string::npos) {
    return tl::unexpected(fmt::format(
        "Failed to convert path to CString: nul byte found in provided data at position: {}", nul));
  }
  std::error_code ec;
  if (mode == DirMode::must_exist) {
    if (!std::filesystem::is_directory(store.dir, ec)) {
      return tl::unexpected(fmt::format("the room's directory {} is gone", store.dir));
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
    if (registry.opening.contains(native)) {
      registry.closed.wait(reg);
      continue;
    }
    auto it = registry.by_dir.find(native);
    if (it == registry.by_dir.end()) break;
    if (auto live = it->second.lock()) {
      store.db = std::move(live);
      return store.db;
    }
    if (auto pending = registry.closing.find(native); pending != registry.closing.end()) {
      const std::shared_ptr<PendingClose> close = pending->second;
      reg.unlock();
      close->run();
      reg.lock();
      continue;
    }
    registry.closed.wait(reg);
  }
  registry.opening.insert(native);
  reg.unlock();
  rocksdb::OptimisticTransactionDB* raw = nullptr;
  rocksdb::Status st = open_transaction_db(options, native, &raw);
  reg.lock();
  registry.opening.erase(native);
  if (!st.ok() || raw == nullptr) {
    reg.unlock();
    registry.closed.notify_all();
    delete raw;
    if (!st.ok()) return tl::unexpected(st.ToString());
    return tl::unexpected(std::string("Could not initialize database."));
  }
  // Closing flushes and syncs (milliseconds on an idle disk, far more on a card), and the last
  // handle may go on any thread: a close that would run on an event loop goes to the pool.
  store.db = RoomDb(raw, [native](rocksdb::OptimisticTransactionDB* db) {
    auto close = [db, native] {
      if (auto hook = on_room_db_close_for_test.load()) hook();
      delete db;
      auto& r = open_databases();
      {
        std::lock_guard held(r.mutex);
        r.by_dir.erase(native);
        r.closing.erase(native);
      }
      r.closed.notify_all();
      // An open database holds a couple of hundred KiB in small allocations.
      runtime::return_freed_memory();
    };
    if (!on_event_loop()) {
      close();
      return;
    }
    auto pending = std::make_shared<PendingClose>(std::move(close));
    auto& r = open_databases();
    {
      std::lock_guard held(r.mutex);
      r.closing[native] = pending;
    }
    // An open that found the handle gone before the close was listed waits: it looks again.
    r.closed.notify_all();
    runtime::database_pool().post([pending] { pending->run(); });
  });
  registry.by_dir[native] = store.db;
  reg.unlock();
  registry.closed.notify_all();
  finish_closes_at_exit();
  // A slow open (a new database syncs several files) is not time the database sat unused.
  store.db_used_ns.store(steady_now_ns());
  return store.db;
}

void drop_room_db(RoomStore& store) {
  RoomDb old;
  std::shared_ptr<rocksdb::Transaction> spare;
  {
    std::lock_guard lk(store.db_mutex);
    spare = std::move(store.spare_txn);
    old = std::move(store.db);
  }
  // The spare transaction goes while its database is still held; `old` then closes the database
  // here unless a running task still holds it.
  spare.reset();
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

// The store's spare transaction when it belongs to `db`, or none. Never waits: while the room's
// database is being opened the append makes a transaction of its own.
std::shared_ptr<rocksdb::Transaction> take_spare_txn(RoomStore& store,
                                                     const rocksdb::OptimisticTransactionDB& db) {
  std::unique_lock lk(store.db_mutex, std::try_to_lock);
  if (!lk.owns_lock() || store.db.get() != &db) return nullptr;
  return std::move(store.spare_txn);
}

// Keeps a committed transaction for the next append, while `db` is still the store's database
// (a transaction must not outlive its database; the caller holds `db` until this returns).
void keep_spare_txn(RoomStore& store, const rocksdb::OptimisticTransactionDB& db,
                    std::shared_ptr<rocksdb::Transaction> txn) {
  std::unique_lock lk(store.db_mutex, std::try_to_lock);
  if (lk.owns_lock() && store.db.get() == &db && !store.spare_txn) store.spare_txn = std::move(txn);
  // Otherwise `txn` goes after the lock, its database still held by the caller.
}

// Puts every update under a key that is not yet taken, in one transaction, so that an append
// that drew a taken key draws again. The transaction's read sees the database and the batch's own
// keys; no other append of the room runs meanwhile, so a key found free stays free until the
// commit. Neither the read nor the puts are tracked: there is no conflict to check at commit.
rocksdb::Status append_batch(RoomStore& store, rocksdb::OptimisticTransactionDB& db,
                             const std::vector<std::string>& updates) {
  rocksdb::WriteOptions wo;
  wo.sync = false;
  std::lock_guard serial(store.append_write_mutex);
  std::shared_ptr<rocksdb::Transaction> txn = take_spare_txn(store, db);
  if (txn) {
    (void)db.BeginTransaction(wo, rocksdb::OptimisticTransactionOptions(), txn.get());
  } else {
    txn.reset(db.BeginTransaction(wo));
  }
  std::string existing;
  for (const auto& update : updates) {
    rocksdb::Status st = rocksdb::Status::Busy("no free update key");
    for (int attempt = 0; attempt < 64; ++attempt) {
      const std::string key = store.draw_key_for_test
                                  ? store.draw_key_for_test()
                                  : update_key(store.kind, now_ms(), draw_u32());
      st = txn->Get(rocksdb::ReadOptions(), key, &existing);
      if (st.ok()) {
        st = rocksdb::Status::Busy("no free update key");
        continue;  // taken: draw again
      }
      if (!st.IsNotFound()) return st;
      st = txn->PutUntracked(key, update);
      break;
    }
    if (!st.ok()) return st;
  }
  if (store.fail_commits_for_test.load() > 0 && store.fail_commits_for_test.fetch_sub(1) > 0) {
    return rocksdb::Status::IOError("injected commit failure");
  }
  rocksdb::Status committed = txn->Commit();
  if (committed.ok()) keep_spare_txn(store, db, std::move(txn));
  return committed;
}

// One batch of the room's writer: everything queued since its last write, in one transaction.
// Gives whether more was queued meanwhile; when not, the room's writer is let go, and the next
// queued update starts it again.
bool write_queued_batch(const std::shared_ptr<RoomStore>& store) {
  std::vector<std::string> batch;
  std::uint64_t whole_for = 0;
  {
    std::lock_guard lk(store->append_mutex);
    if (store->append_queue.empty() && store->append_whole_for == 0) {
      store->writer_running = false;
      return false;
    }
    batch.swap(store->append_queue);
    store->append_queue_bytes = 0;
    whole_for = std::exchange(store->append_whole_for, 0);
  }
  const std::uint64_t count = batch.size() + whole_for;
  if (store->before_append_for_test) store->before_append_for_test();
  if (!store->retired.load()) {
    Result<void, std::string> written;
    if (whole_for > 0) {
      // Read now, so it holds every update it stands for (they are in the document already).
      std::optional<std::string> whole = store->whole_document ? store->whole_document() : std::nullopt;
      if (whole) {
        batch.push_back(std::move(*whole));
        written = append_updates(*store, batch);
      } else {
        written = tl::unexpected(std::string("the room's document is gone"));
        log::error(kTarget, "Failed to persist update for room {}: {}", store->kind, written.error());
        store->degraded->store(true);
      }
    } else {
      written = append_updates(*store, batch);
    }
    if (!written) store->failed_updates.fetch_add(count);
  }
  if (store->after_append_for_test) store->after_append_for_test(count);
  store->db_used_ns.store(steady_now_ns());
  store->appends_in_flight.fetch_sub(count);
  std::lock_guard lk(store->append_mutex);
  if (store->append_queue.empty() && store->append_whole_for == 0) {
    store->writer_running = false;
    return false;
  }
  return true;
}

// A room's writer as a job of its own, until its queue is empty: for a room whose database is
// not open (an open syncs several files), so that it holds back no other room's writes.
void write_queued_updates(const std::shared_ptr<RoomStore>& store) {
  while (write_queued_batch(store)) {
  }
}

// Whether the room's database is open now. Not while another thread opens it (its lock is held
// through the open).
bool db_is_open(RoomStore& store) {
  std::unique_lock lk(store.db_mutex, std::try_to_lock);
  return lk.owns_lock() && store.db != nullptr;
}

// The writers of every room share one job on the pool: rooms with updates queued take turns, a
// batch each (everything the room had queued, in one transaction of its own, as before), so a
// busy host wakes a pool thread only when the writer had run out of work, and a room that takes
// many edits holds no other back. A room is in the turns at most once (its `writer_running`),
// so its batches stay in order. A room whose database must be opened first leaves the turns for
// a job of its own.
//
// While batches come faster than one per `WriterPace::kLookEvery`, a writer that ran out of work
// keeps its thread and looks at the turns again after that long, a few times; meanwhile a queued
// update wakes nobody. Its write then waits at most that long more. At a slower pace the job ends
// as soon as it runs out of work, as it always did (see `WriterPace`).
class RoomWriters {
 public:
  void schedule(std::shared_ptr<RoomStore> store) {
    {
      std::lock_guard lk(mutex_);
      turns_.push_back(std::move(store));
      if (running_) return;
      running_ = true;
    }
    runtime::default_blocking_pool().post([this] { run(); });
  }

 private:
  void run() {
    int looks_left = 0;
    for (;;) {
      std::shared_ptr<RoomStore> store;
      {
        std::unique_lock lk(mutex_);
        if (turns_.empty()) {
          if (looks_left == 0) {
            running_ = false;
            return;
          }
          --looks_left;
          lk.unlock();
          std::this_thread::sleep_for(WriterPace::kLookEvery);
          continue;
        }
        store = std::move(turns_.front());
        turns_.pop_front();
      }
      pace_.batch_at(WriterPace::Clock::now());
      looks_left = pace_.quick() ? WriterPace::kLooks : 0;
      if (!db_is_open(*store)) {
        runtime::default_blocking_pool().post([store] { write_queued_updates(store); });
      } else if (write_queued_batch(store)) {
        std::lock_guard lk(mutex_);
        turns_.push_back(std::move(store));
      }
    }
  }

  std::mutex mutex_;
  std::deque<std::shared_ptr<RoomStore>> turns_;
  bool running_ = false;
  WriterPace pace_;  // only the running job touches it
};

RoomWriters& room_writers() {
  // Never destroyed, like the registry: its job may still run while the process exits.
  static auto* writers = new RoomWriters;
  return *writers;
}

// What one queued update costs beyond its bytes (its string and the queue's slot).
constexpr std::size_t kQueuedUpdateOverhead = sizeof(std::string) + 16;

}  // namespace

Result<void, std::string> append_updates(RoomStore& store, const std::vector<std::string>& updates) {
  if (updates.empty()) return {};
  std::string error;
  auto db = open_room_db(store);
  if (!db) {
    error = db.error();
  } else {
    rocksdb::Status st = append_batch(store, **db, updates);
    if (st.ok()) return {};
    error = st.ToString();
    drop_room_db(store);
  }
  log::error(kTarget, "Failed to persist update for room {}: {}", store.kind, error);
  store.degraded->store(true);
  return tl::unexpected(std::move(error));
}

Result<void, std::string> append_update(RoomStore& store, const std::string& update) {
  return append_updates(store, std::vector<std::string>{update});
}

void persist_update(RoomStore& store, std::string update) {
  if (store.retired.load()) return;
  if (!append_update(store, update)) store.failed_updates.fetch_add(1);
}

bool queue_update(const std::shared_ptr<RoomStore>& store, std::string update) {
  bool start = false;
  {
    std::lock_guard lk(store->append_mutex);
    if (store->appends_closed) return false;
    store->appends_in_flight.fetch_add(1);
    if (store->append_whole_for > 0) {
      ++store->append_whole_for;  // the whole document, read when it is written, holds it
    } else {
      store->append_queue_bytes += update.size() + kQueuedUpdateOverhead;
      store->append_queue.push_back(std::move(update));
      if (store->append_queue_bytes > store->append_queue_bound && store->whole_document) {
        store->append_whole_for = store->append_queue.size();
        std::vector<std::string>().swap(store->append_queue);
        store->append_queue_bytes = 0;
      }
    }
    if (!store->writer_running) start = store->writer_running = true;
  }
  if (start) room_writers().schedule(store);
  return true;
}

bool close_appends(RoomStore& store) {
  std::lock_guard lk(store.append_mutex);
  store.appends_closed = true;
  return store.appends_in_flight.load() == 0;
}

void reopen_appends(RoomStore& store) {
  std::lock_guard lk(store.append_mutex);
  store.appends_closed = false;
}

}  // namespace vardel
