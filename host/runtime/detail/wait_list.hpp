// Parked waiters of the runtime's primitives.
//
// Every primitive keeps its state behind one std::mutex (a member named `mutex`) and parks the
// tasks that cannot proceed yet in a WaitList guarded by that mutex. A waiter completes exactly
// once: with success when the primitive hands it what it waited for (or tells it to look again),
// or with operation_aborted when its Asio cancellation slot fires. Completions never run inline:
// they are posted to the waiter's executor, or, when the waker runs on the one thread of the
// waiter's event loop, queued on that loop's ready list (see `resume`).
//
// Blocking waiters (threads of the blocking pool) park on a condition variable instead and cannot
// be cancelled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vardel::runtime::detail {

using error_code = boost::system::error_code;
// What a parked coroutine leaves behind: every wait of the runtime is awaited with
// `use_awaitable`, so its handler has this one type and is kept as it is, without type erasure
// (which cost an allocation and an indirect call per wait). It knows its own executor.
using AwaitHandler = boost::asio::async_result<boost::asio::use_awaitable_t<>,
                                               void(error_code)>::handler_type;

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
  struct Entry {
    std::uint64_t id = 0;
    int tag = 0;
    std::optional<AwaitHandler> handler;
    std::shared_ptr<BlockingWait> blocking;
  };

  std::uint64_t push(int tag, AwaitHandler h);
  std::uint64_t push_blocking(int tag, std::shared_ptr<BlockingWait> b);
  std::optional<Entry> remove(std::uint64_t id);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Entry& front() const { return entries_.front(); }
  Entry pop_front();
  std::vector<Entry> take_all();

 private:
  // A list, not a deque or a vector: erasing from their middle move-assigns the neighbours, and
  // a coroutine's handler can only be moved into a new place.
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

// Completes one entry: resumes its coroutine later (`resume`), or wakes its thread. Call without
// the owner's mutex.
void complete(WaitList::Entry entry, error_code ec);
void complete_all(std::vector<WaitList::Entry> entries, error_code ec);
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

// Callers keep the returned awaitable in a named variable before awaiting it (see blocking.hpp
// on g++ 12 and temporaries in co_await expressions).
//
// Waits until `ready()` (called under `st->mutex`) returns true, or until someone completes the
// parked waiter. `ready` may also take what it tests for (a lock grants itself in it). Cancellation
// of the awaiting coroutine removes the waiter and throws system_error(operation_aborted).
template <class State, class Ready>
boost::asio::awaitable<void> park(std::shared_ptr<State> st, WaitList State::*list, int tag,
                                  Ready ready) {
  auto init = [st, list, tag, ready = std::move(ready)](auto handler) mutable {
    static_assert(std::is_same_v<decltype(handler), AwaitHandler>);
    AwaitHandler h = std::move(handler);
    auto slot = h.get_cancellation_slot();
    std::unique_lock lk(st->mutex);
    if (ready()) {
      lk.unlock();
      resume(std::move(h), {});
      return;
    }
    const std::uint64_t id = (st.get()->*list).push(tag, std::move(h));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(st), list, id](boost::asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::vector<WaitList::Entry> wake;
        std::optional<WaitList::Entry> mine;
        {
          std::lock_guard g(s->mutex);
          if (auto removed = (s.get()->*list).remove(id)) mine.emplace(std::move(*removed));
          if (mine) {
            if constexpr (ReactsToRemoval<State>) s->waiter_removed_locked(wake);
          }
        }
        if (mine) complete(std::move(*mine), boost::asio::error::operation_aborted);
        complete_all(std::move(wake), {});
      });
    }
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
      std::move(init), boost::asio::use_awaitable);
}

// The same for a thread that may block (never an Asio worker). Not cancellable.
template <class State, class Ready>
void park_blocking(const std::shared_ptr<State>& st, WaitList State::*list, int tag, Ready ready) {
  auto b = std::make_shared<BlockingWait>();
  {
    std::lock_guard lk(st->mutex);
    if (ready()) return;
    (st.get()->*list).push_blocking(tag, b);
  }
  b->wait();
}

}  // namespace vardel::runtime::detail
