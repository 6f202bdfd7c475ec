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
#include <utility>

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
  TaskHandle(const TaskHandle& o) noexcept;
  TaskHandle(TaskHandle&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  TaskHandle& operator=(const TaskHandle& o) noexcept;
  TaskHandle& operator=(TaskHandle&& o) noexcept;
  ~TaskHandle();

  // Requests the end of the task; idempotent, no-op for an empty handle or a finished task.
  void abort() const;
  // True once the task's coroutine has returned or unwound (false for an empty handle).
  bool is_finished() const;
  bool empty() const { return state_ == nullptr; }
  // Same task.
  bool operator==(const TaskHandle& o) const { return state_ == o.state_; }

  // What the handles and the task's bottom frame share (task.cpp).
  struct State;

 private:
  friend struct detail::TaskStart;
  // Takes over one reference.
  explicit TaskHandle(State* s) noexcept : state_(s) {}
  State* state_ = nullptr;
};

TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

// Waits `d` on a steady clock. Cancellation throws system_error(operation_aborted).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vardel::runtime
