// What the shell's parts share inside the process. Everything here is touched on the main
// thread only; the AppHandle carries requests from other threads over with `on_main`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "app/window_state.hpp"
#include "shell.hpp"

namespace vardel::desktop::shell {

struct Shell;

class GtkAppHandle final : public AppHandle {
 public:
  explicit GtkAppHandle(Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void set_main_title(std::string title) override;
  void bring_main_forward() override;
  void post_to_main(std::function<void()> job) override;
  void request_exit(int code) override;

 private:
  Shell& shell_;
};

struct Shell {
  ShellOptions options;
  ShellCallbacks callbacks;
  AssetSet assets;
  GtkAppHandle handle;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GdkPixbuf* icon = nullptr;
  std::string token;       // known only to this process and the bridge's closure
  std::string bridge_source;
  bool set_up = false;
  bool exiting = false;
  bool fullscreen = false;
  bool maximized = false;
  bool loaded_once = false;
  WindowPlace place;       // the last normal (not maximised) size and place
  // Replies waiting for the window manager to apply a maximise toggle.
  std::vector<std::function<void()>> after_state_change;

  Shell(ShellOptions o, ShellCallbacks c)
      : options(std::move(o)), callbacks(std::move(c)), assets(*options.assets), handle(*this) {}
};

// Runs `job` on the main thread after the current event.
void on_main(std::function<void()> job);

// main_window.cpp: the context (policy, assets, icon) and the window. False with the reason on
// standard error when the context cannot be made.
bool make_context(Shell& shell);
void create_main_window(Shell& shell);
void save_window_place_now(Shell& shell);

// bridge.cpp: the page's messages and the events sent to it.
void attach_bridge(Shell& shell, WebKitUserContentManager* manager);
void send_event(Shell& shell, std::string_view event, const nlohmann::ordered_json& payload);

// shell.cpp: the exit road.
void request_exit(Shell& shell, std::optional<int> code);

}  // namespace vardel::desktop::shell
