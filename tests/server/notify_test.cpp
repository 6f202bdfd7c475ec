/*
 * Sends service manager messages to real datagram sockets and checks what arrives, what is
 * reported and what is logged. Each test opens a notifier from an address string, which may be
 * missing, a path or an abstract name starting with "@", and then sends through it. Where delivery
 * is expected, a listener has to be bound first, since a datagram to an address nobody has bound
 * fails. Failures come back as errors and also leave a debug line in the captured log.
 */
#include "server/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/log.hpp"
#include "listener.hpp"

namespace vardel::server {
namespace {

namespace fs = std::filesystem;

using vardel::testing::Listener;

// The process id keeps parallel test runs apart, and the clock count keeps calls within one run
// apart.
std::string unique_name(const std::string& stem) {
  return stem + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(SdNotify, ADisabledNotifierSendsAndLogsNothing) {
  log::ScopedCapture capture;
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    SdNotifier n = open_sd_notifier_for(v);
    EXPECT_FALSE(n.enabled());
    auto r = sd_notify(n, "READY=1");
    ASSERT_TRUE(r);
    // Having nowhere to send is a success with zero bytes, so callers need no special case for it.
    EXPECT_EQ(*r, 0u);
  }
  EXPECT_TRUE(capture.sink().lines().empty());
}

TEST(SdNotify, ReachesASocketAtAPath) {
  const fs::path path = fs::temp_directory_path() / unique_name("vardel-notify-");
  Listener l(path.string());
  ASSERT_TRUE(l.bound());
  SdNotifier n = open_sd_notifier_for(path.c_str());
  ASSERT_TRUE(n.enabled());
  const std::string msg = "READY=1\nSTATUS=Serving Office on port 3883";
  auto r = sd_notify(n, msg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(l.receive(), msg);
  ASSERT_TRUE(sd_notify(n, "STOPPING=1"));
  EXPECT_EQ(l.receive(), "STOPPING=1");
  // Closing a socket does not remove its path from the filesystem.
  fs::remove(path);
}

TEST(SdNotify, ReachesAnAbstractSocketOfTheLongestName) {
  // 108 bytes with the "@": the whole path field.
  std::string name = "@" + unique_name("vardel-abstract-");
  // An abstract name is delimited by the address length and needs no NUL, so all 108 bytes may be
  // used. A path of that length is refused in the next test.
  name.resize(108, 'x');
  Listener l(name);
  ASSERT_TRUE(l.bound());
  SdNotifier n = open_sd_notifier_for(name.c_str());
  ASSERT_TRUE(sd_notify(n, "EXTEND_TIMEOUT_USEC=60000000"));
  EXPECT_EQ(l.receive(), "EXTEND_TIMEOUT_USEC=60000000");
}

TEST(SdNotify, RefusedAndUndeliveredMessagesGiveOneDebugLine) {
  log::ScopedCapture capture;
  std::string too_long = "@" + std::string(108, 'y');  // 109 bytes
  SdNotifier a = open_sd_notifier_for(too_long.c_str());
  EXPECT_FALSE(sd_notify(a, "STOPPING=1"));

  std::string long_path = "/" + std::string(107, 'p');  // 108 bytes: no room for the NUL
  SdNotifier b = open_sd_notifier_for(long_path.c_str());
  EXPECT_FALSE(sd_notify(b, "STOPPING=1"));

  const fs::path missing = fs::temp_directory_path() / unique_name("vardel-missing-");
  SdNotifier c = open_sd_notifier_for(missing.c_str());
  auto r = sd_notify(c, "READY=1\nSTATUS=Serving \"x\"");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());

  auto lines = capture.sink().lines();
  // One line for each of the three failed sends, in order, so the last belongs to the missing
  // path.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, log::Level::debug);
    EXPECT_EQ(l.target, "vardel_host::server::notify");
  }
  // The message is quoted with its newline and quotes escaped, which keeps the log entry on one
  // line.
  EXPECT_EQ(lines[2].message,
            "sd_notify \"READY=1\\nSTATUS=Serving \\\"x\\\"\" not delivered: " + r.error().text());
  // The notifier stays usable after a failure.
  EXPECT_TRUE(c.enabled());
}

TEST(SdNotify, MovingANotifierKeepsOneOwnerOfTheSocket) {
  SdNotifier a = open_sd_notifier_for("/nonexistent");
  int fd = a.socket();
  SdNotifier b = std::move(a);
  EXPECT_FALSE(a.enabled());  // NOLINT(bugprone-use-after-move)
  // The descriptor itself changes hands and is not duplicated: b holds the same number and a
  // reports itself disabled.
  EXPECT_EQ(b.socket(), fd);
}

}  // namespace
}  // namespace vardel::server
