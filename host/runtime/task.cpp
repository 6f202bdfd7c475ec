#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.hpp"
#include "runtime/one_thread.hpp"

namespace vardel::runtime {

namespace asio = boost::asio;

namespace {
// An abort that arrives before the coroutine has reached its first wait finds no cancellation
// handler to call yet; the flag covers that window.
asio::awaitable<void> guarded(std::shared_ptr<TaskHandle::State> st, asio::awaitable<void> task) {
  if (st->aborted.load(std::memory_order_acquire)) co_return;
  co_await std::move(task);
}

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
}  // namespace

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto st = std::make_shared<TaskHandle::State>(home_for(ex));
  // The completion handler owns the state until the task ends; the signal lives inside it, so
  // the slot bound here stays valid for the coroutine's whole life.
  asio::co_spawn(st->executor, guarded(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   st->finished.store(true, std::memory_order_release);
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& se) {
                     if (se.code() != asio::error::operation_aborted) {
                       log::error("vardel_host::runtime", "A task failed: {}", se.what());
                     }
                   } catch (const std::exception& ex2) {
                     log::error("vardel_host::runtime", "A task failed: {}", ex2.what());
                   } catch (...) {
                     log::error("vardel_host::runtime", "A task failed with an unknown exception");
                   }
                 }));
  return TaskHandle(std::move(st));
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
