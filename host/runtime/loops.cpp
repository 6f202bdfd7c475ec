/*
 * Runs a fixed set of io_contexts, each on a thread of its own, and picks one of them for a caller
 * by index, turn or key hash. Each context gets a marker service before its thread starts, and an
 * executor is later recognised as single-threaded by that marker. Teardown joins the threads
 * first, then destroys the queued handlers on the calling thread.
 */
#include "runtime/loops.hpp"

#include "runtime/one_thread.hpp"

#include <exception>
#include <functional>

#include <sched.h>

namespace vardel::runtime {

namespace {
// Marks the contexts of the event loops, each run by its one thread.
class OneThreadMark final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit OneThreadMark(boost::asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override {}
};
}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails where the kernel's CPU mask is larger than `cpu_set_t`; the hardware count is used then.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

Result<std::unique_ptr<EventLoops>, std::string> EventLoops::start(std::size_t n) {
  std::unique_ptr<EventLoops> loops(new EventLoops());
  // Keeps the modulo in `at` from dividing by zero.
  if (n == 0) n = 1;
  try {
    for (std::size_t i = 0; i < n; ++i) {
      auto loop = std::make_unique<Loop>();
      boost::asio::make_service<OneThreadMark>(loop->io);
      loop->thread = std::thread([io = &loop->io] { io->run(); });
      loop->reach.emplace(loop->io, 1);
      loops->loops_.push_back(std::move(loop));
    }
  } catch (const std::exception& e) {
    loops->stop();
    return tl::unexpected(std::string(e.what()));
  }
  return loops;
}

EventLoops::~EventLoops() {
  stop();
  shutdown();
}

boost::asio::any_io_executor EventLoops::at(std::size_t i) const {
  // Any index is valid: with 4 loops, 6 gives loop 2.
  return loops_[i % loops_.size()]->io.get_executor();
}

boost::asio::any_io_executor EventLoops::next() {
  return at(next_.fetch_add(1, std::memory_order_relaxed));
}

boost::asio::any_io_executor EventLoops::for_key(std::string_view key) const {
  return at(std::hash<std::string_view>{}(key));
}

bool runs_on_one_thread(const boost::asio::any_io_executor& ex) {
  // Null for any other executor type, so a strand over a loop yields false.
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  return io != nullptr && boost::asio::has_service<OneThreadMark>(io->context());
}

void EventLoops::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& loop : loops_) {
    loop->reach.reset();
    loop->guard.reset();
    loop->io.stop();
  }
  // Joins in a second pass, so that every loop is already stopping before the first wait.
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

void EventLoops::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& loop : loops_) loop->io.shutdown();
}

}  // namespace vardel::runtime
