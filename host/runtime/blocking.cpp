#include "runtime/blocking.hpp"

namespace vardel::runtime {

std::string TaskFailure::text() const {
  switch (kind) {
    case Kind::panicked:
      return "task panicked: " + message;
    case Kind::cancelled:
      return "task was cancelled";
  }
  return "task failed";
}

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() {
  pool_.stop();
  pool_.join();
}

BlockingPool& default_blocking_pool() {
  static BlockingPool pool(64);
  return pool;
}

}  // namespace vardel::runtime
