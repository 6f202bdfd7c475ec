// The office runtime on a real host with free ports, a temporary data directory and a recording
// stand-in for the window, shared by the runtime's tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/office_commands.hpp"
#include "app/office_runtime.hpp"
#include "office/office.hpp"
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
  IoThreads threads{4};
  TempDir dir;
  std::filesystem::path data = dir.path() / "data" / "org.vardel.desktop";
  ServerState state;
  RecordingApp app;
  explicit Runtime(RuntimeSettings settings = short_settings(), bool with_paths = true)
      : state(new_host_services_without_mdns(threads.executor()), settings) {
    std::filesystem::create_directories(dir.path() / "web");
    if (with_paths) state.set_paths(AppPaths{data / "offices.json", data, dir.path() / "web"});
  }
  ~Runtime() { close(); }
  void close() {
    run([](ServerState& s) -> boost::asio::awaitable<bool> {
      co_await desktop::close_office(s);
      co_return true;
    }(state));
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return run_on(threads.executor(), std::move(a));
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

}  // namespace vardel::test
