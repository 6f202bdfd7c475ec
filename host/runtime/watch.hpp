// A latest-value (watch) channel: one sender publishes a value, receivers read the latest one.
//
// Receivers see only the newest value; values in between may be skipped. A receiver remembers the
// version it has seen: `changed()` waits until a newer value than the one it saw is published
// (returns true at once when one already is) and marks it seen; it returns false once the sender
// is gone and nothing newer is left to see. `borrow()` copies the
// latest value without marking it seen. Cancellation of `changed()` throws
// system_error(operation_aborted).
//
// The sender is move-only; receivers are copyable (a copy starts with the same seen version).
// Thread safety: every member may be called from any thread; one receiver belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/detail/wait_list.hpp"

namespace vardel::runtime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
  using State = detail::WatchState<T>;

 public:
  T borrow() const {
    std::lock_guard lk(st_->mutex);
    return st_->value;
  }
  T borrow_and_update() {
    std::lock_guard lk(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->mutex);
    return st_->version != seen_;
  }
  // True when a newer value is there (now marked seen); false once the sender is gone.
  boost::asio::awaitable<bool> changed() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lk(st->mutex);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->closed) co_return false;
      }
      auto wait = detail::park(st, &State::waiters, 0, [p = st.get(), seen = seen_] {
        return p->version != seen || p->closed;
      });
      co_await std::move(wait);
    }
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<State> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}
  std::shared_ptr<State> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
  using State = detail::WatchState<T>;

 public:
  explicit WatchSender(T initial) : st_(std::make_shared<State>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  ~WatchSender() { close(); }

  // Publishes a new value and wakes every waiting receiver.
  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the channel's lock (keep `f` short).
  void modify(const std::function<void(T&)>& f) {
    std::vector<detail::WaitList::Entry> wake;
    {
      std::lock_guard lk(st_->mutex);
      f(st_->value);
      ++st_->version;
      wake = st_->waiters.take_all();
    }
    detail::complete_all(std::move(wake), {});
  }
  T borrow() const {
    std::lock_guard lk(st_->mutex);
    return st_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mutex);
    return WatchReceiver<T>(st_, st_->version);
  }

 private:
  void close() {
    if (!st_) return;
    std::vector<detail::WaitList::Entry> wake;
    {
      std::lock_guard lk(st_->mutex);
      st_->closed = true;
      wake = st_->waiters.take_all();
    }
    detail::complete_all(std::move(wake), {});
  }
  std::shared_ptr<State> st_;
};

}  // namespace vardel::runtime
