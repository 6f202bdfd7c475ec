// The host's close runs under a deadline: a close that cannot finish in time (a room whose
// snapshot waits for its document, a slow disk) says so and leaves the host published, and a
// later close finishes the job.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "../http/host_fixture.hpp"
#include "rooms/room.hpp"
#include "runtime/task.hpp"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using test::HostFixture;
using test::run_on;

boost::asio::awaitable<SharedAwareness> open_default(HostServices& services, std::filesystem::path office) {
  auto room = co_await open_room(RoomKind::board("default"), services.sync->rooms, office,
                                 services.sync->degraded, false);
  if (!room) co_return nullptr;
  co_return (co_await (*room)->lock())->awareness;
}

TEST(HostClose, AClosePastItsDeadlineSaysSoAndAFollowingCloseFinishes) {
  HostFixture host;
  ASSERT_TRUE(host.office);
  ASSERT_TRUE(host.start());
  SharedAwareness awareness = run_on(host.threads.executor(), open_default(host.services, host.office_dir));
  ASSERT_TRUE(awareness);
  // A writer holds the board's document: the close's snapshot of it waits.
  std::atomic<bool> held{false}, let_go{false};
  runtime::spawn(host.threads.executor(),
                 [](SharedAwareness aw, std::atomic<bool>& h, std::atomic<bool>& g) -> boost::asio::awaitable<void> {
                   auto w = co_await aw->write();
                   h = true;
                   while (!g.load()) co_await runtime::sleep_for(2ms);
                 }(awareness, held, let_go));
  for (int i = 0; i < 5000 && !held.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(held.load());

  // Bounded here too, so that a close that ignored its deadline fails the test instead of
  // hanging it.
  auto pending = boost::asio::co_spawn(host.threads.executor(), close_host(200ms, host.services),
                                       boost::asio::use_future);
  const bool ended = pending.wait_for(5s) == std::future_status::ready;
  if (!ended) let_go = true;
  ASSERT_TRUE(ended) << "the deadline ends the wait";
  auto late = pending.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "The office did not close in time. It is still open; try again.");
  EXPECT_TRUE(running_host_facts(host.services)) << "the facts stay published";

  let_go = true;
  auto closed = host.close(8s);
  EXPECT_TRUE(closed) << (closed ? "" : closed.error());
  EXPECT_FALSE(running_host_facts(host.services));
}

}  // namespace
}  // namespace vardel
