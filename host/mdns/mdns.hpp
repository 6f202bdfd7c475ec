// The host's mDNS announcement and the discovery of other hosts.
//
// While a host serves an office it announces one DNS-SD service of type "_vardel._tcp.local."
// with the TXT properties `ver`, `ws` and `host`, through an embedded responder that runs on a
// thread of its own (see responder.hpp). The instance name and the SRV host name derive from
// this machine's name and are made unique by probing, so several hosts on one network never
// answer for each other; peers read the service type and the TXT properties.
//
// Log target: "vardel_host::mdns".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ifaddrs.h>

#include "common/json.hpp"
#include "common/result.hpp"
#include "mdns/responder.hpp"

namespace vardel {

inline constexpr std::string_view kMdnsServiceType = "_vardel._tcp.local.";
inline constexpr std::string_view kMdnsLogTarget = "vardel_host::mdns";

// One per process, shared by start, stop and discovery. `auto_addresses` is fixed when made:
// set for the headless server (the responder follows the machine's addresses), clear for the
// desktop (the addresses are listed once at registration).
class MdnsSlot {
 public:
  explicit MdnsSlot(bool auto_addresses) : auto_addresses_(auto_addresses) {}
  bool auto_addresses() const { return auto_addresses_; }
  // True while a registration stands (for tests and status lines).
  bool registered() const;

 private:
  friend Result<void, std::string> start_mdns(MdnsSlot&, std::uint16_t, std::uint16_t);
  friend void stop_mdns(MdnsSlot&);
  friend struct MdnsSlotAccess;

  struct Registration {
    std::string key;  // the responder's key of the service
    std::shared_ptr<mdns::Responder> responder;
  };
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // an earlier holder ended abnormally while holding the lock
  std::optional<Registration> registration_;
  const bool auto_addresses_;
};

// Registers the host's service once; a call while a registration stands does nothing.
// Fails with "Failed to build mDNS ServiceInfo: {}", "Failed to create mDNS daemon: {}",
// "Failed to register mDNS service: {}" or "mDNS responder mutex poisoned". Blocks briefly.
Result<void, std::string> start_mdns(MdnsSlot& slot, std::uint16_t http_port, std::uint16_t ws_port);

// Withdraws the registration, if any (goodbye records), waiting at most about 500 ms for the
// responder. Never fails.
void stop_mdns(MdnsSlot& slot);

// This machine's LAN IPv4 addresses in dotted decimal, sorted byte by byte, each once; empty
// when there is none or the interface list cannot be read.
std::vector<std::string> local_ipv4_addresses();

// An IPv4 address outside 127.0.0.0/8 on an interface that is not point-to-point.
bool is_lan_ipv4_interface(const ifaddrs& entry);

// The machine's node name made readable: lossy UTF-8, white space trimmed, every trailing
// ".local" removed; "Vardel host" when nothing is left.
std::string host_label();
std::string host_label_of(std::string_view node_name);

// The host name the responder announces for this machine, "<label>.local": the node name's first
// DNS label with every byte other than a letter, digit or hyphen made a hyphen ("vardel" when
// nothing is left). A responder that meets a conflict on the network renames itself afterwards.
std::string mdns_host_name();

struct DiscoveredHost {
  std::string name;
  std::string full_name;
  std::vector<std::string> ips;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> ws_port;
  std::optional<std::string> version;
  bool operator==(const DiscoveredHost&) const = default;
};

// Browses for three seconds and returns every other host resolved in that time; never fails.
// Blocking: run it on the blocking pool.
std::vector<DiscoveredHost> browse_hosts(MdnsSlot& slot);

// Asks the responder to stop browsing the host service type; the outcome of delivering it.
Result<void, std::string> stop_host_browse(mdns::Responder& responder);

// How one resolved service reads as a host (TXT keys without regard to case, the first of
// equal keys counting; a value that is not UTF-8 reads as empty).
DiscoveredHost discovered_host_from(const mdns::ResolvedService& service);
// `ws` as a port: an optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_ws_port(std::string_view text);
// {"name", "fullName", "ips", "port", "wsPort", "version"} in that order.
Json discovered_host_json(const DiscoveredHost& host);

// The service description start_mdns registers (exposed for tests).
mdns::ServiceDescription host_service_description(bool auto_addresses,
                                                  const std::vector<std::string>& addresses,
                                                  std::uint16_t http_port, std::uint16_t ws_port);

}  // namespace vardel
