// Starts a host on an office directory and a web root for throughput runs, and serves until
// SIGINT or SIGTERM.
//
//   vardel_http_bench_host <web-root> <office-dir> <http-port> [threads]
//
// Prints "READY <http-port> <sync-port>" on standard output once both servers listen.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "http/host.hpp"
#include "office/office.hpp"

namespace asio = boost::asio;

// The main thread opens the office, starts the pool and then waits on a promise, while one
// coroutine starts the host, waits for a signal and closes it. Exit codes are 2 for missing
// arguments, 1 when opening, starting or closing fails, and 0 after a successful close.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " <web-root> <office-dir> <http-port> [threads]\n";
    return 2;
  }
  const std::filesystem::path web_root = argv[1];
  const std::filesystem::path office_dir = argv[2];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const int threads =
      argc > 4 ? std::atoi(argv[4]) : static_cast<int>(std::thread::hardware_concurrency());

  auto opened = vardel::open_office(office_dir, std::string("Bench office"));
  if (!opened) {
    std::cerr << vardel::format_office_error(opened.error()) << "\n";
    return 1;
  }
  asio::io_context io(threads);
  auto guard = asio::make_work_guard(io);
  vardel::HostServices services = vardel::new_host_services_without_mdns(io.get_executor());

  // Both ways out of run set this once; the get() below waits for it.
  std::promise<int> outcome;
  auto run = [&]() -> asio::awaitable<void> {
    auto facts = co_await vardel::start_host(web_root, services, *opened, port, 0, true);
    if (!facts) {
      std::cerr << vardel::format_host_start_error(facts.error()) << "\n";
      outcome.set_value(1);
      co_return;
    }
    // The ports come from the started host, not from the arguments, and endl flushes so that a
    // script reading a pipe sees the line at once.
    std::cout << "READY " << facts->http_port << " " << facts->ws_port << std::endl;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
    auto closed = co_await vardel::close_host(std::chrono::seconds(8), services);
    outcome.set_value(closed ? 0 : 1);
  };
  asio::co_spawn(io, run(), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  int rc = outcome.get_future().get();
  // The result is known, so stop() ends run() even with handlers still queued. The joins come
  // before io and services go out of scope.
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return rc;
}
