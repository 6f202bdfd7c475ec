// Host discovery from the desktop across a private link: two network namespaces joined by a veth
// pair, a `vardel serve` in one, the desktop's `discover_hosts` in the other.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

using vardel::Json;
using vardel::testing::Process;
using namespace std::chrono_literals;

// Builds two network namespaces on one machine, runs the program as a server in the first and a
// discovery tool in the second, and checks the JSON line the tool prints. `SetUp` makes the link
// and `TearDown` removes it. A test that expects a host calls `serve_in_a` and keeps the process
// alive while `discover_in_b` runs once per mode. Without root or the `ip` command the tests skip
// instead of failing.
constexpr const char* kIp = "/usr/sbin/ip";

// Only the exit status counts: output of both streams is dropped, and a command the shell cannot
// find gives false like one that fails.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class DiscoverAcrossALink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the names are set, so that after this skip `a_` is still empty and `TearDown`
    // deletes nothing.
    if (::geteuid() != 0 || ::access(kIp, X_OK) != 0) GTEST_SKIP() << "needs root and iproute2 to make namespaces";
    // The process id keeps parallel runs apart and the interface names short: 4194304 gives
    // `da4194304`, 9 characters of the 15 Linux allows.
    suffix_ = std::to_string(::getpid());
    a_ = "vdsA" + suffix_;
    b_ = "vdsB" + suffix_;
    const std::string in_a = std::string(kIp) + " netns exec " + a_ + " " + kIp + " ";
    const std::string in_b = std::string(kIp) + " netns exec " + b_ + " " + kIp + " ";
    // The order matters: the link's ends are created inside the namespaces, so both must exist
    // first. The chain stops at the first failure.
    bool ok = sh(std::string(kIp) + " netns add " + a_) && sh(std::string(kIp) + " netns add " + b_) &&
              sh(std::string(kIp) + " link add da" + suffix_ + " netns " + a_ + " type veth peer name db" + suffix_ +
                 " netns " + b_) &&
              sh(in_a + "addr add 10.212.0.1/24 dev da" + suffix_) && sh(in_b + "addr add 10.212.0.2/24 dev db" + suffix_) &&
              sh(in_a + "link set da" + suffix_ + " up") && sh(in_b + "link set db" + suffix_ + " up") &&
              sh(in_a + "link set lo up") && sh(in_b + "link set lo up");
    // gtest still calls `TearDown` after a skip, so a half-built setup is removed too.
    if (!ok) GTEST_SKIP() << "cannot make network namespaces here";
  }
  void TearDown() override {
    if (!a_.empty()) {
      sh(std::string(kIp) + " netns del " + a_);
      sh(std::string(kIp) + " netns del " + b_);
    }
  }

  // A server in namespace A on fixed ports (the namespace has them to itself), once it is ready.
  std::unique_ptr<Process> serve_in_a() {
    auto p = std::make_unique<Process>(std::vector<std::string>{
        kIp, "netns", "exec", a_, VARDEL_BINARY, "serve", "--office", (dir_.path() / "office").string(), "--create",
        "--web-root", VARDEL_FIXTURE_WEB, "--print-ready", "--http-port", "3901", "--ws-port", "8091"});
    if (!p->wait_for_stdout("\n")) return nullptr;
    return p;
  }

  // The tool's one line from namespace B.
  Json discover_in_b(const char* mode) {
    Process p({kIp, "netns", "exec", b_, VARDEL_DISCOVER_TOOL, mode});
    auto status = p.wait(30s);
    EXPECT_EQ(status, 0) << p.err();
    // Without a newline `find` gives `npos`, and the whole output is parsed.
    auto line = vardel::parse_strict(p.out().substr(0, p.out().find('\n')));
    EXPECT_TRUE(line) << p.out() << p.err();
    return line ? *line : Json();
  }

  std::string suffix_, a_, b_;
  vardel::testing::TempDir dir_;
};

TEST_F(DiscoverAcrossALink, TheOtherHostIsListedWithItsPortsAndVersionAndNeverThisOne) {
  auto server = serve_in_a();
  ASSERT_TRUE(server) << "the server did not get ready";
  std::this_thread::sleep_for(1500ms);  // its announcement has probed by now
  for (const char* mode : {"browse", "host-and-browse"}) {
    SCOPED_TRACE(mode);
    Json line = discover_in_b(mode);
    ASSERT_TRUE(line.contains("answer")) << line.dump();
    const Json& hosts = line["answer"];
    // In `host-and-browse` the tool announces a host of its own, so a size of one also shows that
    // it left itself out.
    ASSERT_EQ(hosts.size(), 1u) << hosts.dump();
    const Json& h = hosts[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : h.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "fullName", "ips", "port", "wsPort", "version"}));
    EXPECT_EQ(h["ips"], Json::parse(R"(["10.212.0.1"])"));
    EXPECT_EQ(h["port"], 3901);
    EXPECT_EQ(h["wsPort"], 8091);
    EXPECT_EQ(h["version"], VARDEL_VERSION_TEXT);
    EXPECT_NE(h["fullName"].get<std::string>().find("._vardel._tcp.local."), std::string::npos);
    if (line.contains("ownPort")) {
      EXPECT_NE(h["port"], line["ownPort"]);
    }
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(15s), 0);
}

TEST_F(DiscoverAcrossALink, WithNothingElseAnnouncedTheListIsEmptyAfterTheBrowse) {
  for (const char* mode : {"host-and-browse", "browse"}) {
    SCOPED_TRACE(mode);
    Json line = discover_in_b(mode);
    ASSERT_TRUE(line.contains("answer")) << line.dump();
    EXPECT_EQ(line["answer"], Json::array());
    // The lower bound shows that an empty answer comes after a real wait, not at once; the upper
    // one that the wait ends.
    EXPECT_GE(line["ms"].get<long>(), 2800);
    EXPECT_LE(line["ms"].get<long>(), 5000);
  }
}

}  // namespace
