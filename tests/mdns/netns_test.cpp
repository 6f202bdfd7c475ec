// Two hosts on a private link: network namespaces joined by a veth pair, made by the test.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
// Starts a command in the background, its output discarded.
bool spawn(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1 &").c_str()) == 0; }

std::vector<vardel::Json> json_lines(const std::string& out) {
  std::vector<vardel::Json> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    auto nl = out.find('\n', at);
    if (auto j = vardel::parse_strict(out.substr(at, nl - at))) lines.push_back(*j);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

class TwoNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !sh("command -v ip")) GTEST_SKIP() << "needs root and iproute2 to make namespaces";
    suffix_ = std::to_string(::getpid());
    a_ = "vmdA" + suffix_;
    b_ = "vmdB" + suffix_;
    bool ok = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
              sh("ip link add va" + suffix_ + " netns " + a_ + " type veth peer name vb" + suffix_ +
                 " netns " + b_) &&
              sh(in(a_) + "ip addr add 10.211.0.1/24 dev va" + suffix_) &&
              sh(in(b_) + "ip addr add 10.211.0.2/24 dev vb" + suffix_) &&
              sh(in(a_) + "ip link set va" + suffix_ + " up") && sh(in(b_) + "ip link set vb" + suffix_ + " up") &&
              sh(in(a_) + "ip link set lo up") && sh(in(b_) + "ip link set lo up");
    if (!ok) GTEST_SKIP() << "cannot make network namespaces here";
  }
  void TearDown() override {
    if (!a_.empty()) {
      sh("ip netns del " + a_);
      sh("ip netns del " + b_);
    }
  }
  static std::string in(const std::string& ns) { return "ip netns exec " + ns + " "; }
  std::vector<vardel::Json> browse_from_b() {
    return json_lines(run(in(b_) + VARDEL_MDNS_TOOL " browse"));
  }
  std::string suffix_, a_, b_;
};

TEST_F(TwoNamespaces, AHostIsFoundWithItsPortsAndGoneAfterItStops) {
  // The announcer runs in the background for six seconds; the browse starts once it probed.
  ASSERT_TRUE(spawn(in(a_) + VARDEL_MDNS_TOOL " announce 3883 8080 6000"));
  ::usleep(1500 * 1000);
  auto hosts = browse_from_b();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["ips"], vardel::Json::parse(R"(["10.211.0.1"])"));
  EXPECT_EQ(hosts[0]["port"], 3883);
  EXPECT_EQ(hosts[0]["wsPort"], 8080);
  EXPECT_EQ(hosts[0]["version"], "1.7.1");
  ::usleep(5000 * 1000);  // the announcer has said goodbye by now
  EXPECT_TRUE(browse_from_b().empty());
}

TEST_F(TwoNamespaces, TwoHostsOnOneMachineAreBothFound) {
  ASSERT_TRUE(spawn(in(a_) + VARDEL_MDNS_TOOL " announce 3883 8080 7000"));
  ::usleep(300 * 1000);
  ASSERT_TRUE(spawn(in(a_) + VARDEL_MDNS_TOOL " announce 3884 8081 7000"));
  ::usleep(3000 * 1000);
  auto hosts = browse_from_b();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_NE(hosts[0]["fullName"], hosts[1]["fullName"]);
  EXPECT_NE(hosts[0]["port"], hosts[1]["port"]);
  ::usleep(4500 * 1000);
}

TEST_F(TwoNamespaces, AHostNeverListsItself) {
  ASSERT_TRUE(spawn(in(b_) + VARDEL_MDNS_TOOL " announce 3990 8090 6000"));
  ::usleep(1500 * 1000);
  // This process announces and then browses with the same slot: only the other host shows.
  auto hosts = json_lines(run(in(a_) + VARDEL_MDNS_TOOL " announce-and-browse 3883 8080"));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["port"], 3990);
  ::usleep(2000 * 1000);
}

}  // namespace
