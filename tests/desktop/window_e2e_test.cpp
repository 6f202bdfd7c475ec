// The real program's window under Xvfb, openbox and a session bus, with a temporary home: a
// second launch hands over to the first and ends, and closing the window ends the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "office/office.hpp"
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

// Runs an xdotool command to its end; its standard output.
std::string xdotool(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> all{"/usr/bin/xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  Process p(all, env);
  auto status = p.wait(std::chrono::seconds(15));
  EXPECT_EQ(status, 0) << args[0] << ": " << p.err();
  return p.out();
}

// Saves the screen when VARDEL_SCREENSHOT_DIR names a directory (for a person to look at).
void screenshot(const std::string& name, const Env& env) {
  const char* dir = std::getenv("VARDEL_SCREENSHOT_DIR");
  if (!dir || !*dir) return;
  Process shot({VARDEL_SCREENSHOT, (fs::path(dir) / name).string()}, env);
  shot.wait(std::chrono::seconds(10));
}

TEST(WindowE2e, AnOfficeAskedForByASecondLaunchOpensOnceAcceptedAndTheStripsCloseFreesIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  Home home;
  const fs::path hall = home.root / "Riverside Hall";
  fs::create_directories(hall);
  ASSERT_TRUE(write_office_manifest(hall, new_office_manifest("Riverside Hall")));
  Process wm({"/usr/bin/openbox", "--sm-disable"}, home.env());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Process primary({VARDEL_BINARY}, home.env());
  ASSERT_TRUE(primary.wait_for_stdout("HTTP GET /api/folders", std::chrono::seconds(30))) << primary.err();
  // The host's session, on the port the log names, is the new office's.
  const auto opened_at = primary.out().find("(http ");
  ASSERT_NE(opened_at, std::string::npos) << primary.out();
  const std::string port = std::to_string(std::stoi(primary.out().substr(opened_at + 6)));
  Process session({"/usr/bin/curl", "-s", "--noproxy", "*", "http://127.0.0.1:" + port + "/api/session"}, home.env());
  ASSERT_EQ(session.wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(session.out().find("\"officeName\":\"Office\""), std::string::npos) << session.out();
  std::string id = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Vardel$"}, home.env());
  id = id.substr(0, id.find('\n'));
  // Software rendering under a busy Xvfb paints the cabinet seconds after the page has asked the
  // host for it.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  screenshot("1-first-start.png", home.env());

  // A later launch names the office; the page asks, and "Open it" is clicked: the dialog sits in
  // the middle of the window, its last button 147 px right of and 77 px below the centre (for
  // this path's two lines of text). A page still busy painting may miss the click, so the launch
  // and the click are repeated until the office opens.
  const std::string geometry = xdotool({"getwindowgeometry", "--shell", id}, home.env());
  auto value = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return std::stoi(geometry.substr(at + key.size() + 1));
  };
  const int left = value("X"), top = value("Y"), width = value("WIDTH"), height = value("HEIGHT");
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    Process second({VARDEL_BINARY, "--office=" + hall.string()}, home.env());
    ASSERT_EQ(second.wait(std::chrono::seconds(30)), 0) << second.err() << primary.out();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (attempt == 0) screenshot("2-open-a-different-office.png", home.env());
    xdotool({"mousemove", "--sync", std::to_string(left + width / 2 + 147), std::to_string(top + height / 2 + 77)},
            home.env());
    xdotool({"click", "1"}, home.env());
    opened = primary.wait_for_stdout("open at " + hall.string(), std::chrono::seconds(15));
  }
  ASSERT_TRUE(opened) << primary.out();
  Process titled({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Vardel: Riverside Hall$"},
                 home.env());
  ASSERT_EQ(titled.wait(std::chrono::seconds(10)), 0) << "the window was not retitled";
  EXPECT_EQ(titled.out().substr(0, titled.out().find('\n')), id);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  screenshot("3-riverside-hall.png", home.env());

  // The close button at the right end of the window's own strip (44 x 32 pixels).
  const int x = left + width - 22, y = top + 16;
  const auto clicked = std::chrono::steady_clock::now();
  xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}, home.env());
  xdotool({"click", "1"}, home.env());
  auto ended = primary.wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << "the process outlived its 10 s";
  EXPECT_EQ(*ended, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(10));

  // The office is free for a server at once.
  const std::string web = (fs::path(VARDEL_BINARY).parent_path() / "vardel-web").string();
  Process server({VARDEL_BINARY, "serve", "--office", hall.string(), "--web-root", web, "--http-port", "0", "--ws-port",
                  "0", "--no-mdns"},
                 home.env());
  EXPECT_TRUE(server.wait_for_stderr("Serving Riverside Hall on port", std::chrono::seconds(10))) << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(std::chrono::seconds(10)), 0);
  wm.signal(SIGTERM);
  wm.wait(std::chrono::seconds(5));
}

TEST(WindowE2e, AnOfficeAServerServesHereIsPointedToAndNothingOpens) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  Home home;
  const fs::path data = home.root / "data" / "org.vardel.desktop";
  const std::string web = (fs::path(VARDEL_BINARY).parent_path() / "vardel-web").string();
  Process server({VARDEL_BINARY, "serve", "--office", data.string(), "--create", "--web-root", web, "--http-port", "0",
                  "--ws-port", "0", "--no-mdns"},
                 home.env());
  ASSERT_TRUE(server.wait_for_stderr("Serving ", std::chrono::seconds(15))) << server.err();
  Process wm({"/usr/bin/openbox", "--sm-disable"}, home.env());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Process window({VARDEL_BINARY}, home.env());
  ASSERT_TRUE(window.wait_for_stdout("is open in another Vardel on this machine", std::chrono::seconds(20)))
      << window.out();
  EXPECT_TRUE(window.wait_for_stdout("No office opened: ", std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::seconds(8));
  screenshot("4-served-here.png", home.env());
  // The window's own strip stays above the page's notice: its close button (the right end, 44 x
  // 32 pixels) ends the frameless window with 0.
  std::string id = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Vardel"}, home.env());
  id = id.substr(0, id.find('\n'));
  const std::string geometry = xdotool({"getwindowgeometry", "--shell", id}, home.env());
  auto value = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return std::stoi(geometry.substr(at + key.size() + 1));
  };
  xdotool({"mousemove", "--sync", std::to_string(value("X") + value("WIDTH") - 22), std::to_string(value("Y") + 16)},
          home.env());
  xdotool({"click", "1"}, home.env());
  auto ended = window.wait(std::chrono::seconds(12));
  ASSERT_TRUE(ended) << "the strip's close button left the window open";
  EXPECT_EQ(*ended, 0);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(std::chrono::seconds(10)), 0);
  wm.signal(SIGTERM);
  wm.wait(std::chrono::seconds(5));
}

}  // namespace
}  // namespace vardel::desktop
