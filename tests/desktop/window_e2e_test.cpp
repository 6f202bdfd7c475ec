// The real program's window under Xvfb, openbox and a session bus, with a temporary home: a
// second launch hands over to the first and ends, and closing the window ends the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "process.hpp"

namespace vardel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Process;
using Env = std::map<std::string, std::optional<std::string>>;

struct Home {
  fs::path root = fs::temp_directory_path() / ("vardel-window-e2e-" + std::to_string(::getpid()));
  Home() { fs::create_directories(root / "home"); }
  ~Home() { fs::remove_all(root); }
  Env env() const {
    return {{"HOME", (root / "home").string()},       {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()}, {"XDG_CACHE_HOME", (root / "cache").string()},
            {"NO_AT_BRIDGE", "1"}};
  }
};

TEST(WindowE2e, ASecondLaunchHandsOverAndClosingTheWindowEndsWithZero) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  Home home;
  Process wm({"/usr/bin/openbox", "--sm-disable"}, home.env());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Process primary({VARDEL_BINARY}, home.env());
  ASSERT_TRUE(primary.wait_for_stdout("is running", std::chrono::seconds(20))) << primary.err();

  const auto started = std::chrono::steady_clock::now();
  Process second({VARDEL_BINARY, "--office=/srv/other office"}, home.env());
  auto status = second.wait(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << second.err();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(primary.wait_for_stdout("A second launch handed over 1 argument(s)", std::chrono::seconds(5)));

  // The window manager's close (what the title bar's close would do on a framed window).
  Process find({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Vardel$"}, home.env());
  ASSERT_EQ(find.wait(std::chrono::seconds(10)), 0);
  std::string id = find.out().substr(0, find.out().find('\n'));
  Process activate({"/usr/bin/xdotool", "windowactivate", id}, home.env());
  activate.wait(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Process close({"/usr/bin/xdotool", "key", "alt+F4"}, home.env());
  EXPECT_EQ(close.wait(std::chrono::seconds(10)), 0) << id << ": " << close.err();
  auto ended = primary.wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << "the window closed but the process stayed";
  EXPECT_EQ(*ended, 0);
  EXPECT_TRUE(fs::exists(home.root / "config" / "org.vardel.desktop" / ".window-state.json"));
  EXPECT_TRUE(fs::exists(home.root / "data" / "org.vardel.desktop" / "logs" / "Vardel.log"));
  wm.signal(SIGTERM);
  wm.wait(std::chrono::seconds(5));
}

}  // namespace
}  // namespace vardel::desktop
