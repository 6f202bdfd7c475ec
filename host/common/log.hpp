// The logging facade: one facility for the whole program.
//
// Every record has a level and a target, the module path of its source as the logs show it
// ("vardel_host::office", "vardel_host::websocket", "app_lib::office_runtime"). Records pass a
// filter (by default `info` and more severe) and go to one installed sink; with no sink they
// are dropped. Sinks format lines: the server and the desktop install their own.
//
// Thread safety: every function here may be called from any thread at any time. A sink's
// `write` is called concurrently from many threads and must synchronise itself.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vardel::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// A filter in the usual directive form: a comma-separated list of `level` or `target=level`
// (`off` allowed). The most specific matching target prefix wins; a bare level sets the default.
// Unknown words are ignored, so a mistyped variable never silences errors.
class Filter {
 public:
  Filter() = default;  // info
  static Filter parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive allows (a quick pre-check).
  int max_level() const { return max_; }

 private:
  struct Directive {
    std::string target;
    int level;  // 0 = off
  };
  int default_ = static_cast<int>(Level::info);
  int max_ = static_cast<int>(Level::info);
  std::vector<Directive> directives_;
};

// Installs the sink (none drops everything) and the filter. Safe at any time.
void set_sink(std::shared_ptr<Sink> sink);
void set_filter(Filter filter);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::trace, target, f, std::forward<Args>(args)...);
}

// A sink that keeps every record, for tests.
class CapturingSink final : public Sink {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  void write(const Record& record) override;
  std::vector<Line> lines() const;
  // True when some record at `level` has exactly this target and message.
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a CapturingSink with a trace-level filter for the lifetime of the guard, then
// restores the previous sink and filter.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_sink_;
  Filter previous_filter_;
};

}  // namespace vardel::log
