/*
 * Checks the parts of service discovery that can be tested without another host on the network.
 * Text goes in as node names, port strings and TXT properties, and the tests pin down the label,
 * port or JSON that comes out, fallbacks included. Interface entries are built by hand, so the
 * results do not depend on the machine's own network cards.
 */
#include "mdns/mdns.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace vardel {
namespace {

// The suffix is removed repeatedly, but only in lower case and only at the very end, so
// "box.local." keeps it because of its final dot. When nothing is left, as with ".local", the
// default label takes over.
TEST(HostLabel, TrimsBlanksAndEveryTrailingLocal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"box", "box"},
      {"box.local", "box"},
      {"box.local.local", "box"},
      {" box.local ", "box"},
      {"box.LOCAL", "box.LOCAL"},
      {"box.local.", "box.local."},
      {".local", "Vardel host"},
      {"", "Vardel host"},
      {"\xE2\x80\x83salle\xC2\xA0", "salle"},  // Unicode blanks count as white space
      {"bo\xFFx", "bo\xEF\xBF\xBDx"},            // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& [node, label] : cases) EXPECT_EQ(host_label_of(node), label) << node;
}

// Leading zeros are fine, blanks are not, and "0" is a valid result distinct from no value. The
// 20-digit case exceeds even 64 bits, so a parser that lets its sum wrap could fail it.
TEST(WsPort, ReadsAnOptionalPlusAndDecimalDigitsUpTo65535) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"8080", 8080}, {"+8080", 8080}, {"08080", 8080}, {"65535", 65535}, {"0", 0},
      {"65536", std::nullopt}, {"-1", std::nullopt}, {"80a", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt}, {" 80", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_ws_port(text), port) << text;
}

// A resolution in which only the TXT strings vary, so differences between the tests below come
// from those properties.
mdns::ResolvedService resolved(std::vector<std::string> txt) {
  mdns::ResolvedService s;
  s.full_name = mdns::name_from_text("salle._vardel._tcp.local.");
  s.host_name = mdns::name_from_text("salle.local.");
  s.port = 3883;
  s.ipv4 = {{192, 168, 1, 20}};
  s.txt = std::move(txt);
  return s;
}

TEST(DiscoveredHost, TakesItsFieldsFromTheResolution) {
  // The upper-case "VER" shows that property keys match regardless of letter case.
  auto h = discovered_host_from(resolved({"VER=1.7.1", "ws=8080", "host=Front desk"}));
  EXPECT_EQ(h.name, "Front desk");
  EXPECT_EQ(h.full_name, "salle._vardel._tcp.local.");
  EXPECT_EQ(h.ips, std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(h.port, 3883);
  EXPECT_EQ(h.ws_port, 8080);
  EXPECT_EQ(h.version, "1.7.1");
  auto j = write_json(discovered_host_json(h), JsonLayout::compact);
  // Compares the exact text, so the order of the keys and their spelling are part of what is
  // checked.
  EXPECT_EQ(*j,
            R"({"name":"Front desk","fullName":"salle._vardel._tcp.local.","ips":["192.168.1.20"],)"
            R"("port":3883,"wsPort":8080,"version":"1.7.1"})");
}

TEST(DiscoveredHost, FallsBackAndReadsOddPropertiesAsEmpty) {
  // No host property: the SRV target without its final dot. No ver: null.
  auto h = discovered_host_from(resolved({"ws=x"}));
  EXPECT_EQ(h.name, "salle.local");
  EXPECT_EQ(h.ws_port, std::nullopt);
  EXPECT_EQ(h.version, std::nullopt);
  // The first of two equal keys counts; a key without a value or a non-UTF-8 value is empty.
  h = discovered_host_from(resolved({"host", "host=later", "ver=\xFF", "ws=1", "ws=2"}));
  // The bare "host" comes first and hides "host=later"; its empty value then falls back to the SRV
  // target. An unreadable ver, by contrast, stays an empty string and does not become null.
  EXPECT_EQ(h.name, "salle.local");
  EXPECT_EQ(h.version, "");
  EXPECT_EQ(h.ws_port, 1);
  auto v6 = resolved({"host=x"});
  v6.ipv4.clear();
  EXPECT_TRUE(discovered_host_from(v6).ips.empty());
  auto bare = write_json(discovered_host_json(discovered_host_from(resolved({}))), JsonLayout::compact);
  EXPECT_NE(bare->find(R"("wsPort":null,"version":null})"), std::string::npos) << *bare;
}

TEST(LanInterface, PassesEveryIpv4OutsideLoopbackOnNonPointToPointLinks) {
  struct Case {
    const char* addr;
    unsigned flags;
    bool lan;
  };
  const Case cases[] = {
      {"192.168.1.2", IFF_UP, true},
      {"10.0.0.1", 0, true},  // an interface that is down still passes
      {"169.254.3.4", IFF_UP, true},
      {"127.0.0.1", IFF_UP | IFF_LOOPBACK, false},
      {"127.9.9.9", IFF_UP, false},
      {"10.8.0.1", IFF_UP | IFF_POINTOPOINT, false},
  };
  for (const auto& c : cases) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, c.addr, &sin.sin_addr);
    ifaddrs e{};
    // The entry only points at sin, which must stay alive until the check below has run.
    e.ifa_addr = reinterpret_cast<sockaddr*>(&sin);
    e.ifa_flags = c.flags;
    EXPECT_EQ(is_lan_ipv4_interface(e), c.lan) << c.addr;
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  ifaddrs e6{};
  e6.ifa_addr = reinterpret_cast<sockaddr*>(&sin6);
  EXPECT_FALSE(is_lan_ipv4_interface(e6));
}

// The time bound shows that stopping does not wait for anything when no service was registered.
TEST(MdnsSlot, StoppingAnEmptySlotReturnsAtOnce) {
  MdnsSlot slot(true);
  auto t0 = std::chrono::steady_clock::now();
  stop_mdns(slot);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_FALSE(slot.registered());
}

TEST(MdnsSlot, TheDescriptionCarriesTheTxtProperties) {
  auto d = host_service_description(false, {"10.0.0.2", "192.168.1.10"}, 3883, 8080);
  EXPECT_EQ(mdns::name_to_text(d.service_type), "_vardel._tcp.local.");
  EXPECT_EQ(d.port, 3883);
  EXPECT_EQ(d.addresses.size(), 2u);
  // The entries are compared by position, so their order matters too. The host label depends on
  // the machine and is computed, while the version is a literal that has to change along with the
  // announced one.
  ASSERT_EQ(d.txt.size(), 3u);
  EXPECT_EQ(d.txt[0], "ver=1.7.1");
  EXPECT_EQ(d.txt[1], "ws=8080");
  EXPECT_EQ(d.txt[2], "host=" + host_label());
}

}  // namespace
}  // namespace vardel
