/*
 * Checks who may open a connection and which Host and Origin headers are served. The address
 * decision is first driven as a pure function over a table of peer, local address and interface
 * list, then through real descriptors on loopback and in network namespaces. There the peer comes
 * from accept, the local address from the socket and the interface list from the system. The
 * header check is tested the same way, after the text helpers for host names and IP literals.
 * Refusals are also judged by their log line, so a capture has to be alive before the call that
 * logs.
 */
#include "sync/gate.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio.hpp>

#include "common/log.hpp"

namespace vardel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint ep(const char* addr, unsigned short port) {
  return tcp::endpoint(asio::ip::make_address(addr), port);
}

// The mask is a dotted netmask, not a prefix length. make_address_v4 throws on malformed text, so
// a typo in a table ends the test with an exception instead of giving a wrong network.
MachineNetwork net(const char* addr, const char* mask) {
  return {asio::ip::make_address_v4(addr), asio::ip::make_address_v4(mask)};
}

TEST(ConnectionGate, DecisionTable) {
  const std::vector<MachineNetwork> nets = {net("192.168.1.20", "255.255.255.0"),
                                            net("10.0.0.5", "255.0.0.0"),
                                            net("10.8.0.1", "255.255.255.255")};
  struct Case {
    const char* peer;
    const char* local;
    bool admitted;
  };
  // IPv4-mapped IPv6 addresses are refused even for loopback and for a peer inside the /24. A
  // dual-stack IPv6 socket reports its IPv4 peers in that form, so these rows would have to change
  // if the host listened that way.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.5.6.7", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
      {"::ffff:192.168.1.5", "::ffff:192.168.1.20", false},
      {"fe80::1", "fe80::2", false},
      {"192.168.1.77", "192.168.1.20", true},
      {"192.168.2.77", "192.168.1.20", false},
      {"10.1.2.3", "192.168.1.20", false},  // another interface's subnet
      {"10.1.2.3", "10.0.0.5", true},
      {"10.0.0.5", "192.168.1.20", true},  // one of the machine's own addresses
      {"10.8.0.2", "10.8.0.1", false},     // point-to-point: only its own address
      {"10.8.0.1", "192.168.1.20", true},
      {"192.168.1.77", "::1", false},  // IPv4 peer, IPv6 local address
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate_admits(ep(c.peer, 5000), ep(c.local, 8080), nets), c.admitted)
        << c.peer << " at " << c.local;
  }
  // Without an interface list only loopback passes.
  EXPECT_FALSE(gate_admits(ep("192.168.1.77", 1), ep("192.168.1.20", 2), {}));
  EXPECT_TRUE(gate_admits(ep("127.0.0.1", 1), ep("127.0.0.1", 2), {}));
}

TEST(ConnectionGate, AddressTexts) {
  EXPECT_EQ(socket_address_text(ep("192.168.7.9", 51234)), "192.168.7.9:51234");
  EXPECT_EQ(socket_address_text(ep("fe80::1", 51234)), "[fe80::1]:51234");
  auto v6 = asio::ip::make_address_v6("fe80::1");
  v6.scope_id(3);
  // The scope is expected as a number. Asio's own to_string prints the interface name for a
  // link-local address when the machine has an interface with that index, which would make this
  // text depend on the machine.
  EXPECT_EQ(socket_address_text(tcp::endpoint(v6, 51234)), "[fe80::1%3]:51234");
}

// A real accepted socket on loopback, and one whose local address cannot be read.
TEST(ConnectionGate, RealSockets) {
  // The later check for an empty capture covers the admitted loopback call too, so logging
  // admissions would fail this test.
  log::ScopedCapture capture;
  asio::io_context io;
  // Port 0 lets the kernel choose a free port, which is why the expected log line reads the port
  // back from the acceptor.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  // Connecting before accept on the same thread does not block for good: the acceptor is already
  // listening, and the kernel completes the handshake from its backlog.
  client.connect(acceptor.local_endpoint());
  tcp::endpoint peer;
  tcp::socket accepted = acceptor.accept(peer);
  // The peer is an argument of its own, while the local address is read from the descriptor. That
  // lets the last case below present a foreign peer on this loopback socket.
  EXPECT_TRUE(connection_gate(accepted.native_handle(), peer));
  const Reached reached = Reached::from_socket(accepted.native_handle());
  EXPECT_EQ(reached.address, asio::ip::make_address("127.0.0.1"));

  // A descriptor that is not a socket: refused, nothing logged; Reached falls back to 0.0.0.0.
  EXPECT_FALSE(connection_gate(-1, peer));
  EXPECT_EQ(Reached::from_socket(-1).address, asio::ip::make_address("0.0.0.0"));
  EXPECT_TRUE(capture.sink().lines().empty());

  // A non-local peer on a real socket is refused and logged with both addresses.
  EXPECT_FALSE(connection_gate(accepted.native_handle(), ep("203.0.113.9", 4444)));
  EXPECT_TRUE(capture.sink().contains(
      log::Level::info, "vardel_host::gate",
      "Refused 203.0.113.9:4444 at 127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
          ": not on this network"));
}

TEST(ConnectionGate, MachineNetworksIncludeLoopback) {
  auto nets = read_machine_networks();
  ASSERT_TRUE(nets);
  bool loopback = false;
  for (const auto& n : *nets) {
    if (n.address == asio::ip::address_v4::loopback()) loopback = true;
  }
  EXPECT_TRUE(loopback);
}

TEST(HostPart, Cases) {
  // Without brackets the text is cut at the first colon, so a bare "fe80::1" gives "fe80". An
  // unclosed bracket takes the rest, all trailing dots go, and letters become lower case.
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20:3883", "192.168.1.20"},
      {"[fe80::1]", "fe80::1"},
      {"[::1]:8080", "::1"},
      {"[::1", "::1"},
      {"fe80::1", "fe80"},
      {"host.local..", "host.local"},
      {"Printer.LAN.", "printer.lan"},
      {":8080", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host_part(in), out) << in;
}

TEST(IpLiteral, Cases) {
  for (const char* yes : {"0.0.0.0", "192.168.1.20", "255.255.255.255", "::1", "fe80::1",
                          "::ffff:127.0.0.1", "1:2:3:4:5:6:7:8", "::"}) {
    EXPECT_TRUE(is_ip_literal(yes)) << yes;
  }
  // Brackets and scope ids are not part of a literal, so "[::1]" has to lose its brackets, as
  // host_part does, before it is tested here. Leading zeros in an IPv4 group are refused as well.
  for (const char* no : {"192.168.001.020", "1.2.3", "256.1.1.1", "1.2.3.4.", "01.2.3.4",
                         "1234.1.1.1", "fe80::1%eth0", "[::1]", "", "a.b", "1::2::3"}) {
    EXPECT_FALSE(is_ip_literal(no)) << no;
  }
}

TEST(HostAndOrigin, Table) {
  using O = std::optional<std::string_view>;
  // An absent header (nullopt) is a different case from an empty one, so both fields are optional.
  struct Case {
    O host;
    O origin;
    bool served;
  };
  const O none = std::nullopt;
  const Case cases[] = {
      {none, none, true},
      {"192.168.1.20:3883", none, true},
      {"[fe80::1]", none, true},
      {"[::1]:8080", none, true},
      {"my-laptop", none, true},
      {"LOCALHOST", none, true},
      {"", none, true},
      {":8080", none, true},
      {"Printer.LAN.", none, true},
      {"nas.corp", none, false},
      {"a.b", none, false},
      {"evil.localhost", none, true},
      {"box.home.arpa", none, true},
      {".lan", none, true},
      {"192.168.001.020", none, false},
      {"1.2.3", none, false},
      {"8.8.8.8", none, true},  // any IP literal
      {"host\x80", none, false},
      {"192.168.1.20", "null", false},
      {"192.168.1.20", "http://localhost:5173", true},
      {"192.168.1.20", "ws://app.localhost", true},
      {"192.168.1.20", "http://127.0.0.2", true},
      {"192.168.1.20", "http://[::1]:3000", true},
      {"192.168.1.20", "http://[0:0:0:0:0:0:0:1]", true},
      {"192.168.1.20", "http://[::ffff:127.0.0.1]", false},
      {"192.168.1.20:3883", "http://192.168.1.20:8080", true},
      {"192.168.1.20:3883", "ws://192.168.1.20", true},
      {"192.168.1.20:3883", "http://printer.lan", false},
      {none, "http://192.168.1.20", false},
      {none, "http://localhost", true},
      {"192.168.1.20", "http://", false},
      {"192.168.1.20", "https://evil.example", false},
      {"nas.corp", "http://localhost", false},  // the Host must pass first
      {"myhost.local", "http://MyHost.Local.:3883", true},
      {"192.168.1.20", "http://192.168.1.20\x01", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_host_and_origin(c.host, c.origin), c.served)
        << header_debug_text(c.host) << " " << header_debug_text(c.origin);
  }
}

TEST(HostAndOrigin, RefusalLogLine) {
  log::ScopedCapture capture;
  // The log shows the header escaped: the quote becomes \" and the byte 0x80 becomes the four
  // characters \x80, so raw header bytes do not reach the line.
  EXPECT_FALSE(check_host_and_origin("a\"b\x80", std::nullopt));
  EXPECT_TRUE(capture.sink().contains(
      log::Level::warn, "vardel_host::gate",
      "Refused a request from a foreign page: Host Some(\"a\\\"b\\x80\"), Origin None"));
  capture.sink().clear();
  // This Host is served, so the refusal comes from the Origin. The line keeps the capital P
  // although names are compared without regard to case.
  EXPECT_FALSE(check_host_and_origin("192.168.1.20", "http://Printer.lan"));
  EXPECT_TRUE(
      capture.sink().contains(log::Level::warn, "vardel_host::gate",
                              "Refused a request from a foreign page: Host "
                              "Some(\"192.168.1.20\"), Origin Some(\"http://Printer.lan\")"));
}

TEST(HostAndOrigin, FirstHeaderOfTheMap) {
  namespace http = boost::beast::http;
  http::fields f;
  // insert appends a second field of the same name, where set would replace the first. The second
  // Host and second Origin would each be refused, so the request passes only if the first ones are
  // read.
  f.insert(http::field::host, "192.168.1.20");
  f.insert(http::field::host, "nas.corp");
  f.insert(http::field::origin, "http://192.168.1.20");
  f.insert(http::field::origin, "http://evil.example");
  EXPECT_TRUE(check_host_and_origin(f));
}

// The gate against real interfaces, in network namespaces made by the test (needs root and
// `ip`): the host S has 10.77.1.1/24 towards P (10.77.1.2) and 10.77.2.1/24 towards R
// (10.77.2.2, routed to 10.77.1.0/24 through S). P reaches 10.77.1.1 from inside its subnet;
// R reaches it from another subnet.
namespace netns {

// True only for exit status 0. The command reaches the shell unquoted, so pass only fixed text and
// names built here.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Namespaces {
  std::string s, p, r;
  bool ok = false;
  Namespaces() {
    // The process id keeps parallel runs apart. Interface names may have at most 15 characters:
    // "vs0" and a seven-digit id make 10.
    const auto tag = std::to_string(::getpid());
    s = "vgs" + tag;
    p = "vgp" + tag;
    r = "vgr" + tag;
    // Returning early leaves ok false, but the object is still constructed, so the destructor runs
    // and its failing deletions are ignored. The same path cleans up after a setup that stops
    // halfway.
    if (::geteuid() != 0 || !sh("ip netns add " + s)) return;
    // The first failing command ends the chain. Order matters: namespaces exist before the veth
    // ends are put in them, and the route comes last because the kernel rejects a gateway it
    // cannot yet reach through a link that is up.
    ok = sh("ip netns add " + p) && sh("ip netns add " + r) &&
         sh("ip link add vs0" + tag + " netns " + s + " type veth peer name vp0" + tag + " netns " +
            p) &&
         sh("ip link add vs1" + tag + " netns " + s + " type veth peer name vr0" + tag + " netns " +
            r) &&
         sh("ip -n " + s + " addr add 10.77.1.1/24 dev vs0" + tag) &&
         sh("ip -n " + s + " addr add 10.77.2.1/24 dev vs1" + tag) &&
         sh("ip -n " + p + " addr add 10.77.1.2/24 dev vp0" + tag) &&
         sh("ip -n " + r + " addr add 10.77.2.2/24 dev vr0" + tag) &&
         sh("ip -n " + s + " link set vs0" + tag + " up") &&
         sh("ip -n " + s + " link set vs1" + tag + " up") && sh("ip -n " + s + " link set lo up") &&
         sh("ip -n " + p + " link set vp0" + tag + " up") &&
         sh("ip -n " + r + " link set vr0" + tag + " up") &&
         sh("ip -n " + r + " route add 10.77.1.0/24 via 10.77.2.1");
  }
  ~Namespaces() {
    for (const auto& n : {s, p, r}) sh("ip netns del " + n);
  }
};

// Runs the calling thread in namespace `name` while it lives (sockets made meanwhile stay there).
struct Enter {
  int home = -1;
  explicit Enter(const std::string& name) {
    // Opened before setns, since afterwards this path would name the new namespace and there would
    // be no way back. It is thread-self because setns moves only the calling thread.
    home = ::open("/proc/thread-self/ns/net", O_RDONLY);
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY);
    EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0) << name;
    ::close(fd);
  }
  ~Enter() {
    ::setns(home, CLONE_NEWNET);
    ::close(home);
  }
};

}  // namespace netns

TEST(ConnectionGate, NetworkNamespaces) {
  netns::Namespaces ns;
  if (!ns.ok)
    GTEST_SKIP() << "needs root and network namespaces (ip netns) to build the test networks";
  log::ScopedCapture capture;
  asio::io_context io;
  // Optional so that the socket can be created inside the scope below and still outlive it. A
  // socket stays in the namespace where it was made.
  std::optional<tcp::acceptor> listener;
  {
    netns::Enter in(ns.s);
    listener.emplace(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  }
  const auto port = listener->local_endpoint().port();
  auto admitted = [&](const std::string& peer_ns) {
    // Declared outside the scope so the connection stays open while the gate looks at it. No
    // descriptor exists yet; connect opens it, inside the peer's namespace.
    tcp::socket client(io);
    {
      netns::Enter in(peer_ns);
      client.connect(tcp::endpoint(asio::ip::make_address("10.77.1.1"), port));
    }
    tcp::endpoint peer;
    // Accepting needs no switch of namespace, because the listener already belongs to S.
    tcp::socket accepted = listener->accept(peer);
    netns::Enter in(ns.s);  // the gate reads the interfaces of the namespace it runs in
    return std::make_pair(connection_gate(accepted.native_handle(), peer), peer);
  };
  const auto [same_subnet, p_addr] = admitted(ns.p);
  EXPECT_TRUE(same_subnet);
  EXPECT_EQ(p_addr.address(), asio::ip::make_address("10.77.1.2"));
  const auto [routed, r_addr] = admitted(ns.r);
  EXPECT_FALSE(routed);
  EXPECT_EQ(r_addr.address(), asio::ip::make_address("10.77.2.2"));
  EXPECT_TRUE(capture.sink().contains(log::Level::info, "vardel_host::gate",
                                      "Refused " + socket_address_text(r_addr) + " at 10.77.1.1:" +
                                          std::to_string(port) + ": not on this network"));
  // The host's own other address reaching it is one of the machine's own: admitted.
  const auto [own, own_addr] = admitted(ns.s);
  EXPECT_TRUE(own);
}

}  // namespace
}  // namespace vardel
