// Parked waiters of the runtime's primitives.
//
// Every primitive keeps its state behind one mutex (a member named `mutex`, any lockable type)
// and parks the tasks that cannot proceed yet in a WaitList guarded by that mutex. A waiter
// completes exactly once: with success when the primitive hands it what it waited for (or tells
// it to look again), or with operation_aborted when its Asio cancellation slot fires. Completions
// never run inline: they are posted to the waiter's executor, or, when the waker runs on the one
// thread of the waiter's event loop, queued on that loop's ready list (see `resume`).
//
// A parked waiter's node lives with the wait itself: in the waiting coroutine's frame (the wait is
// an asynchronous operation that the coroutine awaits directly, without a coroutine frame of its
// own), or on a blocking thread's stack. Parking allocates nothing; waking a list allocates
// nothing either (`take_chain`). Every idle connection keeps several waits parked, so a node is
// kept to five words.
//
// Blocking waiters (threads of the blocking pool) park on a condition variable instead and cannot
// be cancelled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vardel::runtime::detail {

using error_code = boost::system::error_code;
// What a parked coroutine leaves behind: every wait of the runtime is an asynchronous operation
// the coroutine awaits directly (`park`), so its handler has this one type, Asio's own for such
// an await, and is kept as it is, without type erasure. It knows its own executor.
using AwaitHandler =
    boost::asio::detail::awaitable_async_op_handler<void(error_code), boost::asio::any_io_executor>;

// A blocked thread's wait, on that thread's stack: it is gone as soon as `wait` returns, so
// `signal` does all it does under the mutex.
struct BlockingWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  void signal(error_code e);
  error_code wait();
};

class WaitList {
 public:
  // One parked waiter, linked into the list where it lives (see above). Touched only under the
  // owner's mutex while linked.
  struct Node {
    Node() {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { (void)take_handler(); }

    // What the waiter leaves while it is parked: its coroutine's handler, or its thread's wait.
    void hold(AwaitHandler&& h) {
      ::new (static_cast<void*>(&handler_)) AwaitHandler(std::move(h));
      held_ = Held::coroutine;
    }
    void hold(BlockingWait& b) {
      blocking_ = &b;
      held_ = Held::thread;
    }
    // Takes the coroutine's handler out (none when the node holds none).
    std::optional<AwaitHandler> take_handler() {
      if (held_ != Held::coroutine) return std::nullopt;
      held_ = Held::nothing;
      std::optional<AwaitHandler> h(std::move(handler_));
      handler_.~AwaitHandler();
      return h;
    }
    BlockingWait* take_blocking() {
      if (held_ != Held::thread) return nullptr;
      held_ = Held::nothing;
      return blocking_;
    }

    Node* prev = nullptr;
    Node* next = nullptr;
    int tag = 0;
    bool linked = false;

   private:
    enum class Held : unsigned char { nothing, coroutine, thread };
    Held held_ = Held::nothing;
    union {
      AwaitHandler handler_;
      BlockingWait* blocking_ = nullptr;
    };
  };
  // A waiter taken off the list, to be completed without the owner's mutex.
  struct Entry {
    int tag = 0;
    std::optional<AwaitHandler> handler;
    BlockingWait* blocking = nullptr;
  };
  // Waiters taken off the list together, still linked through their own nodes until they are
  // completed (`complete_all`); any left when it goes are woken with success. Every send and
  // receive of a queue takes one, nearly always empty: that case is inline and does nothing.
  class Chain {
   public:
    Chain() = default;
    Chain(Chain&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
    Chain& operator=(Chain&& o) noexcept {
      if (this != &o) {
        if (head_ != nullptr) complete({});
        head_ = std::exchange(o.head_, nullptr);
      }
      return *this;
    }
    ~Chain() {
      if (head_ != nullptr) complete({});
    }
    bool empty() const { return head_ == nullptr; }
    // Completes every waiter, in the order they parked.
    void complete(error_code ec);

   private:
    friend class WaitList;
    explicit Chain(Node* head) : head_(head) {}
    Node* head_ = nullptr;
  };

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still parked when their primitive goes are let go, as a context's queued handlers are.
  ~WaitList();

  void push(Node& n);
  // Takes `n` off the list; false when it was not on it (woken already).
  bool unlink(Node& n);
  bool empty() const { return head_ == nullptr; }
  // Counts the waiters (for tests and diagnostics: it walks the list).
  std::size_t size() const;
  const Node& front() const { return *head_; }
  Entry pop_front();
  std::vector<Entry> take_all();
  Chain take_chain() {
    // The nodes keep their `next` links as the chain; each is marked off the list, so that a
    // cancellation meanwhile finds nothing to remove.
    Node* head = head_;
    for (Node* n = head; n != nullptr; n = n->next) n->linked = false;
    head_ = tail_ = nullptr;
    return Chain(head);
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// Completes one entry: resumes its coroutine later (`resume`), or wakes its thread. Call without
// the owner's mutex.
void complete(WaitList::Entry entry, error_code ec);
void complete_all(std::vector<WaitList::Entry> entries, error_code ec);
inline void complete_all(WaitList::Chain chain, error_code ec) {
  if (!chain.empty()) chain.complete(ec);
}
// Resumes the parked coroutine with `ec`, never inline. A success woken on the one thread of the
// coroutine's own event loop joins that loop's ready list: one posted handler per turn of the
// loop resumes every waiter woken in it, and those they wake in turn, in the order they were
// woken (a bounded number per turn, so that a long chain of hand-offs does not keep the loop from
// its sockets). Anything else (a strand, another thread, a cancellation) is posted to the
// coroutine's executor, one handler per waiter.
void resume(AwaitHandler h, error_code ec);

// States that need to react when a waiter leaves early (a fair lock may now grant the next one)
// define `void waiter_removed_locked(std::vector<WaitList::Entry>& wake)`; others get this no-op.
template <class State>
concept ReactsToRemoval = requires(State& s, std::vector<WaitList::Entry>& v) {
  s.waiter_removed_locked(v);
};

// The asynchronous operation `park` gives: the waiter's node and what it waits for, kept in the
// awaiting coroutine's frame while it is parked.
template <class State, class Ready>
class ParkOp {
  // Starts the wait once the coroutine has suspended.
  struct Start {
    ParkOp* self;
    template <class Handler>
    void operator()(Handler&& handler) const {
      static_assert(std::is_same_v<std::decay_t<Handler>, AwaitHandler>,
                    "a runtime wait is awaited directly by a coroutine");
      self->start(AwaitHandler(std::move(handler)));
    }
  };

 public:
  ParkOp(std::shared_ptr<State> st, WaitList State::*list, int tag, Ready ready)
      : st_(std::move(st)), list_(list), ready_(std::move(ready)) {
    node_.tag = tag;
  }
  // Moved only before it is awaited (never while its node is linked).
  ParkOp(ParkOp&& o) noexcept : st_(std::move(o.st_)), list_(o.list_), ready_(std::move(o.ready_)) {
    node_.tag = o.node_.tag;
  }
  ParkOp& operator=(ParkOp&&) = delete;

  template <class Token>
  auto operator()(Token&& token) && -> decltype(boost::asio::async_initiate<Token, void(error_code)>(
      std::declval<Start>(), token)) {
    return boost::asio::async_initiate<Token, void(error_code)>(Start{this}, token);
  }

 private:
  void start(AwaitHandler h) {
    auto slot = h.get_cancellation_slot();
    std::unique_lock lk(st_->mutex);
    if (ready_()) {
      lk.unlock();
      resume(std::move(h), {});
      return;
    }
    node_.hold(std::move(h));
    (st_.get()->*list_).push(node_);
    if (slot.is_connected()) {
      // Runs on the coroutine's executor, so never while it resumes: while this handler is in
      // its slot the frame holding the node is there.
      slot.assign([weak = std::weak_ptr<State>(st_), list = list_,
                   node = &node_](boost::asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::vector<WaitList::Entry> wake;
        std::optional<AwaitHandler> mine;
        {
          std::lock_guard g(s->mutex);
          if ((s.get()->*list).unlink(*node)) {
            if (auto taken = node->take_handler()) mine.emplace(std::move(*taken));
            if constexpr (ReactsToRemoval<State>) s->waiter_removed_locked(wake);
          }
        }
        if (mine) resume(std::move(*mine), boost::asio::error::operation_aborted);
        complete_all(std::move(wake), {});
      });
    }
  }

  std::shared_ptr<State> st_;
  WaitList State::*list_;
  Ready ready_;
  WaitList::Node node_;
};

// Callers keep the returned operation in a named variable and await that (`auto wait = park(..);
// co_await std::move(wait);`): its node lives there while the coroutine is parked (and see
// blocking.hpp on g++ 12 and temporaries in co_await expressions).
//
// Waits until `ready()` (called under `st->mutex`) returns true, or until someone completes the
// parked waiter. `ready` may also take what it tests for (a lock grants itself in it). Cancellation
// of the awaiting coroutine removes the waiter and throws system_error(operation_aborted).
template <class State, class Ready>
ParkOp<State, Ready> park(std::shared_ptr<State> st, WaitList State::*list, int tag, Ready ready) {
  return ParkOp<State, Ready>(std::move(st), list, tag, std::move(ready));
}

// The same for a thread that may block (never an Asio worker). Not cancellable.
template <class State, class Ready>
void park_blocking(const std::shared_ptr<State>& st, WaitList State::*list, int tag, Ready ready) {
  BlockingWait blocked;
  WaitList::Node node;
  node.tag = tag;
  node.hold(blocked);
  {
    std::lock_guard lk(st->mutex);
    if (ready()) return;
    (st.get()->*list).push(node);
  }
  // Whoever wakes it has taken the node off the list first.
  blocked.wait();
}

}  // namespace vardel::runtime::detail
