// Spawned tasks that can be aborted, and timers.
//
// `spawn(ex, coroutine)` starts a coroutine on `ex` (on a strand of its own unless `ex` is an event
// loop or a strand) and returns a TaskHandle; it starts at once when the caller runs there already.
// Dropping the handle detaches the task (it runs on). `abort()` delivers a terminal cancellation
// to the task's current wait, so a task parked on a timer, a lock, a channel or a blocking call
// ends there by unwinding with system_error(operation_aborted); a task that is running (not
// waiting) is told at its next wait. Abort never waits for the task to end.
//
// An exception that escapes a task is logged at error level (target "vardel_host::runtime"),
// except operation_aborted, which is how an aborted task ends and is silent.
//
// Thread safety: TaskHandle may be copied, aborted and queried from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace vardel::runtime {

namespace detail {
struct TaskStart;
}

class TaskHandle {
 public:
  TaskHandle() = default;  // no task

  // Requests the end of the task; idempotent, no-op for an empty handle or a finished task.
  void abort() const;
  // True once the task's coroutine has returned or unwound (false for an empty handle).
  bool is_finished() const;
  bool empty() const { return state_ == nullptr; }
  // Same task.
  bool operator==(const TaskHandle& o) const { return state_ == o.state_; }

  struct State;

 private:
  friend struct detail::TaskStart;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

struct TaskHandle::State {
  explicit State(boost::asio::any_io_executor e) : executor(std::move(e)) {}
  // Where the task runs: its strand, or an event loop's one thread.
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal signal;  // touched only on `executor`
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
};

TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

// Waits `d` on a steady clock. Cancellation throws system_error(operation_aborted).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vardel::runtime
