// The office runtime on a real host with free ports, a temporary data directory and a recording
// stand-in for the window, shared by the runtime's tests.
#pragma once

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/office_commands.hpp"
#include "app/office_runtime.hpp"
#include "office/office.hpp"
#include "runtime/blocking.hpp"
#include "server_fixture.hpp"
#include "test_util.hpp"

namespace vardel::test {

using desktop::AppHandle;
using desktop::AppPaths;
using desktop::RuntimeSettings;
using desktop::ServerState;

class RecordingApp final : public AppHandle {
 public:
  using json = nlohmann::ordered_json;
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard l(m);
    events.emplace_back(std::string(event), payload);
  }
  void set_main_title(std::string title) override {
    std::lock_guard l(m);
    titles.push_back(std::move(title));
  }
  void bring_main_forward() override {}
  void post_to_main(std::function<void()> job) override { job(); }
  void request_exit(int) override {}
  std::vector<std::pair<std::string, json>> events_copy() {
    std::lock_guard l(m);
    return events;
  }
  std::vector<std::string> titles_copy() {
    std::lock_guard l(m);
    return titles;
  }
  std::mutex m;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> titles;
};

inline RuntimeSettings short_settings() {
  return RuntimeSettings{0, 0, std::chrono::milliseconds(8000), std::chrono::milliseconds(10000),
                         std::chrono::milliseconds(400)};
}

struct Runtime {
  // The runtime's own threads: on teardown they stop first, then the blocking pool's work that an
  // abandoned close left behind may still post back into `io`, which therefore outlives it.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  TempDir dir;
  std::filesystem::path data = dir.path() / "data" / "org.vardel.desktop";
  ServerState state;
  RecordingApp app;
  explicit Runtime(RuntimeSettings settings = short_settings(), bool with_paths = true)
      : state(new_host_services_without_mdns(io.get_executor()), settings) {
    for (int i = 0; i < 4; ++i) workers.emplace_back([this] { io.run(); });
    std::filesystem::create_directories(dir.path() / "web");
    if (with_paths) state.set_paths(AppPaths{data / "offices.json", data, dir.path() / "web"});
  }
  ~Runtime() {
    close();
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    (void)runtime::default_blocking_pool().wait_idle(std::chrono::seconds(10));
  }
  boost::asio::any_io_executor executor() { return io.get_executor(); }
  void close() {
    run([](ServerState& s) -> boost::asio::awaitable<bool> {
      co_await desktop::close_office(s);
      co_return true;
    }(state));
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return run_on(executor(), std::move(a));
  }
  void start(std::optional<std::string> office) {
    run([](Runtime& r, std::optional<std::string> o) -> boost::asio::awaitable<bool> {
      co_await desktop::start_office_runtime(r.state, r.app, std::move(o));
      co_return true;
    }(*this, std::move(office)));
  }
  nlohmann::ordered_json status() { return *run(desktop::office_status(state)); }
  std::filesystem::path register_file() const { return data / "offices.json"; }
};

// A directory with a fresh `office.json` of that name; gives the office's id.
inline std::string make_office(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::create_directories(dir);
  auto manifest = new_office_manifest(name);
  (void)write_office_manifest(dir, manifest);
  return manifest.id;
}

// True when this test can take the office's lock itself, as another program would.
inline bool lock_is_free(const std::filesystem::path& office) {
  int fd = ::open((office / "office.lock").c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace vardel::test
