// The session a device reads (GET /api/session), the network probe behind it, and this
// machine's LAN addresses.
//
// The probe runs `iwgetid -r`, then `nmcli -t -f ACTIVE,SSID device wifi`, each with a time
// limit (a command still running when it passes is killed and counts as having found nothing).
// One process-wide cache keeps the last answer for 60 seconds; its lock is never held while a
// command runs, so two callers that find it stale at once may both probe.
#pragma once

#include "mdns/mdns.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/host.hpp"
#include "http/message.hpp"

namespace vardel {

struct NetworkInfo {
  std::string kind;  // "wifi" or "lan"
  std::optional<std::string> ssid;
  bool operator==(const NetworkInfo&) const = default;
};

struct HostSession {
  std::string ws_url;
  std::uint16_t ws_port = 0;
  std::uint16_t http_port = 0;
  bool persistence_degraded = false;
  NetworkInfo network;
  std::vector<std::string> local_ips;
  std::string office_id;
  std::string office_name;
  std::optional<std::string> office_shade;
  std::optional<std::string> office_cabinet;
};

// The compact JSON of a session, keys in wire order.
std::string session_json(const HostSession& session);
std::string network_json(const NetworkInfo& info);

// The probe's pure halves: the name in `iwgetid -r`'s output (trimmed; none when blank), and
// in nmcli's terse listing (the rest of the first "yes:" line that has one).
std::optional<std::string> ssid_from_iwgetid(std::string_view output);
std::optional<std::string> ssid_from_nmcli(std::string_view output);
// kind "wifi" with the name ("<redacted>" gives no name), or "lan" without.
NetworkInfo network_from_name(std::optional<std::string> name);

inline constexpr std::chrono::milliseconds PROBE_COMMAND_LIMIT{2000};

// The output of a command that exited 0 within `limit`; none otherwise (not found, another
// status, killed at the limit). Standard input is empty, standard error is dropped. Blocks.
std::optional<std::string> run_command(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit);

struct ProbeCommands {
  std::string iwgetid = "iwgetid";
  std::string nmcli = "nmcli";
  std::chrono::milliseconds limit = PROBE_COMMAND_LIMIT;
};
// Runs the commands (blocking) and never fails.
NetworkInfo probe_network(const ProbeCommands& commands = {});

// The 60-second cache. `now` and `probe` are injectable for tests.
class NetworkCache {
 public:
  using Clock = std::chrono::steady_clock;
  NetworkInfo get(const std::function<Clock::time_point()>& now,
                  const std::function<NetworkInfo()>& probe);

 private:
  std::mutex mutex_;
  std::optional<std::pair<NetworkInfo, Clock::time_point>> entry_;
};

// The process's cache, probing on the blocking pool when stale.
boost::asio::awaitable<NetworkInfo> network_info();

// Builds the session; waits for `network_info`.
boost::asio::awaitable<HostSession> build_host_session(const HostFacts& facts,
                                                       std::string host_name,
                                                       std::vector<std::string> local_ips,
                                                       bool degraded);

// The host name of a Host header: its text up to the first ':' when every byte is visible ASCII
// or a tab, else "localhost" (also when there is no header).
std::string session_host_name(std::optional<std::string_view> host_header);

// This machine's LAN IPv4 addresses (not 127/8, not point-to-point; up or down), dotted,
// sorted byte by byte, each once; empty when there is none or the list cannot be read.



}  // namespace vardel
