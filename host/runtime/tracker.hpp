// A task tracker: counts the tasks spawned through it and lets a caller wait for them.
//
// A task spawned through the tracker is counted from the spawn until its coroutine has ended
// (returned, unwound after an abort) or was destroyed without running. `wait()` completes once
// the tracker is closed and no counted task is left; before `close()` it keeps waiting even
// when the count is 0, so a server can stop accepting first and then wait. `close()` does not
// refuse new spawns (a task being torn down may still spawn a helper that must be awaited).
//
// TaskTracker is a shared handle: copies are the same tracker. Thread safety: every member may be
// called from any thread. `wait()` is cancellable (throws system_error(operation_aborted)).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/detail/wait_list.hpp"
#include "runtime/task.hpp"

namespace vardel::runtime {

class TaskTracker {
 public:
  struct State {
    std::mutex mutex;
    std::size_t count = 0;
    bool closed = false;
    detail::WaitList waiters;
  };

  // Counts one task while it lives.
  class Token {
   public:
    Token(Token&& o) noexcept : st_(std::move(o.st_)) {}
    Token& operator=(Token&&) = delete;
    ~Token();

   private:
    friend class TaskTracker;
    explicit Token(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  TaskTracker();

  Token token() const;
  TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) const;
  // The same for a task that nothing will abort (see detached.hpp): counted as well, but it
  // costs only its frames, which matters for a task that lives as long as its connection.
  void spawn_detached(const boost::asio::any_io_executor& ex,
                      boost::asio::awaitable<void> task) const;
  void close() const;
  void reopen() const;
  bool is_closed() const;
  std::size_t len() const;
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<State> st_;
};

namespace detail {
// `spawn` for a task that `count` counts while it lives: the count goes with the task's first
// frame.
TaskHandle spawn_counted(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                         TaskTracker::Token count);
void spawn_detached_counted(const boost::asio::any_io_executor& ex,
                            boost::asio::awaitable<void> task, TaskTracker::Token count);
}  // namespace detail

}  // namespace vardel::runtime
