// The exit road and a second launch, on a real host.
#include <gtest/gtest.h>

#include <future>

#include "app/run_events.hpp"
#include "runtime_fixture.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;
using test::Runtime;
using Clock = std::chrono::steady_clock;

using test::lock_is_free;

// What the exit task ended the process with, and when.
struct Ending {
  std::promise<std::pair<int, Clock::time_point>> done;
  std::atomic<int> calls{0};
  // Only the first call fulfils the promise, because a second set_value would throw
  // std::future_error. The returned function holds a pointer to this Ending, so the Ending has to
  // stay alive for as long as the exit task may call it.
  EndProcess end() {
    return [this](int status) {
      if (calls.fetch_add(1) == 0) done.set_value({status, Clock::now()});
    };
  }
};

// Changes just the two limits under test; the free ports and the remaining short timeout still
// come from short_settings.
RuntimeSettings limits(int close_ms, int budget_ms) {
  auto s = test::short_settings();
  s.close_host = std::chrono::milliseconds(close_ms);
  s.exit_budget = std::chrono::milliseconds(budget_ms);
  return s;
}

// Each case starts an office on a real host, blocks parts of its shutdown if asked, then sends the
// exit event and measures the time until the process would end. The status is 0 in every case,
// even when the event carried code 1.
TEST(RunEvents, TheExitTaskClosesTheOfficeWithinItsLimitsAndEndsWithZero) {
  struct Case {
    const char* what;
    RuntimeSettings settings;
    bool slow_close;      // the host's close waits past its limit
    bool slot_held;       // the office slot cannot be emptied either
    std::optional<int> code;
    bool held_back;
    // Bounds on the time from the exit event to the end of the process. A lower bound sits just
    // under the limit that should cut the wait short, such as 7900 for 8000 ms or 950 for a 1000
    // ms budget.
    int min_ms, max_ms;
    bool lock_freed;
  };
  // Only the restart code is expected not to be held back, yet its office is closed all the same.
  // In the last case the close gives up after 600 ms and the held slot uses up the rest of the
  // 1000 ms budget, so the office lock is still taken at the end.
  const Case cases[] = {
      {"an open office, no code", limits(8000, 10000), false, false, std::nullopt, true, 0, 2000, true},
      {"an exit code of 1", limits(8000, 10000), false, false, 1, true, 0, 2000, true},
      {"the restart code", limits(8000, 10000), false, false, kRestartCode, false, 0, 2000, true},
      {"a close slowed past its 8 s", limits(8000, 10000), true, false, std::nullopt, true, 7900, 10000, true},
      {"both steps past the budget", limits(600, 1000), true, true, std::nullopt, true, 950, 1800, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime r(c.settings);
    r.start(std::nullopt);
    ASSERT_EQ(r.status()["state"], "open");
    // Declared after the runtime and filled only on request: holding the http mutex makes the
    // host's close wait, and a read guard on the office slot keeps a writer from emptying it.
    std::optional<runtime::Mutex<std::optional<ServerTasks>>::Guard> http;
    std::optional<runtime::RwLock<std::optional<ActiveOffice>>::ReadGuard> slot;
    if (c.slow_close) http.emplace(r.run(r.state.host.http->lock()));
    if (c.slot_held) slot.emplace(r.run(r.state.office.read()));

    Ending ending;
    auto result = ending.done.get_future();
    const auto t0 = Clock::now();
    EXPECT_EQ(on_run_event(r.state, r.executor(), c.code, ending.end()), c.held_back);
    // 12 s is longer than the largest budget of 10 s, so a hung exit task fails the test here
    // instead of blocking it at get().
    ASSERT_EQ(result.wait_for(std::chrono::seconds(12)), std::future_status::ready);
    auto [status, at] = result.get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(at - t0).count();
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    // Checked while the guards are still held, so it shows the state in which the process would
    // have ended.
    EXPECT_EQ(lock_is_free(r.data), c.lock_freed);
    // Both guards must go before the Runtime is torn down, since its destructor closes the office
    // again and would wait on the same locks.
    slot.reset();
    http.reset();
  }
}

TEST(RunEvents, ASecondLaunchBringsTheWindowForwardAndAsksForTheOfficeItNames) {
  struct Forward final : AppHandle {
    void emit(std::string_view e, const json& p) override { events.emplace_back(std::string(e), p); }
    void set_main_title(std::string) override {}
    void bring_main_forward() override { ++forward; }
    // Runs the job at once, so whatever is posted has taken effect by the time on_second_instance
    // returns.
    void post_to_main(std::function<void()> j) override { j(); }
    void request_exit(int) override {}
    int forward = 0;
    std::vector<std::pair<std::string, json>> events;
  };
  vardel::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "hall");
  vardel::test::write_file(dir.path() / "file.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> requested;
  };
  // An --office= value is passed on even if nothing exists there, whereas a bare argument counts
  // only when it names an existing directory. The first argument is the program's own name, and an
  // empty list must be accepted too.
  const Case cases[] = {
      {{"vardel"}, std::nullopt},
      {{}, std::nullopt},
      {{"vardel", "--office=/not/there/yet"}, "/not/there/yet"},
      {{"vardel", "--office"}, std::nullopt},
      {{"vardel", (dir.path() / "file.txt").string()}, std::nullopt},
      {{"vardel", (dir.path() / "hall").string()}, (dir.path() / "hall").string()},
      {{"vardel", "no-such-relative-dir"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Forward app;
    on_second_instance(app, c.args);
    // The window comes forward exactly once whether or not an office was named.
    EXPECT_EQ(app.forward, 1);
    if (!c.requested) {
      EXPECT_TRUE(app.events.empty());
      continue;
    }
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "vardel://office-requested");
    EXPECT_EQ(app.events[0].second, json(*c.requested));
  }
}

}  // namespace
}  // namespace vardel::desktop
