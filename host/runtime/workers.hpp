// The runtime's worker threads: one io_context run by N threads, started and stopped as a unit
// by the headless server and by the desktop window alike.
//
// Stopping ends the workers (tasks still waiting, such as a close abandoned at its deadline, end
// with them) and then waits for the work already handed to the blocking pool (a room's database
// being closed), since the end of the process tears down what that work still uses.
//
// Thread safety: `start` and `stop` from one thread (the process's main thread); `executor` from
// any.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/result.hpp"

namespace vardel::runtime {

class Workers {
 public:
  // Starts max(`minimum`, the machine's hardware threads) workers. The failure is the system's
  // text for a thread that could not be made (the ones already made are stopped again).
  static Result<std::unique_ptr<Workers>, std::string> start(unsigned minimum);
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Idempotent.
  void stop();

 private:
  Workers() : guard_(boost::asio::make_work_guard(io_)) {}
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Waits for the work already handed to the blocking pool, so that none of it still runs while
// the process ends. Call after the workers have stopped (`Workers::stop` does).
void drain_blocking_work();

}  // namespace vardel::runtime
