#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/blocking.hpp"

using namespace std::chrono_literals;
using namespace vardel::runtime;

namespace {

// Polls `done` for at most `limit`; a pool that keeps its threads fails here instead of hanging.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds the jobs handed to it until let go, counting them.
class Gate {
 public:
  void hold() {
    std::unique_lock lk(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lk, [this] { return open_; });
  }
  bool wait_held(std::size_t n) {
    std::unique_lock lk(mutex_);
    return changed_.wait_for(lk, 5s, [&] { return held_ == n; });
  }
  void open() {
    std::lock_guard lk(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool open_ = false;
};

// Threads come with the work and go once idle; work that comes after they went is run by new
// ones. A pool whose threads never left, or that counted the ones gone as running, fails here.
TEST(BlockingPool, ThreadsThatWentIdleEndAndWorkAfterThemStillRuns) {
  BlockingPool pool(4, 30ms);
  EXPECT_EQ(pool.live_threads(), 0u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Gate gate;
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
      pool.post([&] {
        gate.hold();
        ++ran;
      });
    }
    ASSERT_TRUE(gate.wait_held(4)) << "four jobs at once run on four threads";
    EXPECT_EQ(pool.live_threads(), 4u);
    gate.open();
    ASSERT_TRUE(pool.wait_idle(5s));
    EXPECT_EQ(ran.load(), 4);
    EXPECT_TRUE(eventually([&] { return pool.live_threads() == 0; })) << "idle threads ended";
  }
}

// However much comes at once, no more than the pool's threads run it; everything runs.
TEST(BlockingPool, ABurstRunsOnAtMostThePoolsThreads) {
  BlockingPool pool(3, 1s);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, most{0}, ran{0};
  for (int i = 0; i < 300; ++i) {
    pool.post([&] {
      const int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(100us);
      {
        std::lock_guard lk(mutex);
        threads.insert(std::this_thread::get_id());
      }
      --running;
      ++ran;
    });
  }
  ASSERT_TRUE(pool.wait_idle(10s));
  EXPECT_EQ(ran.load(), 300);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_LE(pool.live_threads(), 3u);
}

// The thread that went idle last takes the next job, so a trickle of work after a burst keeps
// one thread and lets the rest go. Woken in the order they went idle, every thread would get a
// job before its idle time ran out, and none would ever end.
TEST(BlockingPool, ATrickleOfWorkKeepsOneThread) {
  BlockingPool pool(6, 150ms);
  Gate gate;
  for (int i = 0; i < 6; ++i) pool.post([&] { gate.hold(); });
  ASSERT_TRUE(gate.wait_held(6));
  gate.open();
  ASSERT_TRUE(pool.wait_idle(5s));
  std::atomic<int> ran{0};
  const auto until = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < until) {
    pool.post([&] { ++ran; });
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(pool.wait_idle(5s));
  EXPECT_GT(ran.load(), 20);
  EXPECT_LE(pool.live_threads(), 2u) << "threads left idle by the trickle ended";
}

// Joining runs every job still queued, and the jobs those post, before the threads end: what
// the end of the process drains is not lost.
TEST(BlockingPool, JoiningRunsEveryQueuedJobFirst) {
  BlockingPool pool(2, 5s);
  Gate gate;
  std::atomic<int> ran{0};
  pool.post([&] { gate.hold(); });
  pool.post([&] { gate.hold(); });
  ASSERT_TRUE(gate.wait_held(2));
  for (int i = 0; i < 100; ++i) {
    pool.post([&] {
      ++ran;
      pool.post([&] { ++ran; });
    });
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.open();
  });
  pool.join();
  opener.join();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(pool.live_threads(), 0u);
  EXPECT_TRUE(pool.wait_idle(0ms));
  // After its end the pool runs nothing more; what is posted stays until the pool goes.
  pool.post([&] { ++ran; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(pool.live_threads(), 0u);
}

}  // namespace
