#include "runtime/workers.hpp"

#include <algorithm>
#include <exception>

#include "runtime/blocking.hpp"

namespace vardel::runtime {

Result<std::unique_ptr<Workers>, std::string> Workers::start(unsigned minimum) {
  std::unique_ptr<Workers> w(new Workers());
  const unsigned n = std::max(minimum, std::thread::hardware_concurrency());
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
