// A bounded multi-producer, single-consumer queue.
//
// A connection keeps a few of these for its whole life, so the state is kept small: its lock is
// one word, a weight function is a plain function (no state of its own), and the counts are
// packed.
//
// `send` waits while the queue holds `capacity` messages, or, for a queue made with a weight
// bound, while the message would take the weight of those queued beyond the bound (a message
// always goes into an empty queue, whatever it weighs, so no message waits for ever). Waits end when there is room, when the
// receiver is closed or dropped (send then fails and hands the message back), or when the waiting
// coroutine is cancelled (throws system_error(operation_aborted)). `recv` waits for a message; once
// every sender is gone (or the receiver was closed) it gives the messages still queued and then
// none. Messages keep their order per sender; senders are served as room appears.
//
// Senders are copyable (each copy counts); the receiver is move-only. Thread safety: any member
// on distinct objects from any thread; one receiver belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "runtime/detail/ring.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/word_mutex.hpp"

namespace vardel::runtime {

template <class T>
struct SendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;  // the message that was not queued
};

namespace detail {
template <class T>
struct QueueState {
  QueueState(std::size_t cap, std::size_t max_w, WeightOf<T> w)
      : capacity(cap == 0 ? 1 : cap), max_weight(max_w), weigh(w) {}
  WordMutex mutex;
  const std::size_t capacity;
  const std::size_t max_weight;  // 0: no bound
  const WeightOf<T> weigh;
  Ring<T> items;  // holds no storage while the queue is idle
  std::size_t weight = 0;  // of the queued messages
  std::uint32_t senders = 0;
  bool receiver_closed = false;
  WaitList receivers;  // at most the one receiver
  WaitList senders_waiting;

  std::size_t weight_of(const T& v) const { return max_weight != 0 ? weigh(v) : 0; }
  bool has_room_locked(std::size_t w) const {
    if (items.size() >= capacity) return false;
    return max_weight == 0 || items.empty() || weight + w <= max_weight;
  }
};
}  // namespace detail

// What a receive left behind, seen under the same lock as the receive itself, so that a task
// that empties the queue needs no second look before it waits.
struct QueueLook {
  bool empty = true;    // nothing is queued now
  bool drained = false;  // empty, and no message can come any more
};

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
  using State = detail::QueueState<T>;

 public:
  QueueSender(const QueueSender& o) : st_(o.st_) {
    if (!st_) return;
    std::lock_guard lk(st_->mutex);
    ++st_->senders;
  }
  QueueSender(QueueSender&& o) noexcept : st_(std::move(o.st_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~QueueSender() {
    if (!st_) return;
    detail::WaitList::Chain wake;
    {
      std::lock_guard lk(st_->mutex);
      if (--st_->senders == 0) wake = st_->receivers.take_chain();
    }
    detail::complete_all(std::move(wake), {});
  }

  Result<void, SendError<T>> try_send(T value) const {
    detail::WaitList::Chain wake;
    {
      std::lock_guard lk(st_->mutex);
      if (st_->receiver_closed) {
        return tl::unexpected(SendError<T>{SendError<T>::Kind::closed, std::move(value)});
      }
      const std::size_t w = st_->weight_of(value);
      if (!st_->has_room_locked(w)) {
        return tl::unexpected(SendError<T>{SendError<T>::Kind::full, std::move(value)});
      }
      st_->weight += w;
      st_->items.push_back(std::move(value));
      wake = st_->receivers.take_chain();
    }
    detail::complete_all(std::move(wake), {});
    return {};
  }

  // Waits for room. Fails only with Kind::closed.
  boost::asio::awaitable<Result<void, SendError<T>>> send(T value) const {
    for (;;) {
      auto r = try_send(std::move(value));
      if (r || r.error().kind == SendError<T>::Kind::closed) co_return r;
      value = std::move(r.error().value);
      auto st = st_;
      const std::size_t w = st->weight_of(value);
      auto wait = detail::park(st, &State::senders_waiting, 0, [p = st.get(), w] {
        return p->receiver_closed || p->has_room_locked(w);
      });
      co_await std::move(wait);
    }
  }

  bool is_closed() const {
    std::lock_guard lk(st_->mutex);
    return st_->receiver_closed;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t, std::size_t,
                                                                   WeightOf<U>);
  explicit QueueSender(std::shared_ptr<State> st) : st_(std::move(st)) { st_->senders = 1; }
  std::shared_ptr<State> st_;
};

template <class T>
class QueueReceiver {
  using State = detail::QueueState<T>;

 public:
  QueueReceiver(QueueReceiver&& o) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    close_and_clear();
    st_ = std::move(o.st_);
    return *this;
  }
  ~QueueReceiver() { close_and_clear(); }

  // A message, or none when the queue is empty (`closed` tells whether any can still come).
  std::optional<T> try_recv() {
    QueueLook look;
    return try_recv(look);
  }

  // The same, and what is left behind it (`look`).
  std::optional<T> try_recv(QueueLook& look) {
    std::optional<T> v;
    take_while([](const T&) { return true; }, [&v](T&& m) { v.emplace(std::move(m)); }, 1, look);
    return v;
  }

  // Under one lock: hands each message to `sink` in order while `take(message)` says so, at most
  // `max` of them, and tells what is left (`look`). Both are called under the queue's lock and
  // must be short. Returns how many were taken.
  template <class Take, class Sink>
  std::size_t take_while(Take&& take, Sink&& sink, std::size_t max, QueueLook& look) {
    detail::WaitList::Chain wake;
    std::size_t n = 0;
    {
      std::lock_guard lk(st_->mutex);
      auto& s = *st_;
      while (n < max && !s.items.empty() && take(std::as_const(s.items.front()))) {
        s.weight -= s.weight_of(s.items.front());
        T v = std::move(s.items.front());
        s.items.pop_front();
        sink(std::move(v));
        ++n;
      }
      look.empty = s.items.empty();
      look.drained = look.empty && (s.senders == 0 || s.receiver_closed);
      if (n > 0) wake = s.senders_waiting.take_chain();
    }
    detail::complete_all(std::move(wake), {});
    return n;
  }

  // Waits until a message is queued or none can come any more, without taking anything: the
  // caller then looks with `try_recv` and `drained`. A wait without a coroutine of its own, for a
  // task that takes everything ready at each wake-up.
  auto ready() {
    auto st = st_;
    return detail::park(st, &State::receivers, 0, [p = st.get()] {
      return !p->items.empty() || p->senders == 0 || p->receiver_closed;
    });
  }

  // Empty, and no message can come any more.
  bool drained() const {
    std::lock_guard lk(st_->mutex);
    return st_->items.empty() && (st_->senders == 0 || st_->receiver_closed);
  }

  // Waits for a message; none once the queue is empty and no message can come any more.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      auto st = st_;
      {
        std::lock_guard lk(st->mutex);
        if (st->items.empty() && (st->senders == 0 || st->receiver_closed)) co_return std::nullopt;
      }
      auto wait = detail::park(st, &State::receivers, 0, [p = st.get()] {
        return !p->items.empty() || p->senders == 0 || p->receiver_closed;
      });
      co_await std::move(wait);
    }
  }

  // Refuses further sends and ends the waits of blocked senders; queued messages stay receivable.
  void close() {
    detail::WaitList::Chain senders;
    detail::WaitList::Chain receiver;
    {
      std::lock_guard lk(st_->mutex);
      st_->receiver_closed = true;
      senders = st_->senders_waiting.take_chain();
      receiver = st_->receivers.take_chain();
    }
    detail::complete_all(std::move(senders), {});
    detail::complete_all(std::move(receiver), {});
  }

  std::size_t size() const {
    std::lock_guard lk(st_->mutex);
    return st_->items.size();
  }
  // Messages the queue has storage for right now: a few at most once it is empty.
  std::size_t slots_allocated() const {
    std::lock_guard lk(st_->mutex);
    return st_->items.allocated();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t, std::size_t,
                                                                   WeightOf<U>);
  explicit QueueReceiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void close_and_clear() {
    if (!st_) return;
    close();
    std::lock_guard lk(st_->mutex);
    st_->items.clear();
    st_->weight = 0;
  }

  std::shared_ptr<State> st_;
};

// A queue of at most `capacity` messages and, when `max_weight` is not 0, at most `max_weight` of
// their weight by `weigh` (which must give a message the same weight each time it is asked).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity,
                                                          std::size_t max_weight = 0,
                                                          WeightOf<T> weigh = nullptr) {
  if (weigh == nullptr) max_weight = 0;
  auto st = std::make_shared<detail::QueueState<T>>(capacity, max_weight, weigh);
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

}  // namespace vardel::runtime
