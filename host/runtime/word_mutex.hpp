// A mutex of one 32-bit word, for state that many small objects keep (a cancellation token is
// made for every connection and several of its tasks; std::mutex is 40 bytes).
//
// Uncontended, lock and unlock are one atomic operation each; a thread that finds it locked
// sleeps on the word (a futex) until the holder lets it go. Not recursive; usable with
// std::lock_guard, std::unique_lock (std::try_to_lock too) and std::condition_variable_any.
// Thread safety: any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace vardel::runtime {

class WordMutex {
 public:
  void lock() noexcept {
    std::uint32_t free = 0;
    if (!word_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      lock_contended();
    }
  }
  bool try_lock() noexcept {
    std::uint32_t free = 0;
    return word_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (word_.exchange(0, std::memory_order_release) == kContended) word_.notify_one();
  }

 private:
  static constexpr std::uint32_t kLocked = 1;
  // Locked, and a thread may be asleep on the word: the unlock must wake one.
  static constexpr std::uint32_t kContended = 2;

  void lock_contended() noexcept {
    // Whoever takes the lock from here on marks it contended, since it cannot know whether
    // others still sleep; that costs at most one needless wake-up.
    while (word_.exchange(kContended, std::memory_order_acquire) != 0) {
      word_.wait(kContended, std::memory_order_relaxed);
    }
  }

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace vardel::runtime
