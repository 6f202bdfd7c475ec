/*
 * Checks event loops from outside, by posting small handlers to their executors and comparing the
 * ids of the threads that run them. The first test covers picking a loop by index, in turn or by
 * key, the second which executors count as bound to one thread, and the last what becomes of
 * handlers still queued at a stop. Each test starts its own loops, so no state passes between
 * them.
 */
#include "runtime/loops.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/one_thread.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::runtime::EventLoops;

namespace {

// The thread that runs what is posted to `ex`.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> id;
  auto got = id.get_future();
  asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(got.wait_for(5s), std::future_status::ready);
  return got.get();
}

TEST(EventLoops, EachLoopIsOneThreadOfItsOwnAndAKeyAlwaysGetsTheSameLoop) {
  auto loops = EventLoops::start(3);
  ASSERT_TRUE(loops);
  ASSERT_EQ((*loops)->size(), 3u);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto first = thread_of((*loops)->at(i));
    for (int k = 0; k < 20; ++k) EXPECT_EQ(thread_of((*loops)->at(i)), first);
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);

  // In turn, every loop once per round.
  std::set<std::thread::id> round;
  // Comparing sets leaves open which loop comes first, but a loop picked twice would leave fewer
  // than three ids and fail.
  for (int k = 0; k < 3; ++k) round.insert(thread_of((*loops)->next()));
  EXPECT_EQ(round, threads);

  // Keys spread over the loops, and one key stays on its loop.
  std::set<std::thread::id> used;
  for (int k = 0; k < 30; ++k) {
    const std::string key = "office:o/board:b" + std::to_string(k);
    const auto id = thread_of((*loops)->for_key(key));
    EXPECT_EQ(thread_of((*loops)->for_key(key)), id);
    used.insert(id);
  }
  EXPECT_GT(used.size(), 1u);

  ASSERT_TRUE(EventLoops::start(0));
  // A count of zero is raised to one loop, not refused.
  EXPECT_EQ((*EventLoops::start(0))->size(), 1u);
}

TEST(EventLoops, OnlyTheLoopsCountAsRunOnOneThread) {
  auto loops = EventLoops::start(2);
  ASSERT_TRUE(loops);
  EXPECT_TRUE(vardel::runtime::runs_on_one_thread((*loops)->at(0)));
  EXPECT_TRUE(vardel::runtime::runs_on_one_thread((*loops)->at(1)));
  EXPECT_FALSE(vardel::runtime::runs_on_one_thread(asio::make_strand((*loops)->at(0))));
  // Neither a concurrency hint of 1 nor a pool of one thread is enough to count.
  asio::io_context io(1);
  EXPECT_FALSE(vardel::runtime::runs_on_one_thread(io.get_executor()));
  asio::thread_pool pool(1);
  EXPECT_FALSE(vardel::runtime::runs_on_one_thread(pool.get_executor()));
  pool.join();
}

TEST(EventLoops, WorkLeftQueuedAtTheStopIsDestroyedAtTheShutdownNotRun) {
  auto started = EventLoops::start(2);
  ASSERT_TRUE(started);
  auto& loops = **started;
  // Stopping before the posts keeps both handlers queued.
  loops.stop();
  auto held = std::make_shared<int>(1);
  bool ran = false;
  asio::post(loops.at(0), [held, &ran] { ran = true; });
  asio::post(loops.at(1), [held, &ran] { ran = true; });
  // The test's own pointer plus one copy in each queued handler makes 3; falling to 1 shows both
  // handlers were destroyed.
  EXPECT_EQ(held.use_count(), 3);
  loops.shutdown();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran);
}

}  // namespace
