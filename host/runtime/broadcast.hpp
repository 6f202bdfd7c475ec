// A broadcast channel: many senders, many receivers, every receiver sees every message.
//
// The channel keeps the last `capacity` messages. `send` never waits: it stores the message for
// every receiver that exists at that moment and overwrites the oldest one when the ring is full.
// A message sent while no receiver exists is dropped (send returns 0). A receiver that falls more
// than `capacity` messages behind is told once how many it missed (RecvError::lagged with the
// count) and then goes on from the oldest message still kept. Once every sender is gone, each
// receiver gets the messages still kept for it and then RecvError::closed.
//
// A channel made with a weight bound also drops its oldest messages while those it holds weigh
// more than the bound, with the same lag report.
//
// A message's slot is freed as soon as every receiver it was kept for has taken or skipped it, so
// an idle channel whose receivers keep up holds no messages. T is copied once per receiver (use a
// shared immutable buffer for large messages).
//
// Senders are copyable (each copy counts as a sender); receivers are move-only and each belongs to
// one task. Thread safety: any member on distinct objects from any thread; one receiver must not
// be used by two tasks at once. `recv()` is cancellable (throws system_error(operation_aborted)).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "runtime/detail/wait_list.hpp"

namespace vardel::runtime {

struct RecvError {
  enum class Kind { empty, lagged, closed };
  Kind kind = Kind::empty;
  std::uint64_t skipped = 0;  // for lagged
};

namespace detail {
template <class T>
struct BroadcastState {
  struct Slot {
    std::uint64_t seq = 0;
    std::size_t remaining = 0;
    std::size_t weight = 0;
    std::optional<T> value;
  };
  BroadcastState(std::size_t cap, std::size_t max_w, std::function<std::size_t(const T&)> w)
      : capacity(cap == 0 ? 1 : cap), max_weight(max_w), weigh(std::move(w)) {}

  std::mutex mutex;
  const std::size_t capacity;
  const std::size_t max_weight;  // 0: no bound
  const std::function<std::size_t(const T&)> weigh;
  std::vector<Slot> ring;  // grows to `capacity`, then wraps
  std::uint64_t tail = 0;  // sequence number of the next message
  std::uint64_t head = 0;  // messages before it were dropped for weight
  std::size_t weight = 0;  // of the messages still held
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiters;

  std::uint64_t oldest() const { return std::max<std::uint64_t>(tail - ring.size(), head); }
  void clear_locked(Slot& s) {
    if (s.value) weight -= s.weight;
    s.value.reset();
    s.remaining = 0;
  }
  void release_locked(Slot& s) {
    if (s.remaining > 0 && --s.remaining == 0) clear_locked(s);
  }
  // Drops the oldest messages (never the newest) until the held weight is within its bound.
  void shed_locked() {
    if (max_weight == 0) return;
    head = oldest();
    while (weight > max_weight && head + 1 < tail) {
      clear_locked(ring[static_cast<std::size_t>(head % capacity)]);
      ++head;
    }
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
  using State = detail::BroadcastState<T>;

 public:
  explicit BroadcastSender(std::size_t capacity)
      : st_(std::make_shared<State>(capacity, 0, nullptr)) {
    st_->senders = 1;
  }
  // A channel that also drops its oldest messages while those it holds weigh more than
  // `max_weight` together (by `weigh`); the newest message is always kept. Receivers behind a
  // dropped message are told they lagged, as when the ring wraps.
  BroadcastSender(std::size_t capacity, std::size_t max_weight,
                  std::function<std::size_t(const T&)> weigh)
      : st_(std::make_shared<State>(capacity, max_weight, std::move(weigh))) {
    st_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->mutex);
      ++st_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    std::vector<detail::WaitList::Entry> wake;
    {
      std::lock_guard lk(st_->mutex);
      if (--st_->senders == 0) wake = st_->waiters.take_all();
    }
    detail::complete_all(std::move(wake), {});
  }

  // Never waits. Returns how many receivers the message was kept for (0: dropped).
  std::size_t send(T value) const {
    std::vector<detail::WaitList::Entry> wake;
    std::size_t n;
    {
      std::lock_guard lk(st_->mutex);
      n = st_->receivers;
      if (n == 0) return 0;
      const std::size_t idx = static_cast<std::size_t>(st_->tail % st_->capacity);
      if (st_->ring.size() < st_->capacity) st_->ring.emplace_back();
      auto& slot = st_->ring[idx];
      st_->clear_locked(slot);
      slot.seq = st_->tail;
      slot.remaining = n;
      slot.weight = st_->weigh ? st_->weigh(value) : 0;
      st_->weight += slot.weight;
      slot.value.emplace(std::move(value));
      ++st_->tail;
      st_->shed_locked();
      wake = st_->waiters.take_all();
    }
    detail::complete_all(std::move(wake), {});
    return n;
  }

  // A receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mutex);
    return st_->receivers;
  }
  std::size_t capacity() const { return st_->capacity; }
  // Messages held in the ring right now (freed slots excluded).
  std::size_t held() const {
    std::lock_guard lk(st_->mutex);
    std::size_t n = 0;
    for (auto& s : st_->ring) n += s.value.has_value();
    return n;
  }

 private:
  std::shared_ptr<State> st_;
};

template <class T>
class BroadcastReceiver {
  using State = detail::BroadcastState<T>;

 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    drop();
    st_ = std::move(o.st_);
    next_ = o.next_;
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  Result<T, RecvError> try_recv() {
    std::lock_guard lk(st_->mutex);
    return take_locked();
  }

  // Waits for the next message; gives lagged or closed as values.
  boost::asio::awaitable<Result<T, RecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != RecvError::Kind::empty) co_return r;
      auto st = st_;
      auto wait = detail::park(st, &State::waiters, 0, [p = st.get(), next = next_] {
        return next != p->tail || p->senders == 0;
      });
      co_await std::move(wait);
    }
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<State> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}

  Result<T, RecvError> take_locked() {
    auto& s = *st_;
    if (next_ == s.tail) {
      return tl::unexpected(
          RecvError{s.senders == 0 ? RecvError::Kind::closed : RecvError::Kind::empty, 0});
    }
    if (next_ < s.oldest()) {
      const std::uint64_t missed = s.oldest() - next_;
      next_ = s.oldest();
      return tl::unexpected(RecvError{RecvError::Kind::lagged, missed});
    }
    auto& slot = s.ring[static_cast<std::size_t>(next_ % s.capacity)];
    ++next_;
    T v = slot.remaining == 1 ? std::move(*slot.value) : *slot.value;
    s.release_locked(slot);
    return v;
  }

  void drop() {
    if (!st_) return;
    std::lock_guard lk(st_->mutex);
    auto& s = *st_;
    for (std::uint64_t q = std::max(next_, s.oldest()); q < s.tail; ++q) {
      s.release_locked(s.ring[static_cast<std::size_t>(q % s.capacity)]);
    }
    --s.receivers;
    st_.reset();
  }

  std::shared_ptr<State> st_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lk(st_->mutex);
  ++st_->receivers;
  return BroadcastReceiver<T>(st_, st_->tail);
}

// A channel and its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  BroadcastSender<T> tx(capacity);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace vardel::runtime
