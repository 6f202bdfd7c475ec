// The host is killed with SIGKILL while it appends a long run of updates; reopening the room gives
// exactly the document the killed host held.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "rooms/room.hpp"
#include "test_support.hpp"

namespace vardel {
namespace {

using namespace vardel::testing;
using asio::awaitable;

// The child's whole life: open the room, apply every update as peers' frames would, wait until
// every append has committed, report, and wait to be killed. It runs in a fresh process (the
// test binary started again), since a forked copy of a threaded process has no pool threads.
[[noreturn]] void child_main(const std::filesystem::path& office, int report_fd) {
  asio::thread_pool ctx(2);
  auto state = std::make_shared<SyncServerState>(ctx.get_executor());
  auto fut = asio::co_spawn(
      asio::make_strand(ctx.get_executor()),
      [](std::shared_ptr<SyncServerState> st, std::filesystem::path dir) -> awaitable<bool> {
        auto room =
            co_await open_room(RoomKind::board("crash"), st->rooms, dir, st->degraded, true);
        if (!room) co_return false;
        SharedAwareness aw = (co_await (*room)->lock())->awareness;
        std::shared_ptr<RoomStore> store = (co_await (*room)->lock())->store;
        const auto ups = read_updates("crash_updates.bin");
        for (auto& u : ups) {
          auto w = co_await aw->write();
          if (!w->doc.apply_update_v1(bytes_of(u))) co_return false;
        }
        co_return co_await eventually(
            [&] {
              auto db = open_room_db(*store);
              return db && list_update_keys(*store, *db)->size() == ups.size();
            },
            30s);
      }(state, office),
      asio::use_future);
  const char ok = fut.get() ? 'y' : 'n';
  (void)!::write(report_fd, &ok, 1);
  for (;;) ::pause();
}

// Entered only in the child process, which the test below starts with these variables set.
TEST(RoomsCrash, ChildAppliesUpdates) {
  const char* dir = std::getenv("VARDEL_ROOMS_CRASH_DIR");
  const char* fd = std::getenv("VARDEL_ROOMS_CRASH_FD");
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  child_main(dir, std::atoi(fd));
}

TEST(RoomsCrash, SigkillAfterAppendsLosesNothing) {
  TempDir tmp;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string fd_text = std::to_string(fds[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("VARDEL_ROOMS_CRASH_DIR", tmp.path().c_str(), 1);
    ::setenv("VARDEL_ROOMS_CRASH_FD", fd_text.c_str(), 1);
    ::execl("/proc/self/exe", "vardel_rooms_tests", "--gtest_filter=RoomsCrash.ChildAppliesUpdates",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char got = 0;
  const auto n = ::read(fds[0], &got, 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ASSERT_EQ(n, 1);
  ASSERT_EQ(got, 'y');
  ASSERT_TRUE(WIFSIGNALED(status));

  {
    // Every append the killed host committed is in the log.
    RoomStore raw(RoomKind::board("crash"), room_store_dir(RoomKind::board("crash"), tmp.path()),
                  std::make_shared<std::atomic<bool>>(false));
    auto load = load_room(raw);
    ASSERT_TRUE(load);
    EXPECT_EQ(load->updates.size(), read_updates("crash_updates.bin").size());
    EXPECT_EQ(load->unreadable, 0u);
  }
  run_async([&](asio::any_io_executor ex) -> awaitable<void> {
    SyncServerState st(ex);
    auto room =
        co_await open_room(RoomKind::board("crash"), st.rooms, tmp.path(), st.degraded, false);
    EXPECT_TRUE(room);
    if (!room) co_return;
    SharedAwareness aw = (co_await (*room)->lock())->awareness;
    auto g = co_await aw->read();
    EXPECT_EQ(g->doc.get_text("notes")->to_string(),
              read_expected("crash_expected.json")["notes"].get<std::string>());
    // The same document, not just the same text: the state is the one the peers made.
    ydoc::Doc ref;
    for (auto& u : read_updates("crash_updates.bin")) EXPECT_TRUE(ref.apply_update_v1(bytes_of(u)));
    EXPECT_EQ(g->doc.state_vector(), ref.state_vector());
    EXPECT_FALSE(st.degraded->load());
  });
}

}  // namespace
}  // namespace vardel
