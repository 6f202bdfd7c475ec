#include "runtime/workers.hpp"

#include <algorithm>
#include <exception>

#include <sched.h>

#include "runtime/blocking.hpp"

namespace vardel::runtime {

namespace {
// A service manager's CPU set or `taskset` may give the process fewer cores than the machine has;
// a thread per machine core would then only wait for a core and be woken for every hand-off.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}
}  // namespace

Result<std::unique_ptr<Workers>, std::string> Workers::start(unsigned minimum) {
  std::unique_ptr<Workers> w(new Workers());
  const unsigned n = std::max(minimum, usable_cores());
  try {
    for (unsigned i = 0; i < n; ++i) w->threads_.emplace_back([io = &w->io_] { io->run(); });
  } catch (const std::exception& e) {
    w->stop();
    return tl::unexpected(std::string(e.what()));
  }
  return w;
}

void Workers::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  drain_blocking_work();
}

void drain_blocking_work() { default_blocking_pool().join(); }

}  // namespace vardel::runtime
