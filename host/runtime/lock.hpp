// Fair asynchronous locks: RwLock<T> and Mutex<T>.
//
// Both serve waiters first come, first served: a waiting writer holds back every reader that
// arrives after it, and readers queued together behind a writer are let in together once it
// leaves. The protected value lives inside the lock; a guard gives access to it and releases the
// lock when it is destroyed. A guard keeps the lock's state alive, so it may outlive the lock
// object itself.
//
// Waiting:
//   - `co_await lock.write()` / `read()` / `lock()` park the coroutine. Cancelling the coroutine
//     (a terminal, partial or total cancellation on its slot, such as an aborted task or the losing
//     side of `a || b`) removes it from the queue and throws system_error(operation_aborted), as
//     every Asio wait does; it never takes the lock after that.
//   - `blocking_*()` park the calling thread; only for threads of the blocking pool, never for an
//     Asio worker. Not cancellable.
//   - `try_*()` never wait and never jump the queue.
//
// Thread safety: every member may be called from any thread. Guards are not shareable between
// threads without outside synchronisation, but may be moved to and destroyed on any thread.
// Cancellation must be emitted on the awaiting coroutine's executor (TaskHandle::abort does so).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/detail/wait_list.hpp"
#include "runtime/word_mutex.hpp"

namespace vardel::runtime {

namespace detail {

// The queue and counts of one fair reader-writer lock.
struct FairLockState {
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  WordMutex mutex;
  std::uint32_t readers = 0;
  bool writer = false;
  WaitList waiters;

  // Under `mutex`. Takes the lock when nobody waits ahead and it is free.
  bool try_read_locked() {
    if (writer || !waiters.empty()) return false;
    ++readers;
    return true;
  }
  bool try_write_locked() {
    if (writer || readers != 0 || !waiters.empty()) return false;
    writer = true;
    return true;
  }
  // Under `mutex`: hands the lock to the waiters at the front that can have it now.
  void grant_locked(std::vector<WaitList::Entry>& wake);
  void waiter_removed_locked(std::vector<WaitList::Entry>& wake) { grant_locked(wake); }
  void unlock_read();
  void unlock_write();
};

}  // namespace detail

template <class T>
class RwLock {
  struct Inner : detail::FairLockState {
    template <class... A>
    explicit Inner(A&&... a) : value(std::forward<A>(a)...) {}
    T value;
  };

 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      release();
      inner_ = std::move(o.inner_);
      return *this;
    }
    ~ReadGuard() { release(); }
    const T& operator*() const { return inner_->value; }
    const T* operator->() const { return &inner_->value; }
    explicit operator bool() const { return inner_ != nullptr; }
    // Releases the lock before the guard's end.
    void release() {
      if (inner_) std::exchange(inner_, nullptr)->unlock_read();
    }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<Inner> in) : inner_(std::move(in)) {}
    std::shared_ptr<Inner> inner_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      release();
      inner_ = std::move(o.inner_);
      return *this;
    }
    ~WriteGuard() { release(); }
    T& operator*() const { return inner_->value; }
    T* operator->() const { return &inner_->value; }
    explicit operator bool() const { return inner_ != nullptr; }
    void release() {
      if (inner_) std::exchange(inner_, nullptr)->unlock_write();
    }

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<Inner> in) : inner_(std::move(in)) {}
    std::shared_ptr<Inner> inner_;
  };

  template <class... A>
  explicit RwLock(A&&... a) : inner_(std::make_shared<Inner>(std::forward<A>(a)...)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // A free lock is taken at once, without a trip through the event loop.
  boost::asio::awaitable<ReadGuard> read() {
    auto in = inner_;
    if (auto quick = try_read()) co_return std::move(*quick);
    auto wait = detail::park(std::static_pointer_cast<detail::FairLockState>(in),
                             &detail::FairLockState::waiters, detail::FairLockState::kRead,
                             [p = in.get()] { return p->try_read_locked(); });
    co_await std::move(wait);
    co_return ReadGuard(std::move(in));
  }
  boost::asio::awaitable<WriteGuard> write() {
    auto in = inner_;
    if (auto quick = try_write()) co_return std::move(*quick);
    auto wait = detail::park(std::static_pointer_cast<detail::FairLockState>(in),
                             &detail::FairLockState::waiters, detail::FairLockState::kWrite,
                             [p = in.get()] { return p->try_write_locked(); });
    co_await std::move(wait);
    co_return WriteGuard(std::move(in));
  }
  std::optional<ReadGuard> try_read() {
    std::lock_guard lk(inner_->mutex);
    if (!inner_->try_read_locked()) return std::nullopt;
    return ReadGuard(inner_);
  }
  std::optional<WriteGuard> try_write() {
    std::lock_guard lk(inner_->mutex);
    if (!inner_->try_write_locked()) return std::nullopt;
    return WriteGuard(inner_);
  }
  ReadGuard blocking_read() {
    std::shared_ptr<detail::FairLockState> st = inner_;
    detail::park_blocking(st, &detail::FairLockState::waiters, detail::FairLockState::kRead,
                          [p = inner_.get()] { return p->try_read_locked(); });
    return ReadGuard(inner_);
  }
  WriteGuard blocking_write() {
    std::shared_ptr<detail::FairLockState> st = inner_;
    detail::park_blocking(st, &detail::FairLockState::waiters, detail::FairLockState::kWrite,
                          [p = inner_.get()] { return p->try_write_locked(); });
    return WriteGuard(inner_);
  }

  // Tasks parked on the lock right now (for tests and diagnostics).
  std::size_t waiting() const {
    std::lock_guard lk(inner_->mutex);
    return inner_->waiters.size();
  }

 private:
  std::shared_ptr<Inner> inner_;
};

// A fair asynchronous mutex: an RwLock with writers only.
template <class T>
class Mutex {
 public:
  using Guard = typename RwLock<T>::WriteGuard;

  template <class... A>
  explicit Mutex(A&&... a) : lock_(std::forward<A>(a)...) {}

  boost::asio::awaitable<Guard> lock() { return lock_.write(); }
  std::optional<Guard> try_lock() { return lock_.try_write(); }
  Guard blocking_lock() { return lock_.blocking_write(); }
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  RwLock<T> lock_;
};

}  // namespace vardel::runtime
