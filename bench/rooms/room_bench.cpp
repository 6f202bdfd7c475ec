// Room store benchmark: the automerge-paper trace stored as one update-log entry per
// transaction; times the open from the log, the compaction, and the open from the snapshot.
//
//   vardel_rooms_bench [trace.json.gz]
#include <stdio.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/write_batch.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <ydoc/ydoc.hpp>

#include "rooms/room.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Unpacks through the gzip program and collects its output in 64 KiB pieces. A missing file yields
// an empty string, which json::parse in main rejects by throwing.
std::string gunzip(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("gzip -dc '" + path + "'").c_str(), "r");
  if (p == nullptr) return out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string trace_path =
      argc > 1 ? argv[1] : std::string(VARDEL_BENCH_DATA) + "/automerge-paper.json.gz";
  const auto trace = nlohmann::json::parse(gunzip(trace_path));
  const std::string end_content = trace["endContent"];

  // One update per transaction of the trace, as a document's observer hands them out.
  std::vector<std::vector<std::uint8_t>> updates;
  {
    ydoc::Doc doc;
    auto sub = doc.observe_update_v1(
        [&](std::span<const std::uint8_t> u) { updates.emplace_back(u.begin(), u.end()); });
    auto text = doc.text("text");
    for (const auto& txn : trace["txns"]) {
      // Lives for one pass of the loop, which groups all patches of one trace transaction
      // together.
      auto t = doc.transact();
      for (const auto& patch : txn["patches"]) {
        const std::size_t pos = patch[0];
        const std::size_t del = patch[1];
        const std::string ins = patch[2];
        // Deletion comes first, and the insertion then uses the same position: [5, 2, "ab"] turns
        // "hello world" into "helloaborld".
        if (del > 0) (void)text.remove(pos, del);
        if (!ins.empty()) (void)text.insert(pos, ins);
      }
    }
    // Checked before anything is timed, since figures for a wrongly replayed document would mean
    // nothing.
    if (text.to_string() != end_content) {
      fprintf(stderr, "the trace did not replay to its end content\n");
      return 1;
    }
  }
  std::size_t total_bytes = 0;
  for (auto& u : updates) total_bytes += u.size();

  // The CRDT alone: every update applied in one transaction, in memory.
  double replay_ms;
  {
    const auto t0 = Clock::now();
    ydoc::Doc doc;
    {
      auto t = doc.transact();
      for (auto& u : updates) (void)t.apply_update_v1(u);
    }
    // Read after the inner block has ended the transaction, so the cost of finishing it is
    // included.
    replay_ms = ms_since(t0);
  }

  // mkdtemp fills in the X characters in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vardel-room-bench-XXXXXX").string();
  const std::filesystem::path office = ::mkdtemp(tmpl.data());
  const auto kind = vardel::RoomKind::board("bench");
  {
    // This store has a block of its own, so it and its database handle are gone before open_room
    // uses the same directory. RocksDB lets one owner at a time open a database for writing.
    vardel::RoomStore store(kind, vardel::room_store_dir(kind, office),
                            std::make_shared<std::atomic<bool>>(false));
    auto db = vardel::open_room_db(store, vardel::DirMode::create);
    if (!db) {
      fprintf(stderr, "%s\n", db.error().c_str());
      return 1;
    }
    rocksdb::WriteBatch batch;
    for (std::size_t i = 0; i < updates.size(); ++i) {
      // The index goes into both numeric arguments: entry 3 gets 1'700'000'000'003 and 3. Both
      // rise in the order of the trace, and no two entries share a pair.
      batch.Put(
          vardel::update_key(kind, 1'700'000'000'000ULL + i, static_cast<std::uint32_t>(i)),
          rocksdb::Slice(reinterpret_cast<const char*>(updates[i].data()), updates[i].size()));
    }
    (*db)->Write(rocksdb::WriteOptions(), &batch);
    (*db)->Flush(rocksdb::FlushOptions());
  }

  asio::thread_pool ctx(4);
  auto fut = asio::co_spawn(
      asio::make_strand(ctx.get_executor()),
      [&]() -> asio::awaitable<int> {
        vardel::SyncServerState state(ctx.get_executor());
        double open_log_ms, compact_ms, open_snap_ms;
        std::size_t snapshot_bytes = 0;
        {
          auto t0 = Clock::now();
          auto room = co_await vardel::open_room(kind, state.rooms, office, state.degraded, false);
          open_log_ms = ms_since(t0);
          if (!room) co_return 1;
          // Takes its own references to the store and the document, then gives the room lock back,
          // so the compaction below runs without this coroutine holding it.
          auto g = co_await (*room)->lock();
          auto store = g->store;
          auto aw = g->awareness;
          g.release();
          t0 = Clock::now();
          auto r = co_await vardel::persist_room(store, aw);
          compact_ms = ms_since(t0);
          if (!r) co_return 1;
          // Size of the document's full state as encoded now, not of the files on disk.
          snapshot_bytes = (co_await aw->read())->doc.full_state_v1().size();
          // Out of the table, without another write, and closed before the next open.
          std::weak_ptr<vardel::RoomStore> weak = store;
          {
            // The block frees the table's lock before the wait below starts.
            auto tg = co_await state.rooms->map.write();
            tg->clear();
          }
          // These three are the remaining owners held here. The weak pointer expires only when the
          // last shared owner is gone, so one more copy kept in this scope would make the wait
          // endless.
          store.reset();
          aw.reset();
          room->reset();
          while (!weak.expired()) co_await vardel::runtime::sleep_for(std::chrono::milliseconds(1));
        }
        auto t0 = Clock::now();
        // Same room and directory as before, but the log has been compacted by now, so this
        // measures the other way of loading.
        auto again = co_await vardel::open_room(kind, state.rooms, office, state.degraded, false);
        open_snap_ms = ms_since(t0);
        if (!again) co_return 1;
        auto aw = (co_await (*again)->lock())->awareness;
        // Compares the text with the trace once more, after it has gone through log, compaction
        // and reopening. The answer also decides the exit code.
        const bool same = (co_await aw->read())->doc.get_text("text")->to_string() == end_content;
        printf("trace: %s\n", trace_path.c_str());
        printf("log entries: %zu (%.1f MiB), snapshot: %.1f KiB\n", updates.size(),
               total_bytes / 1048576.0, snapshot_bytes / 1024.0);
        printf("ydoc replay of every update (one transaction, memory): %.1f ms\n", replay_ms);
        printf("open the room from the log:      %.1f ms\n", open_log_ms);
        printf("compact (snapshot, delete log):  %.1f ms\n", compact_ms);
        printf("open the room from the snapshot: %.1f ms\n", open_snap_ms);
        printf("content after reopen matches the trace: %s\n", same ? "yes" : "NO");
        co_return same ? 0 : 1;
      }(),
      asio::use_future);
  // Blocks the main thread until the coroutine has returned its code; the pool is then stopped and
  // joined before the files are removed.
  const int rc = fut.get();
  ctx.stop();
  ctx.join();
  std::error_code ec;
  // With an error code passed in, a failed cleanup does not throw, and the benchmark's own result
  // is still returned.
  std::filesystem::remove_all(office, ec);
  return rc;
}
