/*
 * Checks what the host tells about its session: the network name, the host name, the local
 * addresses and the JSON that carries them. The parsers get literal command output, while
 * ProbeTest runs real shell scripts in place of the two network commands. The cache test passes in
 * a clock that reads a variable, so a minute goes by without waiting.
 */
#include "http/session.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vardel {
namespace {

using namespace std::chrono_literals;

TEST(Session, ProbeOutputs) {
  EXPECT_EQ(ssid_from_iwgetid("HomeNet\n"), "HomeNet");
  EXPECT_EQ(ssid_from_iwgetid("  \t\n"), std::nullopt);
  // C2 A0 and E3 80 80 are Unicode spaces, trimmed at both ends while the inner space stays. The
  // literal is split because "Ca" would otherwise be read as more hex digits of \xA0.
  EXPECT_EQ(ssid_from_iwgetid("\xC2\xA0"
                              "Caf\xC3\xA9 net\xE3\x80\x80\n"),
            "Café net");
  // FF cannot occur in UTF-8, so it becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(ssid_from_iwgetid("bad\xFFname"), "bad\xEF\xBF\xBDname");
  // The "yes" line without a name is passed over and the first named one wins over "Later". Only
  // the line ending goes: the backslash and the trailing space stay.
  EXPECT_EQ(ssid_from_nmcli("no:Other\nyes:\nyes:Office\\:2 \r\nyes:Later\n"), "Office\\:2 ");
  EXPECT_EQ(ssid_from_nmcli("no:A\nno:B\n"), std::nullopt);
  EXPECT_EQ(ssid_from_nmcli(""), std::nullopt);
  EXPECT_EQ(network_from_name(std::nullopt), (NetworkInfo{"lan", std::nullopt}));
  // A hidden name still proves there is Wi-Fi, unlike no name at all, which means "lan".
  EXPECT_EQ(network_from_name("<redacted>"), (NetworkInfo{"wifi", std::nullopt}));
  EXPECT_EQ(network_from_name("Net"), (NetworkInfo{"wifi", "Net"}));
  EXPECT_EQ(network_json({"lan", std::nullopt}), R"({"kind":"lan","ssid":null})");
}

TEST(Session, HostNameFromHeader) {
  EXPECT_EQ(session_host_name(std::nullopt), "localhost");
  EXPECT_EQ(session_host_name("192.168.1.5:3883"), "192.168.1.5");
  EXPECT_EQ(session_host_name("box.local"), "box.local");
  // An empty header stays empty; only a missing one, or one with non-ASCII bytes as below, becomes
  // "localhost".
  EXPECT_EQ(session_host_name(""), "");
  EXPECT_EQ(session_host_name("b\xC3\xA4"
                              "d:1"),
            "localhost");
  EXPECT_EQ(session_host_name("[::1]:3883"), "[");
}

class ProbeTest : public ::testing::Test {
 protected:
  // Writes an executable script, so that the probe starts a real process with real output and exit
  // status.
  std::string script(const std::string& name, const std::string& body) {
    auto p = dir_.path() / name;
    test::write_file(p, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p.string();
  }
  test::TempDir dir_;
};

TEST_F(ProbeTest, CommandsInOrderWithTheirLimits) {
  ProbeCommands c;
  c.iwgetid = script("iw", "echo '  Home  '");
  c.nmcli = script("nm", "echo 'yes:Other'");
  EXPECT_EQ(probe_network(c), (NetworkInfo{"wifi", "Home"}));
  // Blank output, or a failing status: nmcli is asked.
  c.iwgetid = script("iw2", "echo '   '");
  EXPECT_EQ(probe_network(c), (NetworkInfo{"wifi", "Other"}));
  // The script prints a usable name, but its exit status 3 discards it.
  c.iwgetid = script("iw3", "echo Home; exit 3");
  EXPECT_EQ(probe_network(c), (NetworkInfo{"wifi", "Other"}));
  // Neither command exists.
  c.iwgetid = (dir_.path() / "missing-iwgetid").string();
  c.nmcli = (dir_.path() / "missing-nmcli").string();
  EXPECT_EQ(probe_network(c), (NetworkInfo{"lan", std::nullopt}));
  // A command that hangs is killed at the limit and counts as nothing.
  c.iwgetid = script("hang", "exec sleep 30");
  c.nmcli = script("nm2", "echo 'yes:Late'");
  c.limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_network(c), (NetworkInfo{"wifi", "Late"}));
  // The bound lies far above the 300 ms limit, to allow for a slow machine, and far below the 30 s
  // sleep, so waiting for the hung command would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Session, CacheKeepsAnAnswerForAMinute) {
  NetworkCache cache;
  auto t0 = NetworkCache::Clock::now();
  auto now = t0;
  int probes = 0;
  auto probe = [&] {
    ++probes;
    return NetworkInfo{"lan", std::nullopt};
  };
  auto clock = [&] { return now; };
  cache.get(clock, probe);
  now = t0 + 10s;
  cache.get(clock, probe);
  EXPECT_EQ(probes, 1);
  // At 59.999 s the first answer still holds and at 61 s a new probe runs; the exact 60 s edge is
  // left untested.
  now = t0 + 59s + 999ms;
  cache.get(clock, probe);
  EXPECT_EQ(probes, 1);
  now = t0 + 61s;
  cache.get(clock, probe);
  EXPECT_EQ(probes, 2);
}

TEST(Session, JsonKeysInOrder) {
  HostSession s;
  s.ws_url = "ws://h:8080";
  s.ws_port = 8080;
  s.http_port = 3883;
  s.network = {"wifi", "N"};
  s.local_ips = {"10.0.0.2"};
  s.office_id = "abc";
  s.office_name = "Office";
  // The comparison is on text, so the key order counts too, and the unset shade and cabinet must
  // appear as null rather than be left out.
  EXPECT_EQ(session_json(s),
            R"({"wsUrl":"ws://h:8080","wsPort":8080,"httpPort":3883,"persistenceDegraded":false,)"
            R"("network":{"kind":"wifi","ssid":"N"},"localIps":["10.0.0.2"],"officeId":"abc",)"
            R"("officeName":"Office","officeShade":null,"officeCabinet":null})");
}

TEST(Session, LocalAddressesAreSortedAndNotLoopback) {
  auto ips = local_ipv4_addresses();
  EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
  // rfind with position 0 matches only at the start, so this is a prefix test. A machine with no
  // other address yields an empty list and passes.
  for (const auto& ip : ips) EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

}  // namespace
}  // namespace vardel
