#include "runtime/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/blocking.hpp"

// jemalloc's control call, present when the program runs on jemalloc (the release program does;
// tests and sanitizer builds run on the system allocator).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace vardel::runtime {

namespace {

void give_back() {
  if (mallctl != nullptr) {
    // Every arena's unused pages go back now rather than after jemalloc's decay time.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace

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
