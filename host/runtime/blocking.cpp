#include "runtime/blocking.hpp"

#include <system_error>
#include <utility>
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

namespace {
thread_local const BlockingPool* current_pool = nullptr;
}  // namespace

// An idle thread's place in the pool's list of idle ones, on that thread's stack.
struct BlockingPool::Idle {
  std::condition_variable wake;
  bool woken = false;
  Idle* prev = nullptr;
  Idle* next = nullptr;
};

BlockingPool::BlockingPool(std::size_t threads, std::chrono::milliseconds idle_keep)
    : max_threads_(threads), idle_keep_(idle_keep) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(mutex_);
  stopped_ = true;
  for (Idle* i = idle_; i != nullptr; i = i->next) i->wake.notify_one();
  all_left_.wait(lk, [this] { return workers_.empty(); });
  std::thread last = std::move(ended_);
  Job* dropped = std::exchange(head_, nullptr);
  tail_ = nullptr;
  lk.unlock();
  if (last.joinable()) last.join();
  while (dropped != nullptr) delete std::exchange(dropped, dropped->next);
}

std::size_t BlockingPool::live_threads() const {
  std::lock_guard lk(mutex_);
  return workers_.size();
}

bool BlockingPool::running_in_this_thread() const { return current_pool == this; }

void BlockingPool::join() {
  std::unique_lock lk(mutex_);
  joining_ = true;
  for (Idle* i = idle_; i != nullptr; i = i->next) i->wake.notify_one();
  all_left_.wait(lk, [this] { return workers_.empty(); });
  stopped_ = true;
  std::thread last = std::move(ended_);
  lk.unlock();
  if (last.joinable()) last.join();
}

void BlockingPool::push(std::unique_ptr<Job> job) {
  std::lock_guard lk(mutex_);
  Job* j = job.release();
  if (tail_ != nullptr) tail_->next = j; else head_ = j;
  tail_ = j;
  if (stopped_) return;
  if (Idle* i = idle_) {
    // The thread that went idle last is the one whose stack and caches are still warm.
    idle_ = i->next;
    if (idle_ != nullptr) idle_->prev = nullptr;
    i->next = nullptr;
    i->woken = true;
    i->wake.notify_one();
    return;
  }
  if (workers_.size() >= max_threads_) return;
  auto self = workers_.emplace(workers_.end());
  try {
    // It waits for this lock before it looks at the queue.
    *self = std::thread([this, self] { work(self); });
  } catch (const std::system_error&) {
    workers_.erase(self);
  }
}

void BlockingPool::work(std::list<std::thread>::iterator self) {
  current_pool = this;
  std::unique_lock lk(mutex_);
  for (;;) {
    if (stopped_) break;
    if (Job* j = head_) {
      head_ = j->next;
      if (head_ == nullptr) tail_ = nullptr;
      lk.unlock();
      {
        std::unique_ptr<Job> job(j);
        job->run();
      }
      lk.lock();
      continue;
    }
    if (joining_) break;
    Idle me;
    me.next = idle_;
    if (idle_ != nullptr) idle_->prev = &me;
    idle_ = &me;
    const auto until = std::chrono::steady_clock::now() + idle_keep_;
    while (!me.woken && !stopped_ && !joining_) {
      if (me.wake.wait_until(lk, until) == std::cv_status::timeout) break;
    }
    if (!me.woken) {
      if (me.prev != nullptr) me.prev->next = me.next; else idle_ = me.next;
      if (me.next != nullptr) me.next->prev = me.prev;
      // Timed out with nothing queued: this thread goes. A job queued meanwhile runs first.
      if (head_ == nullptr && !stopped_ && !joining_) break;
    }
  }
  std::thread previous = std::exchange(ended_, std::move(*self));
  workers_.erase(self);
  if (workers_.empty()) all_left_.notify_all();
  lk.unlock();
  if (previous.joinable()) previous.join();
}

void BlockingPool::job_ended() {
  release_thread_cache();
  if (busy_.fetch_sub(1) == 1) {
    std::lock_guard lk(idle_mutex_);
    idle_done_.notify_all();
  }
}

bool BlockingPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(idle_mutex_);
  return idle_done_.wait_for(lk, limit, [this] { return busy_.load() == 0; });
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
  // Its threads end soon after a burst of opens and closes: each keeps the stack pages and the
  // library's per-thread slots that a thousand databases grew.
  static BlockingPool pool(16, std::chrono::seconds(2));
  return pool;
}

bool on_blocking_pool() {
  return default_blocking_pool().running_in_this_thread() ||
         database_pool().running_in_this_thread();
}

}  // namespace vardel::runtime
