#include "runtime/task.hpp"

#include "runtime/detached.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.hpp"
#include "runtime/one_thread.hpp"
#include "runtime/small_executor.hpp"
#include "runtime/tracker.hpp"

namespace vardel::runtime {

namespace asio = boost::asio;
namespace ad = asio::detail;

// An idle peer's connection keeps seven tasks, so every word here counts: the count is the
// handles' and the bottom frame's own (no control block), and an event loop is kept as its
// context (one word) rather than as a type-erased executor (seven).
struct TaskHandle::State {
  explicit State(asio::awaitable<void> t) : task(std::move(t)) {}
  std::atomic<std::uint32_t> refs{1};
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  asio::cancellation_signal signal;  // touched only where the task runs
  // Where the task runs: the one thread of an event loop, or else a strand.
  SmallExecutor home;
  // The task's coroutine until its bottom frame starts it, touched only there. Kept here rather
  // than in the bottom frame, whose last eight bytes would cost it a larger block.
  asio::awaitable<void> task;
};

namespace {

void release(TaskHandle::State* st) noexcept {
  if (st != nullptr && st->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete st;
}

// The bottom frame's reference.
class StateRef {
 public:
  explicit StateRef(TaskHandle::State* st) noexcept : st_(st) {
    st_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  StateRef(StateRef&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  StateRef& operator=(StateRef&&) = delete;
  // A task never started goes with its bottom frame, where it would have run, not with the last
  // handle (a move-assignment of an awaitable would not destroy what it held).
  ~StateRef() {
    if (st_ != nullptr) {
      const asio::awaitable<void> unstarted(std::move(st_->task));
    }
    release(st_);
  }
  TaskHandle::State& operator*() const noexcept { return *st_; }
  TaskHandle::State* operator->() const noexcept { return st_; }

 private:
  TaskHandle::State* st_;
};

void log_failure(const std::exception_ptr& e) noexcept {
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

using ThreadEntry = asio::awaitable<ad::awaitable_thread_entry_point, asio::any_io_executor>;

// The bottom frame of a task's thread of execution, and the only frame the task costs beside its
// own. `co_spawn` would make a frame of its own with three executor copies, a cancellation
// handler that forwards to a second signal, and its completion handler; a wrapper that checks
// for an early abort would be one more frame. Nothing lives across its wait but its arguments.
//
// `holds` are kept while the task lives: work on the task's context, as `co_spawn`'s thread holds,
// so that a context runs until its tasks have ended (an event loop needs none: it runs until it
// is stopped, whatever it holds); and a tracker's count, which goes with the frame, when the task
// has ended or was destroyed without running.
template <class... Holds>
ThreadEntry task_thread(StateRef st, [[maybe_unused]] Holds... holds) {
  try {
    // An abort from another thread may come before the task has run at all: it does not start.
    if (!st->aborted.load(std::memory_order_acquire)) co_await std::move(st->task);
  } catch (...) {
    log_failure(std::current_exception());
  }
  st->finished.store(true, std::memory_order_release);
}

// The bottom frame of a task without a handle: nothing to share and nothing to look at first. A
// task's value, if it has one, nobody looks at: it is dropped here.
template <class T, class... Holds>
ThreadEntry detached_thread(asio::awaitable<T> task, [[maybe_unused]] Holds... holds) {
  try {
    (void)co_await std::move(task);
  } catch (...) {
    log_failure(std::current_exception());
  }
}

// Starts the thread where it runs: at once when the caller runs there already, as `co_spawn`
// does, but without a wait in the bottom frame to get there (it would stay in the frame).
//
// A task with a handle (`st`) has its thread's cancellation state hang off the handle's signal
// itself: an abort's emit reaches the task's current wait with no signal in between. No abort can
// be emitted yet: it is posted to `home`, behind this launch. A task without one has no
// cancellation state at all, and its waits keep no handler for one.
void launch(const asio::any_io_executor& home, ThreadEntry entry, TaskHandle::State* st) {
  asio::cancellation_slot slot;
  asio::cancellation_state cancel_state;
  if (st != nullptr) {
    slot = st->signal.slot();
    cancel_state = asio::cancellation_state(slot);
  }
  asio::dispatch(home, [thread = ad::awaitable_thread<asio::any_io_executor>(
                            std::move(entry), home, slot, cancel_state)]() mutable {
    thread.launch();
  });
}

// Where a task runs when it is not spawned on an event loop. A task spawned on a strand runs on
// that very strand: a strand of it would serialise nothing more and pay for every hand-off twice.
// Anywhere else, a strand of its own.
asio::any_io_executor strand_for(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr) return ex;
  return asio::make_strand(ex);
}

}  // namespace

namespace detail {

struct TaskStart {
  // On an event loop, the task runs on the loop itself: its one thread already keeps the task's
  // steps apart, and a strand would cost a hand-off and executor copies at every wait (and its
  // state, for every task).
  template <class... Count>
  static TaskHandle start(const asio::any_io_executor& ex, asio::awaitable<void> task,
                          Count... count) {
    auto* st = new TaskHandle::State(std::move(task));
    TaskHandle handle(st);
    if (runs_on_one_thread(ex)) {
      st->home = SmallExecutor(ex);
      launch(ex, task_thread(StateRef(st), std::move(count)...), st);
      return handle;
    }
    const asio::any_io_executor home = strand_for(ex);
    st->home = SmallExecutor(home);
    launch(home,
           task_thread(StateRef(st),
                       asio::prefer(home, asio::execution::outstanding_work.tracked),
                       std::move(count)...),
           st);
    return handle;
  }

  template <class T, class... Count>
  static void start_detached(const asio::any_io_executor& ex, asio::awaitable<T> task,
                             Count... count) {
    if (runs_on_one_thread(ex)) {
      launch(ex, detached_thread(std::move(task), std::move(count)...), nullptr);
      return;
    }
    const asio::any_io_executor home = strand_for(ex);
    launch(home,
           detached_thread(std::move(task),
                           asio::prefer(home, asio::execution::outstanding_work.tracked),
                           std::move(count)...),
           nullptr);
  }
};

TaskHandle spawn_counted(const asio::any_io_executor& ex, asio::awaitable<void> task,
                         TaskTracker::Token count) {
  return TaskStart::start(ex, std::move(task), std::move(count));
}

void spawn_detached_counted(const asio::any_io_executor& ex, asio::awaitable<void> task,
                            TaskTracker::Token count) {
  TaskStart::start_detached(ex, std::move(task), std::move(count));
}

}  // namespace detail

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  return detail::TaskStart::start(ex, std::move(task));
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  detail::TaskStart::start_detached(ex, std::move(task));
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<bool> task) {
  detail::TaskStart::start_detached(ex, std::move(task));
}

TaskHandle::TaskHandle(const TaskHandle& o) noexcept : state_(o.state_) {
  if (state_ != nullptr) state_->refs.fetch_add(1, std::memory_order_relaxed);
}

TaskHandle& TaskHandle::operator=(const TaskHandle& o) noexcept {
  if (o.state_ != nullptr) o.state_->refs.fetch_add(1, std::memory_order_relaxed);
  release(std::exchange(state_, o.state_));
  return *this;
}

TaskHandle& TaskHandle::operator=(TaskHandle&& o) noexcept {
  if (this != &o) release(std::exchange(state_, std::exchange(o.state_, nullptr)));
  return *this;
}

TaskHandle::~TaskHandle() { release(state_); }

void TaskHandle::abort() const {
  if (state_ == nullptr || state_->finished.load(std::memory_order_acquire)) return;
  state_->aborted.store(true, std::memory_order_release);
  state_->refs.fetch_add(1, std::memory_order_relaxed);
  // The signal may only be emitted where the coroutine runs.
  asio::post(state_->home.get(), [st = TaskHandle(state_)] {
    if (!st.state_->finished.load(std::memory_order_acquire)) {
      st.state_->signal.emit(asio::cancellation_type::terminal);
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
