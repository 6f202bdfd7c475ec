// The `serve` command: logging set-up, the runtime, and the serve loop that serves one office
// until a stop signal (or a replaced program file) ends it.
//
// Log target of the loop: "vardel_host::server::serve".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/server.hpp"

namespace vardel::server {

inline constexpr std::string_view kServeTarget = "vardel_host::server::serve";
// Shortens every period of the serve loop to this many milliseconds, for tests.
inline constexpr std::string_view kTestTickVariable = "VARDEL_SERVER_TEST_TICK_MS";

struct ServeTimings {
  std::chrono::nanoseconds lock_poll = std::chrono::seconds(2);
  std::chrono::nanoseconds extend_every = std::chrono::seconds(30);
  std::chrono::nanoseconds watch_every = std::chrono::seconds(60);
  bool operator==(const ServeTimings&) const = default;
};

// The defaults, or every period at the tick the variable's value names (see parse_tick_ms).
ServeTimings read_serve_timings(const char* tick_value);

// Sets up the process's logger from VARDEL_LOG, JOURNAL_STREAM and --log-file, starts the
// runtime and runs the serve loop on it to its end. Returns the restart flag (true: the program
// file was replaced) or the failure. Call once per process, on the main thread.
ServerResult<bool> serve_main(ServeArgs args);

}  // namespace vardel::server
