// Backup time and peak memory for a large office: 50 case files of 500 records each and 200 MB of
// media, backed up once in Markdown and once in JSON from a running host.
//
//   backup_bench [case_files=50] [records=500] [media_mb=200]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "backup/run.hpp"
#include "office/folder.hpp"
#include "office/fsx.hpp"
#include "rooms/room.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vardel;

// Runs a coroutine on io from ordinary blocking code. The job awaits a, hands the value over
// through the promise, and f.get() holds the caller until then, so the locals that the job
// captures by reference outlive its use of them. Some other thread must be inside io.run(), or the
// call never returns.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  auto job = [&]() -> asio::awaitable<void> {
    T v = co_await std::move(a);
    p.set_value(std::move(v));
  };
  asio::co_spawn(io, std::move(job), asio::detached);
  return f.get();
}

// VmHWM is the highest resident size the process has reached so far and does not fall again, so
// the JSON row also covers the setup and the Markdown run before it. stol skips the padding after
// the colon and stops at the unit; -1 means the line was not found.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Puts one encoded document into the board's room. It returns false when the room cannot be opened
// or the update is rejected.
asio::awaitable<bool> write_board(HostServices& services, fs::path office, std::string id,
                                  std::vector<std::uint8_t> update) {
  RoomKind kind = RoomKind::board(id);
  auto room = co_await open_room(kind, services.sync->rooms, office, services.sync->degraded, false);
  if (!room) co_return false;
  SharedAwareness awareness;
  {
    // The room lock is held just long enough to copy the shared pointer, so it is free again
    // before the wait for the document's write lock.
    auto state = co_await (*room)->lock();
    awareness = state->awareness;
  }
  auto doc = co_await awareness->write();
  co_return doc->doc.apply_update_v1(update).has_value();
}

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 50;
  const int records = argc > 2 ? std::atoi(argv[2]) : 500;
  const int media_mb = argc > 3 ? std::atoi(argv[3]) : 200;
  char tmpl[] = "/tmp/vardel-backup-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::path office_dir = root / "office";

  asio::io_context io;
  // Without the guard the four threads could find no work and leave run() before the first run_on
  // call.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  auto opened = open_office(office_dir, std::string("Bench office"));
  if (!opened) return 1;
  HostServices services = new_host_services_without_mdns(io.get_executor());
  auto facts = run_on(io, start_host(root / "web", services, *opened, 0, 0, false));
  if (!facts) return 1;

  std::vector<Folder> list;
  const std::uint64_t now = now_ms();
  std::string chunk(1 << 20, 'm');
  // Integer division, with at least 1 MB per case file: 200 MB over 50 gives 4, while 100 MB over
  // 200 gives 0 and is raised to 1. The report multiplies back, so it shows the amount really
  // written.
  int per_folder_mb = media_mb / folders > 0 ? media_mb / folders : 1;
  for (int f = 0; f < folders; ++f) {
    std::string id = fmt::format("b{:09d}", f);
    list.push_back(Folder{id, fmt::format("Case file {}", f), "#f5d76e", now + f, false, false});
    ydoc::Doc doc(1000 + f);
    auto objects = doc.map("objects");
    auto order = doc.array("zOrder");
    for (int r = 0; r < records; ++r) {
      std::string rid = fmt::format("r{}", r);
      auto rec = objects.set_map(rid);
      rec.set("type", r % 3 == 0 ? "label" : r % 3 == 1 ? "todo" : "text");
      rec.set("content", fmt::format("Record {} of case file {}", r, f));
      rec.set("x", r * 10.0);
      rec.set("y", r * 5.0);
      (void)order.push_back(rid);
    }
    if (!run_on(io, write_board(services, office_dir, id, doc.full_state_v1()))) return 1;
    fs::path media = office_dir / "boards" / id / "media" / "images";
    fs::create_directories(media);
    for (int m = 0; m < per_folder_mb; ++m) {
      std::ofstream(media / fmt::format("m{:09d}.jpg", m), std::ios::binary) << chunk;
    }
  }
  if (!write_folders_file(office_dir / "folders.json", list)) return 1;

  for (ExportFormat format : {ExportFormat::markdown, ExportFormat::json}) {
    fs::path target = root / (format == ExportFormat::markdown ? "md" : "json");
    auto t0 = std::chrono::steady_clock::now();
    // The clock spans this one call, and each format has its own target directory.
    auto result = run_on(io, backup_folders(services, *facts, target, format));
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!result) {
      std::fprintf(stderr, "backup failed: %s\n", result.error().c_str());
      return 1;
    }
    std::printf("%-8s %d case files x %d records, %d MB media: %.0f ms, %zu exported, peak RSS %ld KiB\n",
                format == ExportFormat::markdown ? "markdown" : "json", folders, records, per_folder_mb * folders,
                ms, result->exported.size(), peak_rss_kib());
  }
  (void)run_on(io, close_host(std::chrono::seconds(30), services));
  // The host is closed by now. Dropping the guard lets run() return once the remaining work is
  // done, and the joins finish before the directory is deleted.
  guard.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(root);
  return 0;
}
