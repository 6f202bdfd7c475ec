// Helpers for the HTTP tests: running a coroutine to its end, building requests, temporary
// directories.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/message.hpp"
#include "temp_dir.hpp"

namespace vardel::test {

using vardel::testing::TempDir;

// Runs `a` on a fresh io_context until it finishes and gives its value.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline HttpRequest make_request(
    HttpVerb verb, std::string_view target,
    std::initializer_list<std::pair<HttpField, std::string_view>> headers = {}) {
  HttpRequest r;
  r.head.method(verb);
  r.head.target(target);
  r.head.version(11);
  for (auto& [f, v] : headers) r.head.insert(f, v);
  return r;
}


inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The body bytes a response would send (reading a streamed file part).
std::string body_of(const HttpResponse& r);

}  // namespace vardel::test

#include <future>

#include <boost/asio/any_io_executor.hpp>

namespace vardel::test {

// Runs `a` on `ex` (a multi-threaded runtime) and blocks the calling thread for its value.
template <class T>
T run_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> a) {
  std::promise<std::optional<T>> p;
  auto fut = p.get_future();
  auto wrap = [](boost::asio::awaitable<T> inner,
                 std::promise<std::optional<T>>* out) -> boost::asio::awaitable<void> {
    try {
      out->set_value(std::optional<T>(co_await std::move(inner)));
    } catch (...) {
      out->set_exception(std::current_exception());
    }
  };
  boost::asio::co_spawn(ex, wrap(std::move(a), &p), boost::asio::detached);
  return std::move(*fut.get());
}

}  // namespace vardel::test
