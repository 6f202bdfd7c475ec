// Two hosts on a private link: network namespaces joined by a veth pair, made by the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

// A neighbour floods the link with responses nobody asked for, with the longest lifetimes there
// are: the host's cache keeps none of them, whether it browses or not, and a flood of instances of
// the browsed type itself keeps no more than the cache's bound.
TEST_F(TwoNamespaces, AFloodOfResponsesLeavesTheCacheBounded) {
  struct Case {
    const char* hold;
    const char* flood;
    long least, most;  // the least shows that the flood reached the host at all
  };
  for (const Case& c : {Case{"quiet", "unrelated", 0, 0}, Case{"browse", "unrelated", 0, 0},
                        Case{"quiet", "related", 0, 0}, Case{"browse", "related", 1, 256}}) {
    SCOPED_TRACE(std::string(c.hold) + " / " + c.flood);
    const std::string out =
        run("( " + in(a_) + VARDEL_MDNS_TOOL " hold 2500 " + c.hold + " & sleep 1; " + in(b_) +
            VARDEL_MDNS_TOOL " flood 1500 " + c.flood + " 10.211.0.2 >/dev/null; wait )");
    auto lines = json_lines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_GE(lines[0]["cached"].get<long>(), c.least);
    EXPECT_LE(lines[0]["cached"].get<long>(), c.most);
  }
}

// A check against an independent implementation: avahi-daemon in namespace B, on a D-Bus of the
// test's own, resolves what our responder announces in namespace A.
using namespace std::chrono_literals;

// A process leading a process group of its own, so that ending it ends what it started too.
class Child {
 public:
  // Output and errors go to `log`.
  Child(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool started() const { return pid_ > 0; }

  // The exit status once the process ended of itself within `limit` (128 + signal when a signal
  // ended it), nothing while it runs. The process stays unreaped, so its group id stays ours.
  std::optional<int> exit_within(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exit_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    exit_ = exit_within(0ms);
    if (!exit_) {
      ::kill(-pid_, SIGTERM);
      exit_ = exit_within(3000ms);
    }
    ::kill(-pid_, SIGKILL);  // whatever of the group is left, the leader included
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (!exit_) exit_ = 128 + SIGKILL;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// avahi-browse's parseable output writes a byte as "\DDD" (decimal) and a reserved character as
// "\c".
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    auto digit = [&](std::size_t at) {
      return at < text.size() && text[at] >= '0' && text[at] <= '9';
    };
    if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[++i]);
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    auto next = line.find(sep, at);
    out.push_back(line.substr(at, next - at));
    if (next == std::string::npos) return out;
    at = next + 1;
  }
}

// The TXT field: every string in double quotes, blank separated.
std::vector<std::string> txt_strings(const std::string& field) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = field.find('"', i)) != std::string::npos) {
    std::size_t end = i + 1;
    while (end < field.size() && field[end] != '"') end += field[end] == '\\' ? 2 : 1;
    out.push_back(unescape(std::string_view(field).substr(i + 1, end - i - 1)));
    i = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct BrowseRun {
  int status = -1;  // -1: did not end in time and was ended
  std::string output;
};

// The node name the announcer runs under (in a UTS namespace of its own): a blank, a non-ASCII
// letter and a dot, each of which the instance name, the SRV host name and the TXT `host` treat
// differently.
constexpr const char* kNodeName = "Vardel Büro.lan";
constexpr const char* kInstance = "Vardel Büro-lan";
constexpr const char* kSrvHost = "Vardel-B--ro.local";

// The test's bus lets every local process own and call anything.
constexpr const char* kBusPolicy =
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// After the [server] section's allowed interface (only the veth): IPv4 only, no wide-area
// lookups, nothing published but avahi's own address, under a name of its own so that it never
// contends with the announcer's.
constexpr const char* kAvahiOptions =
    "host-name=avahi-check\n"
    "use-ipv4=yes\n"
    "use-ipv6=no\n"
    "enable-dbus=yes\n"
    "[wide-area]\n"
    "enable-wide-area=no\n"
    "[publish]\n"
    "publish-hinfo=no\n"
    "publish-workstation=no\n"
    "publish-aaaa-on-ipv4=no\n";

class AvahiAcrossNamespaces : public TwoNamespaces {
 protected:
  void SetUp() override {
    TwoNamespaces::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"avahi-daemon", "avahi-browse", "dbus-daemon", "unshare"}) {
      if (!sh(std::string("command -v ") + tool))
        GTEST_SKIP()
            << tool << " is not installed (Debian packages avahi-daemon, avahi-utils, dbus-daemon)";
    }
    char dir[] = "/tmp/vardel-avahi-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    while (!children_.empty()) children_.pop_back();  // the last started ends first
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    TwoNamespaces::TearDown();
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string bus_address() const { return "unix:path=" + path("bus"); }

  Child& start(std::vector<std::string> argv, const std::string& log) {
    children_.push_back(std::make_unique<Child>(argv, path(log)));
    return *children_.back();
  }

  // A command in namespace B, on the test's bus, under a /run of its own (ip netns exec gives
  // every command a mount namespace of its own, so the mount goes with it): avahi keeps its pid
  // file and socket at fixed places there, and the machine's system bus socket is out of reach.
  std::vector<std::string> in_b(std::vector<std::string> cmd) const {
    static constexpr const char* kScript =
        "mount -t tmpfs tmpfs /run && export DBUS_SYSTEM_BUS_ADDRESS=\"$0\" && exec \"$@\"";
    std::vector<std::string> argv = {"ip", "netns", "exec", b_, "sh", "-c", kScript, bus_address()};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return argv;
  }

  BrowseRun browse(std::vector<std::string> flags) {
    std::vector<std::string> cmd = {"avahi-browse"};
    cmd.insert(cmd.end(), flags.begin(), flags.end());
    cmd.push_back("_vardel._tcp");
    std::string log = "browse" + std::to_string(++browses_) + ".out";
    Child& c = start(in_b(cmd), log);
    BrowseRun r;
    if (auto status = c.exit_within(8000ms)) r.status = *status;
    c.stop();
    r.output = slurp(path(log));
    return r;
  }

  // The lines of one kind ('=' resolved, '+' new, '-' removed) for IPv4 and our service type.
  static std::vector<std::vector<std::string>> lines(const std::string& output, char kind) {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : split(output, '\n')) {
      auto f = split(line, ';');
      if (f.size() >= 6 && f[0] == std::string(1, kind) && f[2] == "IPv4" && f[4] == "_vardel._tcp")
        out.push_back(f);
    }
    return out;
  }

  std::string logs() const {
    return "\navahi-daemon:\n" + slurp(path("avahi.log")) + "\ndbus-daemon:\n" +
           slurp(path("dbus.log"));
  }

  std::string dir_;
  std::vector<std::unique_ptr<Child>> children_;
  int browses_ = 0;
};

TEST_F(AvahiAcrossNamespaces, AvahiResolvesTheAnnouncedServiceAndHonoursItsGoodbye) {
  {
    std::ofstream bus(path("bus.conf"));
    bus << "<busconfig>\n  <listen>" << bus_address() << "</listen>\n" << kBusPolicy;
    std::ofstream conf(path("avahi.conf"));
    conf << "[server]\nallow-interfaces=vb" << suffix_ << "\n" << kAvahiOptions;
  }
  Child& dbus = start({"ip", "netns", "exec", b_, "dbus-daemon",
                       "--config-file=" + path("bus.conf"), "--nofork", "--nopidfile"},
                      "dbus.log");
  ASSERT_TRUE(dbus.started());
  for (int i = 0; i < 250 && !std::filesystem::exists(path("bus")); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(path("bus"))) << "the private bus did not come up" << logs();

  Child& daemon = start(in_b({"avahi-daemon", "-f", path("avahi.conf"), "--no-rlimits",
                              "--no-drop-root", "--no-chroot", "--no-proc-title"}),
                        "avahi.log");
  ASSERT_TRUE(daemon.started());
  // Ready once a browse gets through to it; before it is on the bus avahi-browse fails at once.
  bool ready = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !ready && std::chrono::steady_clock::now() < until;) {
    ASSERT_FALSE(daemon.exit_within(0ms).has_value()) << "avahi-daemon ended" << logs();
    BrowseRun r = browse({"-tp"});
    ready = r.status == 0;
    if (!ready) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(ready) << "avahi-daemon did not answer on the private bus" << logs();

  Child& announcer = start({"ip", "netns", "exec", a_, "unshare", "--uts", "sh", "-c",
                            "printf %s \"$0\" > /proc/sys/kernel/hostname && exec \"$@\"",
                            kNodeName, VARDEL_MDNS_TOOL, "announce", "3883", "8080", "6000"},
                           "announcer.log");
  ASSERT_TRUE(announcer.started());

  // The announcer probes for a while first; a browse that ends before it answers finds nothing.
  std::vector<std::vector<std::string>> resolved;
  std::string last;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       resolved.empty() && std::chrono::steady_clock::now() < until;) {
    BrowseRun r = browse({"-rtp"});
    last = r.output;
    resolved = lines(r.output, '=');
  }
  ASSERT_EQ(resolved.size(), 1u) << last << logs();
  const auto& f = resolved[0];
  ASSERT_GE(f.size(), 10u) << last;
  EXPECT_EQ(f[1], "vb" + suffix_);
  EXPECT_EQ(unescape(f[3]), kInstance);
  EXPECT_EQ(f[5], "local");
  EXPECT_EQ(unescape(f[6]), kSrvHost);
  EXPECT_EQ(f[7], "10.211.0.1");
  EXPECT_EQ(f[8], "3883");
  EXPECT_EQ(txt_strings(f[9]), (std::vector<std::string>{std::string("host=") + kNodeName,
                                                         "ver=" VARDEL_VERSION_TEXT, "ws=8080"}))
      << f[9];

  // Without the goodbye avahi would keep the records for their whole TTL; with it they leave its
  // cache one second later.
  auto status = announcer.exit_within(6000ms);
  ASSERT_TRUE(status.has_value()) << "the announcer did not end";
  ASSERT_EQ(*status, 0) << slurp(path("announcer.log"));
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 4s;
       !gone && std::chrono::steady_clock::now() < until;) {
    BrowseRun r = browse({"-tp"});
    last = r.output;
    gone = r.status == 0 && lines(r.output, '+').size() == lines(r.output, '-').size();
  }
  EXPECT_TRUE(gone) << last;
}

}  // namespace
