#include "runtime/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/blocking.hpp"

// jemalloc's control call, present when the program runs on jemalloc (the release program does;
// tests and sanitizer builds run on the system allocator).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace vardel::runtime {

namespace {

struct Reached {
  boost::asio::io_context* io;
  unsigned threads;
};

std::mutex& reached_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Reached>& reached() {
  static std::vector<Reached> r;
  return r;
}

// One pass over the threads of one context. Shared with the jobs, which may outlive the pass
// (a thread busy past the wait takes its job later, or never when the context stops).
struct FlushRound {
  explicit FlushRound(unsigned n) : threads(n) {}
  std::mutex mutex;
  std::condition_variable cv;
  const unsigned threads;
  unsigned arrived = 0;
  bool all_arrived() const { return arrived >= threads; }
};

// How long a thread that has flushed waits for the others to take their jobs, and how long the
// pass waits for all of them: a thread busy with a long job is left for the next pass.
constexpr auto kHoldAtMost = std::chrono::milliseconds(5);
constexpr auto kWaitAtMost = std::chrono::milliseconds(50);

void flush_reached_caches() {
  std::vector<std::shared_ptr<FlushRound>> rounds;
  {
    std::lock_guard lk(reached_mutex());
    for (const Reached& r : reached()) {
      auto round = std::make_shared<FlushRound>(r.threads);
      for (unsigned i = 0; i < r.threads; ++i) {
        boost::asio::post(*r.io, [round] {
          if (mallctl != nullptr) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
          if (auto hook = after_thread_cache_flush_for_test.load()) hook();
          std::unique_lock held(round->mutex);
          ++round->arrived;
          round->cv.notify_all();
          round->cv.wait_for(held, kHoldAtMost, [&] { return round->all_arrived(); });
        });
      }
      rounds.push_back(std::move(round));
    }
  }
  // The pages under what the caches held go back with the purge that follows.
  for (const auto& round : rounds) {
    std::unique_lock held(round->mutex);
    round->cv.wait_for(held, kWaitAtMost, [&] { return round->all_arrived(); });
  }
}

void give_back() {
  flush_reached_caches();
  if (mallctl != nullptr) {
    // Every arena's unused pages go back now rather than after jemalloc's decay time.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace

ThreadCacheReach::ThreadCacheReach(boost::asio::io_context& io, unsigned threads)
    : io_(&io), threads_(threads) {
  std::lock_guard lk(reached_mutex());
  reached().push_back(Reached{io_, threads_});
}

ThreadCacheReach::~ThreadCacheReach() {
  std::lock_guard lk(reached_mutex());
  auto& r = reached();
  auto it = std::find_if(r.begin(), r.end(), [&](const Reached& e) { return e.io == io_; });
  if (it != r.end()) r.erase(it);
}

void release_thread_cache() {
  if (mallctl == nullptr) return;
  // Turning the cache off flushes it; should that fail, the cache is flushed after every job.
  thread_local const bool off = [] {
    bool enabled = false;
    return mallctl("thread.tcache.enabled", nullptr, nullptr, &enabled, sizeof enabled) == 0;
  }();
  if (!off) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

void allocate_apart_for_disk_work() {
  if (mallctl == nullptr) return;
  thread_local bool moved = false;
  if (moved) return;
  moved = true;
  // As many as the arenas everything else shares: dozens of pool threads without caches of their
  // own, all on one arena, queue on its locks (a thousand rooms took twice as long to release).
  constexpr std::size_t kDiskArenas = 4;
  static std::mutex mutex;
  static std::vector<unsigned> arenas;
  static std::size_t next = 0;
  unsigned index = 0;
  {
    std::lock_guard lk(mutex);
    if (arenas.size() < kDiskArenas) {
      std::size_t size = sizeof index;
      if (mallctl("arenas.create", &index, &size, nullptr, 0) != 0) return;
      arenas.push_back(index);
    } else {
      index = arenas[next++ % arenas.size()];
    }
  }
  (void)mallctl("thread.arena", nullptr, nullptr, &index, sizeof index);
}

void return_freed_memory() {
  // What the freeing thread's own cache holds of it goes back first: an event loop that let a
  // room go may not allocate again for a long time.
  if (mallctl != nullptr) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  static std::atomic<bool> wanted{false};
  static std::atomic<bool> running{false};
  wanted.store(true);
  if (running.exchange(true)) return;
  default_blocking_pool().execute([] {
    for (;;) {
      while (wanted.exchange(false)) {
        give_back();
        if (wanted.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      running.store(false);
      if (!wanted.load() || running.exchange(true)) return;
    }
  });
}

}  // namespace vardel::runtime
