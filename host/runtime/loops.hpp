// Event loops of one thread each: an io_context (concurrency hint 1) run by a thread of its own.
//
// Work that stays on one loop needs no strand, takes no contended lock and wakes no other thread:
// a completion posted from the loop's own thread goes to that thread's private queue. The HTTP
// server serves each connection on one of its loops; the sync server serves every connection of
// one room on the same loop, so that the room's peers, their sockets and its fan-out share a
// thread.
//
// Thread safety: `size`, `at`, `next` and `for_key` from any thread; `stop` and the destructor
// from one thread that is not a loop's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/result.hpp"
#include "runtime/memory.hpp"

namespace vardel::runtime {

// An io_context whose services can be shut down ahead of its destruction: handlers still
// queued on one loop may own objects of another (a socket, a timer), so every context is shut
// down before any of them goes.
class LoopContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  using boost::asio::execution_context::shutdown;
};

// The cores this process may use (at least 1). A service manager's CPU set or `taskset` may give
// it fewer than the machine has; a thread per machine core would then only wait for a core and be
// woken for every hand-off.
unsigned usable_cores();

class EventLoops {
 public:
  // Starts max(`n`, 1) loops. The failure is the system's text for a thread that could not be
  // made (the loops already started are stopped again).
  static Result<std::unique_ptr<EventLoops>, std::string> start(std::size_t n);
  // Stops the loops; handlers still queued are destroyed with their contexts.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::any_io_executor at(std::size_t i) const;
  // The loops in turn, for work that may go anywhere.
  boost::asio::any_io_executor next();
  // The same loop for the same key, for work that must share a thread with others of its key.
  boost::asio::any_io_executor for_key(std::string_view key) const;

  // Ends the threads (idempotent). Handlers still queued stay until `shutdown`.
  void stop();
  // After `stop`: destroys every handler still queued on any loop (idempotent).
  void shutdown();

 private:
  struct Loop {
    LoopContext io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::thread thread;
    // A loop whose rooms have gone may not allocate again for a long time.
    std::optional<ThreadCacheReach> reach;
  };
  EventLoops() = default;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  bool stopped_ = false;
  bool shut_down_ = false;
};

}  // namespace vardel::runtime
