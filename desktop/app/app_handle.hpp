// What the desktop program asks of its window shell. The shell implements it over GTK; the
// headless tests record the calls instead.
//
// Thread safety: every member may be called from any thread; an implementation carries the
// request over to the main thread itself. Nothing here waits for the request to be carried out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vardel::desktop {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event with its JSON payload to every window's page; a page that is not listening
  // misses it. A failure to deliver is dropped.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Retitles the window "main".
  virtual void set_main_title(std::string title) = 0;
  // Restores, shows and focuses the window "main" (focus only when it is already visible).
  virtual void bring_main_forward() = 0;
  // Runs `job` on the main thread, after the current event.
  virtual void post_to_main(std::function<void()> job) = 0;
  // Asks the shell to end: the same road as closing the last window, so the exit hold applies.
  virtual void request_exit(int code) = 0;
};

}  // namespace vardel::desktop
