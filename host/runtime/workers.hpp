// The runtime's worker threads, started and stopped as a unit by the headless server and by the
// desktop window alike: one shared io_context run by N threads (the office's work, the servers'
// accept loops, anything that may run anywhere) and N event loops of one thread each (the sync
// connections, each on the loop of its room).
//
// Stopping ends the workers (tasks still waiting, such as a close abandoned at its deadline, end
// with them) and then waits for the work already handed to the blocking pool (a room's database
// being closed), since the end of the process tears down what that work still uses.
//
// Thread safety: `start` and `stop` from one thread (the process's main thread); `executor` from
// any.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/result.hpp"
#include "runtime/loops.hpp"
#include "runtime/memory.hpp"

namespace vardel::runtime {

class Workers {
 public:
  // Starts max(`minimum`, the cores the process may use) shared workers and as many event loops.
  // The failure is the system's text for a thread that could not be made (the ones already made
  // are stopped again).
  static Result<std::unique_ptr<Workers>, std::string> start(unsigned minimum);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  EventLoops& loops() { return *loops_; }
  // Idempotent.
  void stop();

 private:
  Workers() : guard_(boost::asio::make_work_guard(io_)) {}
  // Run by many threads, but shut down ahead of its destruction like the loops (see ~Workers).
  LoopContext io_;
  std::unique_ptr<EventLoops> loops_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::optional<ThreadCacheReach> reach_;
  bool stopped_ = false;
};

// Waits for the work already handed to the blocking pools, so that none of it still runs while
// the process ends. Call after the workers have stopped (`Workers::stop` does).
void drain_blocking_work();

}  // namespace vardel::runtime
