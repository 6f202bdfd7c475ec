/*
 * Routes log records to one process-wide sink under a filter of levels per target. enabled()
 * answers whether a record is wanted; write() does not ask the filter again. Both read one shared
 * State, while the setters and ScopedCapture change it under an exclusive lock and keep the atomic
 * maximum in step.
 */
#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <shared_mutex>

#include "common/text.hpp"

namespace vardel::log {
namespace {

struct State {
  std::shared_mutex mutex;
  std::shared_ptr<Sink> sink;
  Filter filter;
  // Mirrors filter.max_level() so that disabled records cost one atomic load.
  std::atomic<int> max_level{static_cast<int>(Level::info)};
};

State& state() {
  static State* s = new State();  // never destroyed: logging may run during static teardown
  return *s;
}

// Ignores ASCII case and returns -1 for an unknown word. The numbers must agree with the Level
// enum, since filters compare the two directly.
int parse_level(std::string_view w) {
  std::string s;
  for (char c : w) s.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (s == "off") return 0;
  if (s == "error") return 1;
  if (s == "warn" || s == "warning") return 2;
  if (s == "info") return 3;
  if (s == "debug") return 4;
  if (s == "trace") return 5;
  return -1;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

// An unknown level after "=" drops that directive, and a later bare level replaces an earlier one.
// "warn,net=debug,net::tcp=off" gives default 2, then net::tcp at 0 ahead of net at 4, and a
// maximum of 4. The sort is stable, so of two directives for one target the first written wins.
Filter Filter::parse(std::string_view directives) {
  Filter f;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string part(trim_spaces_and_tabs(directives.substr(0, comma)));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      int lvl = parse_level(part);
      if (lvl >= 0) {
        f.default_ = lvl;
      } else {
        // A bare target means "everything from it".
        f.directives_.push_back({part, static_cast<int>(Level::trace)});
      }
      continue;
    }
    int lvl = parse_level(trim_spaces_and_tabs(std::string_view(part).substr(eq + 1)));
    if (lvl < 0) continue;
    f.directives_.push_back(
        {std::string(trim_spaces_and_tabs(std::string_view(part).substr(0, eq))), lvl});
  }
  // Longest target first, so the most specific directive is found first.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.max_ = f.default_;
  for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int lvl = static_cast<int>(level);
  for (const auto& d : directives_) {
    // Matches whole path segments: "net" covers "net" and "net::tcp" but not "network". The first
    // match decides, even when it refuses the record.
    if (target.size() >= d.target.size() && target.substr(0, d.target.size()) == d.target &&
        (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::")) {
      return lvl <= d.level;
    }
  }
  return lvl <= default_;
}

void set_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.sink = std::move(sink);
}

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.max_level.store(filter.max_level(), std::memory_order_relaxed);
  s.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  // Rejects without taking the lock; a thread may briefly see the old maximum around a filter
  // change.
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mutex);
  return s.sink != nullptr && s.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::shared_ptr<Sink> sink;
  {
    std::shared_lock lock(s.mutex);
    // The copy keeps the sink alive if it is replaced meanwhile, and calling it outside the lock
    // lets a sink log or change settings without deadlock. A sink may therefore be called from
    // several threads at once.
    sink = s.sink;
  }
  if (!sink) return;
  sink->write(Record{level, target, message, std::chrono::system_clock::now()});
}

void CapturingSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  lines_.push_back(Line{record.level, std::string(record.target), std::string(record.message)});
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep logging.
std::vector<CapturingSink::Line> CapturingSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CapturingSink::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) {
    return l.level == level && l.target == target && l.message == message;
  });
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// Swaps sink and filter in one exclusive section, so no thread sees the new sink with the old
// filter. Records from other threads are captured too.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  previous_sink_ = s.sink;
  previous_filter_ = s.filter;
  s.sink = sink_;
  s.filter = Filter::parse("trace");
  s.max_level.store(s.filter.max_level(), std::memory_order_relaxed);
}

// Puts back what the constructor saved, dropping any sink or filter set in between; nested
// captures must therefore end in reverse order.
ScopedCapture::~ScopedCapture() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.sink = previous_sink_;
  s.filter = previous_filter_;
  s.max_level.store(s.filter.max_level(), std::memory_order_relaxed);
}

}  // namespace vardel::log
