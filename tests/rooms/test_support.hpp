// Shared helpers of the room store tests: fixtures, temporary offices, a runtime to run
// coroutines on, and bounded waits.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "rooms/room.hpp"
#include "runtime/task.hpp"
#include "temp_dir.hpp"

namespace vardel::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::string fixture_path(const std::string& name) {
  return std::string(VARDEL_ROOMS_FIXTURES) + "/" + name;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An update list: [u32 LE length][bytes]...
inline std::vector<std::string> read_updates(const std::string& name) {
  const std::string data = read_file(fixture_path(name));
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos + 4 <= data.size()) {
    std::uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(data[pos + i]);
    pos += 4;
    out.push_back(data.substr(pos, len));
    pos += len;
  }
  return out;
}

inline nlohmann::json read_expected(const std::string& name) {
  return nlohmann::json::parse(read_file(fixture_path(name)));
}

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}


// Runs `body()` on a strand of a 4-thread pool and waits for it.
template <class F>
void run_async(F body) {
  asio::thread_pool ctx(4);
  auto fut = asio::co_spawn(asio::make_strand(ctx.get_executor()), body(ctx.get_executor()),
                            asio::use_future);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << "test coroutine hung";
  fut.get();
  // Rooms left open still have compactions waiting on long timers: end them with the context.
  ctx.stop();
  ctx.join();
}

// Waits (bounded) until `pred` holds, giving other tasks time between tries.
inline asio::awaitable<bool> eventually(std::function<bool()> pred,
                                        std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await runtime::sleep_for(2ms);
  }
  co_return true;
}

}  // namespace vardel::testing
