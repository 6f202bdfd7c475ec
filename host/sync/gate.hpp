// The two gates in front of both servers (sync and HTTP).
//
// The connection gate decides, before a byte is read, whether an accepted TCP peer may talk to
// the host at all: loopback peers, the machine's own addresses, and IPv4 peers inside the subnet
// of the machine address they connected to. Everything else is refused (and logged at info).
//
// The Host and Origin rule decides from two request headers whether a request may be served: it
// keeps out pages from elsewhere and requests addressed under a name from outside the local
// network. A refusal is logged at warn; the caller answers 403.
//
// Neither gate keeps state or takes a lock; both may be called from any thread at any time.
// Log target: "vardel_host::gate".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

namespace vardel {

// One IPv4 address of the machine with its netmask (255.255.255.255 for point-to-point links).
struct MachineNetwork {
  boost::asio::ip::address_v4 address;
  boost::asio::ip::address_v4 netmask;
};

// The machine's IPv4 interface addresses, read afresh from the system on every call (up or down
// alike); nullopt when the interface list cannot be read.
std::optional<std::vector<MachineNetwork>> read_machine_networks();

// The decision for a peer that is not loopback, given the socket's local address and the
// machine's networks. Pure; logs nothing. Exposed for tests.
bool gate_admits(const boost::asio::ip::tcp::endpoint& peer,
                 const boost::asio::ip::tcp::endpoint& local,
                 const std::vector<MachineNetwork>& networks);

// True for 127.0.0.0/8 and exactly ::1 (IPv4-mapped forms are not loopback here).
bool is_gate_loopback(const boost::asio::ip::address& peer);

// The gate for an accepted socket not yet read from (its descriptor is enough) and the peer's
// address as the accept returned it. False tells the caller to close the socket without writing.
// Refusals of a non-local peer log "Refused {peer} at {local}: not on this network"; a socket
// whose local address cannot be read is refused without a log line.
bool connection_gate(int socket_fd, const boost::asio::ip::tcp::endpoint& peer);

// `socket_address_text`: "192.168.7.9:51234", "[fe80::1%3]:51234" (scope id shown when not 0).
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& ep);

// The address at which a connection reached the host: the socket's local IP address, or 0.0.0.0
// when it cannot be read. A plain value.
struct Reached {
  boost::asio::ip::address address = boost::asio::ip::address_v4::any();
  static Reached from_socket(int socket_fd);
  bool operator==(const Reached&) const = default;
};

// --- Host and Origin rule ---

// Names that count as local when a Host (or Origin host) ends with one of them.
inline constexpr std::array<std::string_view, 7> LOCAL_NAME_SUFFIXES = {
    ".local", ".localhost", ".home", ".home.arpa", ".internal", ".localdomain", ".lan"};

// The host part of a Host value, or of an Origin value after its "://": the bracketed address
// without brackets, else the text before the first ':'; trailing dots removed; ASCII lower-cased.
std::string host_part(std::string_view text);

// True when `host` parses in full as an IPv4 address (four decimal numbers 0-255, no leading
// zeros) or an IPv6 address (RFC 4291 text form, no brackets, no zone).
bool is_ip_literal(std::string_view host);

// The rule itself, on the first Host and the first Origin header (nullopt when absent).
// On false the refusal has been logged: "Refused a request from a foreign page: Host {}, Origin
// {}".
bool check_host_and_origin(std::optional<std::string_view> host,
                           std::optional<std::string_view> origin);

// The same on a request's header map.
bool check_host_and_origin(const boost::beast::http::fields& headers);

// How a header shows in the refusal line: None, or Some("...") with '"' as \" and bytes outside
// 0x20..0x7E other than a tab as \x and lower-case hex.
std::string header_debug_text(std::optional<std::string_view> value);

}  // namespace vardel
