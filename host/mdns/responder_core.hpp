// The mDNS and DNS-SD responder's logic, without sockets or threads (RFC 6762, RFC 6763).
//
// The core is fed packets and the passing of time and answers with packets to send, so that
// tests can run it on recorded packets, or wire two cores together, without a network. It
// probes each service's unique names before announcing them, renames on a conflict (the
// instance "name (2)", the host "name-2"), announces, answers queries with known-answer
// suppression, sends goodbyes, and browses service types, resolving each instance from the
// answers it sees.
//
// The cache holds only what this core's own browses need (the pointer records of a browsed type,
// the service and text records of the instances they name, the addresses of those instances'
// hosts), at most MAX_CACHED_RECORDS of them, each for at most MAX_CACHE_LIFETIME whatever
// lifetime the record claims: answers the core never asked for, which any device on the link can
// send, cannot grow it. A one-shot query (from a port other than 5353), whose answer goes back by
// unicast to its source, is answered only for a source on a directly connected network (inside
// the subnet of one of the machine's IPv4 addresses, or loopback), the rule the connection gate
// applies; others could have the answer sent to an address they forged.
//
// Not thread-safe: the responder's own thread is its only user.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mdns/dns_message.hpp"

namespace vardel::mdns {

using Clock = std::chrono::steady_clock;
using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr std::size_t MAX_CACHED_RECORDS = 256;
inline constexpr std::chrono::seconds MAX_CACHE_LIFETIME{4500};

// One of the machine's IPv4 networks: an address and its netmask.
struct LocalNetwork {
  Ipv4 address{};
  Ipv4 netmask{};
  bool operator==(const LocalNetwork&) const = default;
};

struct ServiceDescription {
  Name service_type;       // e.g. _vardel._tcp.local.
  std::string instance;    // one label, may hold blanks
  std::string host_label;  // one DNS label; the host name is <host_label>.local.
  std::vector<Ipv4> addresses;  // ignored with auto_addresses: the core's interface addresses count
  bool auto_addresses = false;
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings

  Name full_name() const;
  Name host_name() const;
};

// One instance of a browsed type, as resolved from its PTR, SRV, TXT and A records.
struct ResolvedService {
  Name full_name;
  Name host_name;
  std::uint16_t port = 0;
  std::vector<Ipv4> ipv4;
  std::vector<std::string> txt;
  bool operator==(const ResolvedService&) const = default;
};

struct Outgoing {
  std::vector<std::uint8_t> packet;
  // none: to the multicast group on every interface; otherwise a unicast reply.
  std::optional<std::pair<Ipv4, std::uint16_t>> unicast_to;
};

class ResponderCore {
 public:
  using ResolvedCallback = std::function<void(const Name& type, const ResolvedService&)>;

  explicit ResponderCore(ResolvedCallback on_resolved = {});

  // Starts probing for the service. Returns its key (the full name as registered first; the
  // service keeps its key when a conflict renames it).
  std::string add_service(ServiceDescription service, Clock::time_point now);
  // Sends goodbyes for the service and forgets it. False when no service has that key.
  bool remove_service(const std::string& key, std::vector<Outgoing>& out);
  // The full name a service holds now (after any renames), or none.
  std::optional<Name> current_full_name(const std::string& key) const;
  // Goodbyes for every service; the core is empty afterwards.
  void shutdown(std::vector<Outgoing>& out);

  void set_interface_addresses(std::vector<Ipv4> addresses, Clock::time_point now);
  // The networks a one-shot query's source must be on to be answered.
  void set_local_networks(std::vector<LocalNetwork> networks);
  // How many records the cache holds now.
  std::size_t cached_records() const { return cache_.size(); }

  void browse(const Name& type, Clock::time_point now);
  void stop_browse(const Name& type);

  void on_packet(std::span<const std::uint8_t> packet, Ipv4 from, std::uint16_t from_port,
                 Clock::time_point now, std::vector<Outgoing>& out);
  void on_timer(Clock::time_point now, std::vector<Outgoing>& out);
  // When on_timer next has work; none when nothing is scheduled.
  std::optional<Clock::time_point> next_deadline() const;

 private:
  enum class Phase { probing, announcing, established };
  struct Service {
    ServiceDescription desc;
    Phase phase = Phase::probing;
    int step = 0;
    Clock::time_point next;
    int instance_suffix = 1;
    int host_suffix = 1;
    std::string base_instance;
    std::string base_host;
  };
  struct Browse {
    Name type;
    Clock::time_point next_query;
    std::chrono::milliseconds interval{1000};
    std::map<std::string, ResolvedService> reported;  // by lower-case full name
    std::map<std::string, Clock::time_point> asked;   // last follow-up query per name
  };
  struct Cached {
    Record record;
    Clock::time_point expires;
  };

  std::vector<Record> records_of(const Service& s, bool goodbye) const;
  std::vector<Ipv4> addresses_of(const Service& s) const;
  void send_probe(Service& s, std::vector<Outgoing>& out);
  void send_announcement(const Service& s, bool goodbye, std::vector<Outgoing>& out);
  void rename(Service& s, bool instance, bool host, Clock::time_point now);
  void check_conflicts(const Message& m, bool probe_query, Clock::time_point now);
  void answer_query(const Message& m, Ipv4 from, std::uint16_t from_port,
                    std::vector<Outgoing>& out);
  void cache_records(const Message& m, Clock::time_point now);
  bool on_local_network(Ipv4 source) const;
  void resolve_browses(Clock::time_point now, std::vector<Outgoing>& out);
  void emit(Message m, std::vector<Outgoing>& out,
            std::optional<std::pair<Ipv4, std::uint16_t>> to = std::nullopt);

  ResolvedCallback on_resolved_;
  std::map<std::string, Service> services_;
  std::vector<Ipv4> interface_addresses_;
  std::vector<LocalNetwork> local_networks_;
  std::map<std::string, Browse> browses_;  // by lower-case type
  std::multimap<std::string, Cached> cache_;  // by lower-case name text
};

}  // namespace vardel::mdns
