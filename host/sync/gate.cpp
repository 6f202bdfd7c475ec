/*
 * Decides twice whether a client may talk to this host: by socket addresses, then by HTTP headers.
 * connection_gate reads the socket's local endpoint and the machine's IPv4 networks and lets
 * gate_admits compare them with the peer. check_host_and_origin reduces Host and Origin to bare
 * lower-case names and lets decide judge them. Both log what they refuse, and nothing is kept
 * between calls.
 */
#include "sync/gate.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"

namespace vardel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "vardel_host::gate";

std::optional<tcp::endpoint> local_endpoint_of(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  // Address bytes are copied as they stand, since Asio's bytes_type is in network order too; only
  // the port needs ntohs.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
  if (storage.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return tcp::endpoint(asio::ip::address_v4(b), ntohs(sin->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return tcp::endpoint(asio::ip::address_v6(b, sin6->sin6_scope_id), ntohs(sin6->sin6_port));
  }
  return std::nullopt;
}

asio::ip::address_v4 v4_of(const sockaddr* sa) {
  const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &sin->sin_addr, 4);
  return asio::ip::address_v4(b);
}

bool ascii_usable(std::string_view v) {
  for (unsigned char c : v) {
    if (!((c >= 0x20 && c <= 0x7E) || c == 0x09)) return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool parse_ipv4(std::string_view s, std::array<std::uint8_t, 4>& out) {
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    const std::size_t start = i;
    unsigned value = 0;
    // Takes up to four digits so that a part such as "1234" is seen as too long, while value stays
    // far from overflowing.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && s[start] == '0') return false;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool parse_ipv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  if (s.empty() || s.size() > 45) return false;
  if (s.find('%') != std::string_view::npos) return false;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string z(s);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, z.c_str(), &addr) != 1) return false;
  std::memcpy(out.data(), &addr, 16);
  return true;
}

}  // namespace

// Gives nullopt when the system call fails, as distinct from an empty list when no interface has
// an IPv4 address. Each call asks the system anew, so a changed address counts from the next
// connection on.
std::optional<std::vector<MachineNetwork>> read_machine_networks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<MachineNetwork> nets;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    MachineNetwork n;
    n.address = v4_of(it->ifa_addr);
    if ((it->ifa_flags & IFF_POINTOPOINT) != 0 || it->ifa_netmask == nullptr) {
      // A point-to-point link has no subnet of its own: only its own address matches.
      n.netmask = asio::ip::address_v4::broadcast();
    } else {
      n.netmask = v4_of(it->ifa_netmask);
    }
    nets.push_back(n);
  }
  ::freeifaddrs(list);
  return nets;
}

bool is_gate_loopback(const asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
  const auto b = peer.to_v6().to_bytes();
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool gate_admits(const tcp::endpoint& peer, const tcp::endpoint& local,
                 const std::vector<MachineNetwork>& networks) {
  if (is_gate_loopback(peer.address())) return true;
  if (!peer.address().is_v4()) return false;
  if (!local.address().is_v4()) return false;
  const std::uint32_t p = peer.address().to_v4().to_uint();
  const std::uint32_t l = local.address().to_v4().to_uint();
  for (const auto& n : networks) {
    const std::uint32_t a = n.address.to_uint();
    // A peer with one of this machine's own addresses is the machine itself, whichever address it
    // reached.
    if (a == p) return true;
    if (a == l && ((p ^ l) & n.netmask.to_uint()) == 0) return true;
  }
  return false;
}

std::string socket_address_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v4()) return fmt::format("{}:{}", addr.to_v4().to_string(), ep.port());
  auto v6 = addr.to_v6();
  const auto scope = v6.scope_id();
  // Cleared so that to_string adds no scope of its own; the number is put in below, as in
  // [fe80::1%2]:80.
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, ep.port());
  return fmt::format("[{}]:{}", v6.to_string(), ep.port());
}

bool connection_gate(int socket_fd, const tcp::endpoint& peer) {
  const auto local = local_endpoint_of(socket_fd);
  if (!local) return false;
  if (is_gate_loopback(peer.address())) return true;
  // If the networks cannot be read the list is empty, and every peer that gets this far is
  // refused.
  const auto networks = read_machine_networks().value_or(std::vector<MachineNetwork>{});
  if (gate_admits(peer, *local, networks)) return true;
  log::info(kTarget, "Refused {} at {}: not on this network", socket_address_text(peer),
            socket_address_text(*local));
  return false;
}

Reached Reached::from_socket(int socket_fd) {
  const auto local = local_endpoint_of(socket_fd);
  if (!local) return Reached{};
  return Reached{local->address()};
}

// Cuts the port, brackets and trailing dots and lowers ASCII letters, so that names compare byte
// by byte: "[::1]:8080" gives "::1" and "NAS.Local.:80" gives "nas.local".
std::string host_part(std::string_view text) {
  std::string_view h;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']', 1);
    h = close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1);
  } else {
    const auto colon = text.find(':');
    h = colon == std::string_view::npos ? text : text.substr(0, colon);
  }
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::string out(h);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ip_literal(std::string_view host) {
  std::array<std::uint8_t, 4> v4{};
  if (parse_ipv4(host, v4)) return true;
  std::array<std::uint8_t, 16> v6{};
  return parse_ipv6(host, v6);
}

std::string header_debug_text(std::optional<std::string_view> value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *value) {
    if (c == '"') {
      out += "\\\"";
    } else if ((c >= 0x20 && c <= 0x7E) || c == 0x09) {
      out += static_cast<char>(c);
    } else {
      // Control and non-ASCII bytes are escaped so that a header cannot break the log line; a line
      // feed shows as \xa, without padding.
      out += fmt::format("\\x{:x}", c);
    }
  }
  out += "\")";
  return out;
}

namespace {

// A web page whose public DNS name is made to resolve to this machine still sends that name as
// Host. So a dotted name passes only with a listed local suffix, while IP literals and names
// without a dot pass.
bool host_passes(std::string_view h) {
  if (is_ip_literal(h)) return true;
  if (h.find('.') == std::string_view::npos) return true;
  for (auto suffix : LOCAL_NAME_SUFFIXES) {
    if (ends_with(h, suffix)) return true;
  }
  return false;
}

bool origin_is_loopback(std::string_view o) {
  if (o == "localhost" || ends_with(o, ".localhost")) return true;
  std::array<std::uint8_t, 4> v4{};
  if (parse_ipv4(o, v4)) return v4[0] == 127;
  std::array<std::uint8_t, 16> v6{};
  if (parse_ipv6(o, v6)) {
    for (std::size_t i = 0; i < 15; ++i) {
      if (v6[i] != 0) return false;
    }
    return v6[15] == 1;
  }
  return false;
}

// Host is judged even without an Origin. A request with neither header passes.
bool decide(std::optional<std::string_view> host, std::optional<std::string_view> origin) {
  if (origin && !ascii_usable(*origin)) return false;
  if (host && !ascii_usable(*host)) return false;
  std::optional<std::string> h;
  if (host) {
    h = host_part(*host);
    if (!host_passes(*h)) return false;
  }
  if (!origin) return true;
  const auto sep = origin->find("://");
  // An opaque origin, sent as "null", has no scheme separator and is refused here.
  if (sep == std::string_view::npos) return false;
  const std::string o = host_part(origin->substr(sep + 3));
  // A page served from this machine may call under any accepted Host, or with none.
  if (origin_is_loopback(o)) return true;
  if (!h) return false;
  return o == *h;
}

}  // namespace

bool check_host_and_origin(std::optional<std::string_view> host,
                           std::optional<std::string_view> origin) {
  if (decide(host, origin)) return true;
  log::warn(kTarget, "Refused a request from a foreign page: Host {}, Origin {}",
            header_debug_text(host), header_debug_text(origin));
  return false;
}

bool check_host_and_origin(const boost::beast::http::fields& headers) {
  namespace http = boost::beast::http;
  // An absent header stays nullopt, which decide treats differently from an empty value. The views
  // point into headers, which outlives the call below.
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  if (auto it = headers.find(http::field::host); it != headers.end()) host = it->value();
  if (auto it = headers.find(http::field::origin); it != headers.end()) origin = it->value();
  return check_host_and_origin(host, origin);
}

}  // namespace vardel
