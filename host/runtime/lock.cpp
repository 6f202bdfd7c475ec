/*
 * Hands a released lock straight to the waiters at the front of its queue, and completes them once
 * the mutex is free.
 */
#include "runtime/lock.hpp"

namespace vardel::runtime::detail {

void FairLockState::grant_locked(std::vector<WaitList::Entry>& wake) {
  while (!waiters.empty() && !writer) {
    if (waiters.front().tag == kWrite) {
      if (readers != 0) return;
      // Taken on the waiter's behalf, so no newcomer gets in before it resumes.
      writer = true;
      wake.push_back(waiters.pop_front());
      return;
    }
    ++readers;
    // Queue read, read, write: both readers enter, then the writer stops the loop.
    wake.push_back(waiters.pop_front());
  }
}

void FairLockState::unlock_read() {
  std::vector<WaitList::Entry> wake;
  {
    std::lock_guard lk(mutex);
    --readers;
    if (readers == 0) grant_locked(wake);
  }
  complete_all(std::move(wake), {});
}

void FairLockState::unlock_write() {
  std::vector<WaitList::Entry> wake;
  {
    std::lock_guard lk(mutex);
    writer = false;
    grant_locked(wake);
  }
  complete_all(std::move(wake), {});
}

}  // namespace vardel::runtime::detail
