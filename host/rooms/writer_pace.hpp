// How fast the room writer's batches come, for whether the writer should wait for the next one.
//
// Waking a sleeping pool thread costs the event loop that queued an update about as much as the
// write itself (the kernel wakes a thread on another core), and the woken thread starts cold. A
// writer that has run out of work can instead keep its thread and look for more a moment later,
// but that look is a timer's wake-up of its own, and an update queued meanwhile waits for it (at
// most one look more before its write starts). It pays only when the next batch comes before the
// look anyway: then the look finds work and saves the next update's wake-up. So the pace is the
// mean time between the starts of the writer's batches, and the writer waits for more only while
// that is below one look; at a slower pace it lets its thread go at once, as it always did.
//
// Thread safety: none; the writer's job is its only user.
#pragma once

#include <algorithm>
#include <chrono>

namespace vardel {

class WriterPace {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a writer that ran out of work waits before it looks at the turns again.
  static constexpr std::chrono::microseconds kLookEvery{500};
  // How many such looks in a row it makes before its job ends.
  static constexpr int kLooks = 2;

  // A batch starts now.
  void batch_at(Clock::time_point now) {
    const auto gap = last_ == Clock::time_point{} ? kLongest : now - last_;
    last_ = now;
    // A pause counts as a few looks at most, so that a pace that picks up again is seen after a
    // handful of batches.
    mean_ += (std::min<Clock::duration>(gap, kLongest) - mean_) / 8;
  }
  // Whether batches come faster than the writer would look for them.
  bool quick() const { return mean_ < kLookEvery; }

 private:
  static constexpr std::chrono::microseconds kLongest{4 * kLookEvery};
  Clock::time_point last_{};
  Clock::duration mean_{kLongest};
};

}  // namespace vardel
