#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/memory.hpp"

using namespace std::chrono_literals;
using namespace vardel::runtime;

namespace {

std::mutex flushed_mutex;
std::map<std::thread::id, int> flushed;

void count_flush() {
  std::lock_guard lk(flushed_mutex);
  ++flushed[std::this_thread::get_id()];
}

std::size_t flushes() {
  std::lock_guard lk(flushed_mutex);
  std::size_t n = 0;
  for (const auto& [id, count] : flushed) n += static_cast<std::size_t>(count);
  return n;
}

// Waits at most `limit` for `n` flushes in all; a pass that never comes fails here, not hangs.
bool wait_flushes(std::size_t n, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (flushes() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An io_context run by `n` threads, counting the flushes of its threads while it lives.
struct RunIo {
  explicit RunIo(unsigned n) {
    {
      std::lock_guard lk(flushed_mutex);
      flushed.clear();
    }
    after_thread_cache_flush_for_test.store(&count_flush);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~RunIo() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    after_thread_cache_flush_for_test.store(nullptr);
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      io.get_executor()};
  std::vector<std::thread> threads;
};

}  // namespace

// Each pass reaches every thread once: a thread that took two jobs would leave another's cache,
// and the pages under it, where they are.
TEST(ThreadCacheReach, EveryThreadFlushesOncePerPassAndNoneAfterTheReachEnds) {
  constexpr unsigned kThreads = 6;
  RunIo run(kThreads);
  {
    ThreadCacheReach reach(run.io, kThreads);
    for (int pass = 1; pass <= 3; ++pass) {
      return_freed_memory();
      ASSERT_TRUE(wait_flushes(kThreads * pass)) << "pass " << pass;
      // Passes asked for while one runs are folded into one more: wait for the pass to end.
      std::this_thread::sleep_for(100ms);
      std::lock_guard lk(flushed_mutex);
      ASSERT_EQ(flushed.size(), kThreads) << "pass " << pass;
      for (const auto& [id, count] : flushed) EXPECT_EQ(count, pass) << "pass " << pass;
    }
  }
  const std::size_t before = flushes();
  return_freed_memory();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(flushes(), before);
}

// A thread held up by a long job neither holds the pass up for long nor loses its flush: it
// takes its job when it is free again.
TEST(ThreadCacheReach, AThreadBusyForLongDelaysNeitherThePassNorTheOthers) {
  constexpr unsigned kThreads = 3;
  RunIo run(kThreads);
  ThreadCacheReach reach(run.io, kThreads);
  std::atomic<bool> release{false};
  std::atomic<bool> busy{false};
  boost::asio::post(run.io, [&] {
    busy.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  while (!busy.load()) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  return_freed_memory();
  ASSERT_TRUE(wait_flushes(kThreads - 1, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  release.store(true);
  ASSERT_TRUE(wait_flushes(kThreads, 1s));
}
