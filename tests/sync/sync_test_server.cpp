// A sync server for the interoperability tests: serves the rooms of one office, kept in a new
// temporary office directory (removed at exit), on 127.0.0.1, port 0, and prints "PORT <port>"
// once it listens. A line "stop" on standard input (or its end) closes every room the way the
// host's close does; it then prints "STOPPED <milliseconds the close took>".
// Log lines go to standard error as "<LEVEL> <target> <message>". As in the host, each
// connection is served on the event loop of its room (`--loops`, 4 unless told; 0: none).
//
//   vardel_sync_test_server --office ID [--watchdog-ms N] [--silence-ms N]
//                           [--write-deadline-ms N] [--close-linger-ms N] [--loops N]
#include <stdlib.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "rooms/room.hpp"
#include "sync/websocket.hpp"

namespace {

class StderrSink final : public vardel::log::Sink {
 public:
  void write(const vardel::log::Record& r) override {
    std::lock_guard lock(mutex_);
    std::cerr << vardel::log::level_name(r.level) << ' ' << r.target << ' ' << r.message
              << std::endl;
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  std::string office = "test000001";
  vardel::SyncTiming timing;
  std::size_t loop_count = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    const auto ms = [&] { return std::chrono::milliseconds(std::stoll(value)); };
    if (key == "--office") {
      office = value;
    } else if (key == "--watchdog-ms") {
      timing.watchdog_period = ms();
    } else if (key == "--silence-ms") {
      timing.silence_limit_ms = std::stoull(value);
    } else if (key == "--write-deadline-ms") {
      timing.write_deadline = ms();
    } else if (key == "--close-linger-ms") {
      timing.close_linger = ms();
    } else if (key == "--loops") {
      loop_count = std::stoull(value);
    } else {
      std::cerr << "unknown option " << key << std::endl;
      return 2;
    }
  }
  vardel::log::set_sink(std::make_shared<StderrSink>());
  vardel::log::set_filter(vardel::log::Filter::parse("info"));

  std::unique_ptr<vardel::runtime::EventLoops> loops;
  if (loop_count > 0) {
    auto started = vardel::runtime::EventLoops::start(loop_count);
    if (!started) {
      std::cerr << started.error() << std::endl;
      return 1;
    }
    loops = std::move(*started);
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::ip::tcp::acceptor listener(io.get_executor());
  const asio::ip::tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  listener.open(where.protocol());
  listener.set_option(asio::socket_base::reuse_address(true));
  listener.bind(where);
  listener.listen();
  const auto port = listener.local_endpoint().port();

  char dir_template[] = "/tmp/vardel-sync-test-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path office_dir(dir);

  vardel::SyncServerState state(io.get_executor());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  {
    std::promise<vardel::Result<void, std::string>> started;
    asio::co_spawn(io,
                   vardel::start_sync_server(state, std::move(listener),
                                             vardel::OfficeBinding{office, office_dir}, timing,
                                             loops.get()),
                   [&](std::exception_ptr, vardel::Result<void, std::string> r) {
                     started.set_value(std::move(r));
                   });
    auto r = started.get_future().get();
    if (!r) {
      std::cerr << r.error() << std::endl;
      return 1;
    }
  }
  std::cout << "PORT " << port << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") break;
  }
  const auto started = std::chrono::steady_clock::now();
  std::promise<void> stopped;
  asio::co_spawn(io, vardel::close_all_rooms(state),
                 [&](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "STOPPED " << took.count() << std::endl;
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (loops) loops->stop();
  std::error_code ignored;
  std::filesystem::remove_all(office_dir, ignored);
  return 0;
}
