// The window shell on GTK 3 and WebKitGTK 4.1: one application with one window "main" that
// shows the packed front end through the `vardel://localhost/` scheme, the page's bridge to the
// commands, the native dialogs and the opener, the window's saved place, the single-instance
// hand-off and the exit hold.
//
// Threads: `run_shell` runs the GTK main loop on the calling (main) thread and returns the
// process's exit status. The callbacks are called on the main thread. The AppHandle it gives out
// may be used from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "assets/asset_set.hpp"

namespace vardel::desktop {

// The native open and save dialogs; the page's options come as it sent them. `done` gets a path
// text, an array of them (multiple selection), or null when the person cancelled.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  virtual void open(void* parent_window, const nlohmann::ordered_json& options, std::function<void(nlohmann::ordered_json)> done) = 0;
  virtual void save(void* parent_window, const nlohmann::ordered_json& options, std::function<void(nlohmann::ordered_json)> done) = 0;
};

// Hands an address that passed `is_openable_url` to the desktop's browser.
class OpenerProvider {
 public:
  virtual ~OpenerProvider() = default;
  virtual bool open(const std::string& url) = 0;
};

std::unique_ptr<DialogProvider> native_dialogs();
std::unique_ptr<OpenerProvider> desktop_opener();

struct ShellCallbacks {
  // Once, when the window exists and before the page asks anything.
  std::function<void(AppHandle&)> setup;
  // A later launch of the program in this desktop session: its raw arguments and working directory.
  std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)> second_instance;
  // The exit request (the window closed, or `request_exit`), held back: `finish` (any thread,
  // once) lets the process end with status 0. The shell ends it anyway after the backstop.
  std::function<void(AppHandle&, std::optional<int> code, std::function<void()> finish)> exit_requested;
};

struct ShellOptions {
  std::string application_id;
  std::string version;
  const PackedTable* assets = nullptr;
  const Dispatcher* dispatcher = nullptr;
  std::unique_ptr<DialogProvider> dialogs;
  std::unique_ptr<OpenerProvider> opener;
  bool developer_extras = false;
  std::chrono::milliseconds exit_backstop{10'500};
  std::filesystem::path window_state_file;   // `.window-state.json`
  std::filesystem::path webview_data_dir;    // the web view's own storage, never inside an office
  std::filesystem::path webview_cache_dir;
  // Tests: called once the first page has finished loading (main thread).
  std::function<void(void* web_view, void* window)> loaded;
};

// Runs the application; returns the exit status: 0 after the exit road, 1 without a display,
// 101 when the window's context (policy, assets, icon) cannot be made, or the status a running
// primary answered a second launch with.
int run_shell(int argc, char** argv, ShellOptions options, ShellCallbacks callbacks);

}  // namespace vardel::desktop
