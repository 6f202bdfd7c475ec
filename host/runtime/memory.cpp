#include "runtime/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>

#include "runtime/blocking.hpp"

namespace vardel::runtime {

void return_freed_memory() {
  static std::atomic<bool> wanted{false};
  static std::atomic<bool> running{false};
  wanted.store(true);
  if (running.exchange(true)) return;
  boost::asio::post(default_blocking_pool().executor(), [] {
    for (;;) {
      while (wanted.exchange(false)) {
        ::malloc_trim(0);
        if (wanted.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      running.store(false);
      if (!wanted.load() || running.exchange(true)) return;
    }
  });
}

}  // namespace vardel::runtime
