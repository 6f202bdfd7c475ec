#include "runtime/blocking.hpp"

#include <vector>

#include "runtime/memory.hpp"

namespace vardel::runtime {

std::string TaskFailure::text() const {
  switch (kind) {
    case Kind::panicked:
      return "task panicked: " + message;
    case Kind::cancelled:
      return "task was cancelled";
  }
  return "task failed";
}

BlockingPool::BlockingPool(std::size_t threads) : threads_(threads), pool_(threads) {}

BlockingPool::~BlockingPool() {
  pool_.stop();
  pool_.join();
}

void BlockingPool::job_ended() {
  release_thread_cache();
  if (busy_.fetch_sub(1) == 1) {
    std::lock_guard lk(idle_mutex_);
    idle_.notify_all();
  }
}

bool BlockingPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(idle_mutex_);
  return idle_.wait_for(lk, limit, [this] { return busy_.load() == 0; });
}

namespace detail {

void PoolWaitService::shutdown() {
  std::vector<std::shared_ptr<void>> dropped;
  {
    std::lock_guard lk(waits->mutex);
    waits->closed = true;
    while (PoolWait* w = waits->head) {
      dropped.push_back(w->take_erased());
      w->unlink();
    }
  }
  // The waiting coroutines go here, after the lock, with the context's other pending handlers.
}

}  // namespace detail

BlockingPool& default_blocking_pool() {
  static BlockingPool pool(64);
  return pool;
}

BlockingPool& database_pool() {
  // Its jobs hand work to the default pool (giving freed memory back), so that one is made first
  // and therefore goes last at the end of the process.
  (void)default_blocking_pool();
  // Enough for the first answers of dozens of new rooms at once, each waiting for the disk as
  // its database is made, not to queue long behind one another.
  static BlockingPool pool(16);
  return pool;
}

bool on_blocking_pool() {
  return default_blocking_pool().executor().running_in_this_thread() ||
         database_pool().executor().running_in_this_thread();
}

}  // namespace vardel::runtime
