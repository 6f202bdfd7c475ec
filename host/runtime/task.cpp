#include "runtime/task.hpp"

#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.hpp"
#include "runtime/one_thread.hpp"
#include "runtime/tracker.hpp"

namespace vardel::runtime {

namespace asio = boost::asio;

namespace {
// Where a task runs. On an event loop, the loop itself: its one thread already keeps the task's
// steps apart, and a strand would cost a hand-off and executor copies at every wait (and its
// state, for every task). A task spawned on a strand runs on that very strand: a strand of it
// would serialise nothing more and pay for every hand-off twice. Anywhere else, a strand of its
// own.
asio::any_io_executor home_for(const asio::any_io_executor& ex) {
  if (runs_on_one_thread(ex) || ex.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return ex;
  }
  return asio::make_strand(ex);
}

void task_ended(TaskHandle::State& st, const std::exception_ptr& e) noexcept {
  st.finished.store(true, std::memory_order_release);
  if (!e) return;
  try {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() != asio::error::operation_aborted) {
        log::error("vardel_host::runtime", "A task failed: {}", se.what());
      }
    } catch (const std::exception& ex) {
      log::error("vardel_host::runtime", "A task failed: {}", ex.what());
    } catch (...) {
      log::error("vardel_host::runtime", "A task failed with an unknown exception");
    }
  } catch (...) {
    // A log line that could not be written; the task has ended all the same.
  }
}

namespace ad = asio::detail;
using ThreadEntry = asio::awaitable<ad::awaitable_thread_entry_point, asio::any_io_executor>;

// The bottom frame of a task's thread of execution, and the only frame the task costs beside its
// own. `co_spawn` would make a frame of its own with three executor copies, a cancellation
// handler that forwards to a second signal, and its completion handler; a wrapper that checks
// for an early abort would be one more frame. An idle peer's connection keeps six tasks.
//
// The thread holds work on its executor while it lives, as `co_spawn`'s does, so a context runs
// until its tasks have ended. `count`, a tracker's, goes with the frame: when the task has ended
// or was destroyed without running.
ThreadEntry task_thread(std::shared_ptr<TaskHandle::State> st, asio::awaitable<void> task,
                        [[maybe_unused]] std::optional<TaskTracker::Token> count) {
  const asio::any_io_executor work =
      asio::prefer(st->executor, asio::execution::outstanding_work.tracked);
  std::exception_ptr failure;
  try {
    co_await asio::dispatch(asio::use_awaitable);
    // An abort from another thread may come before the task has run at all: it does not start.
    if (!st->aborted.load(std::memory_order_acquire)) co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  task_ended(*st, failure);
}

}  // namespace

namespace detail {

struct TaskStart {
  static TaskHandle start(const asio::any_io_executor& ex, asio::awaitable<void> task,
                          std::optional<TaskTracker::Token> count) {
    auto st = std::make_shared<TaskHandle::State>(home_for(ex));
    // The thread's cancellation state hangs off the handle's signal itself: an abort's emit
    // reaches the task's current wait with no signal in between.
    const asio::cancellation_slot slot = st->signal.slot();
    asio::cancellation_state cancel_state(slot);
    ad::awaitable_thread<asio::any_io_executor>(task_thread(st, std::move(task), std::move(count)),
                                                st->executor, slot, cancel_state)
        .launch();
    return TaskHandle(std::move(st));
  }
};

TaskHandle spawn_counted(const asio::any_io_executor& ex, asio::awaitable<void> task,
                         TaskTracker::Token count) {
  return TaskStart::start(ex, std::move(task), std::move(count));
}

}  // namespace detail

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  return detail::TaskStart::start(ex, std::move(task), std::nullopt);
}

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
  state_->aborted.store(true, std::memory_order_release);
  // The signal may only be emitted where the coroutine runs.
  asio::post(state_->executor, [st = state_] {
    if (!st->finished.load(std::memory_order_acquire)) {
      st->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

bool TaskHandle::is_finished() const {
  return state_ && state_->finished.load(std::memory_order_acquire);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vardel::runtime
