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
// an idle channel whose receivers keep up holds no messages, and (beyond room for a few) no
// storage for them either. T is copied once per receiver (use a
// shared immutable buffer for large messages).
//
// Senders are copyable (each copy counts as a sender); receivers are move-only and each belongs to
// one task. Thread safety: any member on distinct objects from any thread; one receiver must not
// be used by two tasks at once. `recv()` is cancellable (throws system_error(operation_aborted)).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "runtime/detail/ring.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/word_mutex.hpp"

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
    std::size_t remaining = 0;
    std::size_t weight = 0;
    std::optional<T> value;
  };
  BroadcastState(std::size_t cap, std::size_t max_w, WeightOf<T> w)
      : capacity(cap == 0 ? 1 : cap), max_weight(max_w), weigh(w) {}

  WordMutex mutex;
  const std::size_t capacity;
  const std::size_t max_weight;  // 0: no bound
  const WeightOf<T> weigh;
  // The slots of the messages from `tail - ring.size()` to `tail`: at most `capacity`, and never
  // a freed one at the front (freed slots there are let go at once).
  Ring<Slot> ring;
  std::uint64_t tail = 0;  // sequence number of the next message
  std::uint64_t head = 0;  // messages before it were dropped for weight
  std::size_t weight = 0;  // of the messages still held
  std::uint32_t senders = 0;
  std::uint32_t receivers = 0;
  WaitList waiters;

  std::uint64_t first_kept() const { return tail - ring.size(); }
  std::uint64_t oldest() const { return std::max<std::uint64_t>(first_kept(), head); }
  Slot& slot(std::uint64_t seq) { return ring[static_cast<std::size_t>(seq - first_kept())]; }
  void clear_locked(Slot& s) {
    if (s.value) weight -= s.weight;
    s.value.reset();
    s.remaining = 0;
  }
  void release_locked(Slot& s) {
    if (s.remaining > 0 && --s.remaining == 0) clear_locked(s);
  }
  // Lets go of the freed slots at the front: nobody can still want them (every receiver they were
  // kept for is past them, and receivers behind a dropped one are behind `head`).
  void trim_locked() {
    while (!ring.empty() && !ring.front().value) ring.pop_front();
  }
  // Drops the oldest messages (never the newest) until the held weight is within its bound.
  void shed_locked() {
    if (max_weight == 0) return;
    head = oldest();
    while (weight > max_weight && head + 1 < tail) {
      clear_locked(slot(head));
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
  BroadcastSender(std::size_t capacity, std::size_t max_weight, WeightOf<T> weigh)
      : st_(std::make_shared<State>(capacity, max_weight, weigh)) {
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
    detail::WaitList::Chain wake;
    {
      std::lock_guard lk(st_->mutex);
      if (--st_->senders == 0) wake = st_->waiters.take_chain();
    }
    detail::complete_all(std::move(wake), {});
  }

  // Never waits. Returns how many receivers the message was kept for (0: dropped).
  std::size_t send(T value) const {
    detail::WaitList::Chain wake;
    std::size_t n;
    {
      std::lock_guard lk(st_->mutex);
      n = st_->receivers;
      if (n == 0) return 0;
      auto& s = *st_;
      if (s.ring.size() == s.capacity) {
        // The oldest message goes, read or not; receivers behind it are told they lagged.
        s.clear_locked(s.ring.front());
        s.ring.pop_front();
      }
      typename State::Slot slot;
      slot.remaining = n;
      slot.weight = s.weigh ? s.weigh(value) : 0;
      slot.value.emplace(std::move(value));
      s.weight += slot.weight;
      s.ring.push_back(std::move(slot));
      ++s.tail;
      s.shed_locked();
      s.trim_locked();
      wake = st_->waiters.take_chain();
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
  // Slots the channel has storage for right now: a few at most once it is idle.
  std::size_t slots_allocated() const {
    std::lock_guard lk(st_->mutex);
    return st_->ring.allocated();
  }
  // Messages held in the ring right now (freed slots excluded).
  std::size_t held() const {
    std::lock_guard lk(st_->mutex);
    std::size_t n = 0;
    for (std::size_t i = 0; i < st_->ring.size(); ++i) n += st_->ring[i].value.has_value();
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
  // The same, and whether another `try_recv` would find something right now (`more`), seen under
  // the same lock: a task that has taken the last one can wait at once.
  Result<T, RecvError> try_recv(bool& more) {
    std::lock_guard lk(st_->mutex);
    auto r = take_locked();
    more = next_ != st_->tail || st_->senders == 0;
    return r;
  }

  // Waits until `try_recv` has something to give (a message, a lag or the end), without taking
  // it. A wait without a coroutine of its own, for a task that takes everything ready at each
  // wake-up.
  auto ready() {
    auto st = st_;
    return detail::park(st, &State::waiters, 0, [p = st.get(), next = next_] {
      return next != p->tail || p->senders == 0;
    });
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
    auto& slot = s.slot(next_);
    ++next_;
    T v = slot.remaining == 1 ? std::move(*slot.value) : *slot.value;
    s.release_locked(slot);
    s.trim_locked();
    return v;
  }

  void drop() {
    if (!st_) return;
    // Held until the lock is let go: this may be the channel's last holder, and the lock lives
    // in the state.
    const auto st = std::move(st_);
    std::lock_guard lk(st->mutex);
    auto& s = *st;
    for (std::uint64_t q = std::max(next_, s.oldest()); q < s.tail; ++q) {
      s.release_locked(s.slot(q));
    }
    s.trim_locked();
    --s.receivers;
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
