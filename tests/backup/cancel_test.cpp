// A backup run abandoned in the middle (a stop of the server, a restart) while one of its steps
// runs on the blocking pool: the step goes on to its end after the run's frame is gone, so it
// must own what it reads. Under AddressSanitizer a step that borrowed the run's locals reads
// freed memory here.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../http/host_fixture.hpp"
#include "write_board.hpp"
#include "backup/run.hpp"
#include "rooms/room.hpp"
#include "runtime/task.hpp"

namespace vardel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostFixture;
using test::run_on;
using test::write_board;

constexpr int kPictures = 1500;

// A board of many picture records whose files are missing, beside as many stored files: looking
// their files up walks the picture directory once per record, a long step on the pool.
std::vector<std::uint8_t> board_of_pictures() {
  ydoc::Doc doc(11);
  auto objects = doc.map("objects");
  for (int i = 0; i < kPictures; ++i) {
    auto picture = objects.set_map("p" + std::to_string(i));
    picture.set("type", "image");
    picture.set("filePath", "/media/folders/default/images/missing" + std::to_string(i));
  }
  return doc.full_state_v1();
}

// Whether this process holds the directory open (the lookup of a stored file lists it).
bool holds_open(const fs::path& dir) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    if (fs::read_symlink(fd.path(), rec) == dir) return true;
  }
  return false;
}

TEST(BackupCancel, AnAbandonedRunLeavesNothingItsStepsStillRead) {
  HostFixture host;
  ASSERT_TRUE(host.office);
  ASSERT_TRUE(host.start());
  const fs::path images = fs::canonical(host.office_dir) / "boards/default/media/images";
  fs::create_directories(images);
  for (int i = 0; i < kPictures; ++i)
    test::write_file(images / ("stored" + std::to_string(i) + ".jpg"), "x");
  ASSERT_TRUE(run_on(host.threads.executor(),
                     write_board(host.services, host.office_dir, "default", board_of_pictures())));

  test::TempDir target;
  auto run = [](HostServices& services, HostFacts facts, fs::path to) -> boost::asio::awaitable<void> {
    (void)co_await backup_folders(services, facts, to, ExportFormat::markdown);
  };
  runtime::TaskHandle task =
      runtime::spawn(host.threads.executor(), run(host.services, *host.facts, target.path()));

  // Abandon the run while the lookup of its media files is under way.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!holds_open(images) && !task.is_finished() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(task.is_finished()) << "the run ended before its media lookup was seen";
  task.abort();
  while (!task.is_finished() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(task.is_finished()) << "the abandoned run did not end";
  // The lookup goes on after the run's frame is gone; give it time to read what it holds.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(target.path() / "Test office" / "Default" / "Default.md"))
      << "an abandoned run writes no further document";
}

}  // namespace
}  // namespace vardel
