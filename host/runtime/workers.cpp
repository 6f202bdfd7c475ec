#include "runtime/workers.hpp"

#include <algorithm>
#include <exception>

#include "runtime/blocking.hpp"

namespace vardel::runtime {

Result<std::unique_ptr<Workers>, std::string> Workers::start(unsigned minimum) {
  std::unique_ptr<Workers> w(new Workers());
  const unsigned n = std::max(minimum, usable_cores());
  auto loops = EventLoops::start(n);
  if (!loops) {
    w->stop();
    return tl::unexpected(std::move(loops.error()));
  }
  w->loops_ = std::move(*loops);
  try {
    for (unsigned i = 0; i < n; ++i) w->threads_.emplace_back([io = &w->io_] { io->run(); });
  } catch (const std::exception& e) {
    w->stop();
    return tl::unexpected(std::string(e.what()));
  }
  w->reach_.emplace(w->io_, n);
  return w;
}

Workers::~Workers() {
  stop();
  // What is still queued on one context may own objects of another: every context's handlers
  // go before any context does.
  io_.shutdown();
  if (loops_) loops_->shutdown();
}

void Workers::stop() {
  if (stopped_) return;
  stopped_ = true;
  reach_.reset();
  guard_.reset();
  io_.stop();
  if (loops_) loops_->stop();
  for (auto& t : threads_) t.join();
  drain_blocking_work();
}

void drain_blocking_work() {
  // A database's close may still hand work to the default pool (giving its memory back).
  database_pool().join();
  default_blocking_pool().join();
}

}  // namespace vardel::runtime
