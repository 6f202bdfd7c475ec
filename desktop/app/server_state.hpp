// The desktop program's one piece of shared state: the host services, the office open in the
// window, the paths fixed at set-up, the lock that puts switches one after another, and the
// report of an office that another process here serves.
//
// Locks: `runtime_lock` first (held across a whole open or switch), then `office` for the
// shortest span; `served_here` alone, never across a wait. `paths` is set once on the main thread
// before any task reads it; readers that find it unset answer "The host has not started yet."
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/host.hpp"
#include "office/office.hpp"
#include "runtime/lock.hpp"

namespace vardel::desktop {

inline constexpr std::string_view kRuntimeTarget = "app_lib::office_runtime";

// Ports and time limits in one value, so tests can ask for free ports and short waits.
struct RuntimeSettings {
  std::uint16_t http_port = 3883;
  std::uint16_t ws_port = 8080;
  std::chrono::milliseconds close_host{8000};
  std::chrono::milliseconds exit_budget{10000};
  std::chrono::milliseconds session_wait{2000};
};

struct AppPaths {
  std::filesystem::path register_file;  // `<data_dir>/offices.json`
  std::filesystem::path data_dir;
  std::filesystem::path web_root;
};

// The office open in the window; dropping it releases `office.lock`.
struct ActiveOffice {
  OpenOffice office;
};

// `id`, `name` (from the live manifest) and `path` (display text), in that order.
nlohmann::ordered_json open_office_info(const ActiveOffice& active);

class ServerState {
 public:
  ServerState(HostServices host_services, RuntimeSettings runtime_settings)
      : host(std::move(host_services)), settings(runtime_settings) {}

  HostServices host;
  RuntimeSettings settings;
  runtime::RwLock<std::optional<ActiveOffice>> office;
  runtime::Mutex<int> runtime_lock{0};

  // Once; a second call keeps the first value.
  void set_paths(AppPaths p) {
    std::call_once(paths_once_, [&] {
      paths_ = std::move(p);
      paths_set_.store(true, std::memory_order_release);
    });
  }
  const AppPaths* paths() const { return paths_set_.load(std::memory_order_acquire) ? &paths_ : nullptr; }

  std::optional<nlohmann::ordered_json> served_here() const {
    std::lock_guard lock(served_mutex_);
    return served_here_;
  }
  void set_served_here(std::optional<nlohmann::ordered_json> record) {
    std::lock_guard lock(served_mutex_);
    served_here_ = std::move(record);
  }

 private:
  std::once_flag paths_once_;
  std::atomic<bool> paths_set_{false};
  AppPaths paths_;
  mutable std::mutex served_mutex_;
  std::optional<nlohmann::ordered_json> served_here_;
};

}  // namespace vardel::desktop
