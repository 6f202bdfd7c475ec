/*
 * Assembles the session answer for a device, including which network this machine is on.
 * `build_host_session` awaits `network_info`, which asks the process-wide cache on the blocking
 * pool; a stale cache runs `probe_network`, which starts the external commands one after the other
 * and parses their output. A command that fails, times out or names no network only moves the
 * probe on, and the last resort is "lan" without a name. The cache is the only state shared
 * between callers.
 */
#include "http/session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "office/fsx.hpp"
#include "runtime/blocking.hpp"

extern char** environ;

namespace vardel {
namespace {

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

NetworkCache& process_cache() {
  // Allocated once and never destroyed, so a pool thread still probing while the process exits
  // does not touch a dead cache.
  static NetworkCache* cache = new NetworkCache();
  return *cache;
}

}  // namespace

std::string network_json(const NetworkInfo& info) {
  Json j = Json::object();
  j["kind"] = info.kind;
  j["ssid"] = opt_text(info.ssid);
  return write_json(j, JsonLayout::compact).value_or("{}");
}

std::string session_json(const HostSession& s) {
  Json j = Json::object();
  j["wsUrl"] = s.ws_url;
  j["wsPort"] = s.ws_port;
  j["httpPort"] = s.http_port;
  j["persistenceDegraded"] = s.persistence_degraded;
  Json net = Json::object();
  net["kind"] = s.network.kind;
  net["ssid"] = opt_text(s.network.ssid);
  j["network"] = std::move(net);
  j["localIps"] = s.local_ips;
  j["officeId"] = s.office_id;
  j["officeName"] = s.office_name;
  j["officeShade"] = opt_text(s.office_shade);
  j["officeCabinet"] = opt_text(s.office_cabinet);
  // Every text here is valid UTF-8 (manifest and probe texts are), so writing cannot fail; the
  // fallback only keeps the reply well-formed should one ever not be.
  return write_json(j, JsonLayout::compact).value_or("{}");
}

std::optional<std::string> ssid_from_iwgetid(std::string_view output) {
  std::string text = utf8_lossy(output);
  std::string_view name = trim_white_space(text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> ssid_from_nmcli(std::string_view output) {
  std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "yes:Cafe" gives "Cafe". The size test skips a bare "yes:", an active network without a
    // name, and the search goes on to later lines.
    if (line.size() > 4 && line.substr(0, 4) == "yes:") return std::string(line.substr(4));
  }
  return std::nullopt;
}

NetworkInfo network_from_name(std::optional<std::string> name) {
  if (!name) return NetworkInfo{"lan", std::nullopt};
  // The placeholder still proves a wireless connection, so the kind stays "wifi" and only the name
  // is dropped.
  if (*name == "<redacted>") return NetworkInfo{"wifi", std::nullopt};
  return NetworkInfo{"wifi", std::move(name)};
}

// `argv` must hold at least the program, which is looked up in PATH when it has no slash. One
// deadline covers both reading the output and waiting for the exit, so the two together share
// `limit`.
std::optional<std::string> run_command(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, and out of other processes started
  // meanwhile; the dup2 action below gives the child its copy as standard output.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or the read loop would never see the end of the output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Whole milliseconds are counted, so less than 1 ms left is 0 and ends the wait. The clamp
    // keeps a passed deadline from giving poll a negative timeout, which would mean waiting
    // forever.
    return std::max<long long>(0, left.count());
  };
  std::string output;
  bool timed_out = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    long long wait = remaining_ms();
    if (wait == 0) {
      timed_out = true;
      break;
    }
    int n = poll(&p, 1, static_cast<int>(wait));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output
    output.append(buf, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int status = 0;
  if (!timed_out) {
    // The output is complete; the exit follows at once in every normal case, but a command that
    // closed its output and lingers still gets no more than the limit.
    for (;;) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return std::nullopt;
      if (remaining_ms() == 0) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (timed_out) {
    // SIGKILL cannot be caught, so the blocking waitpid that follows ends soon; it is needed to
    // reap the child, which would otherwise stay a zombie.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  // Output from a command that was killed by a signal or exited with another status than 0 is
  // discarded, even if it looks complete.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// With the default limit of 2000 ms for each command, the worst case blocks for about 4 seconds. A
// blank answer from the first command also leads to the second.
NetworkInfo probe_network(const ProbeCommands& c) {
  if (auto out = run_command({c.iwgetid, "-r"}, c.limit)) {
    if (auto name = ssid_from_iwgetid(*out)) return network_from_name(std::move(name));
  }
  if (auto out = run_command({c.nmcli, "-t", "-f", "ACTIVE,SSID", "device", "wifi"}, c.limit)) {
    if (auto name = ssid_from_nmcli(*out)) return network_from_name(std::move(name));
  }
  return network_from_name(std::nullopt);
}

NetworkInfo NetworkCache::get(const std::function<Clock::time_point()>& now,
                              const std::function<NetworkInfo()>& probe) {
  {
    std::lock_guard lk(mutex_);
    if (entry_) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - entry_->second);
      // The age is cut to whole seconds, so an entry 59.9 s old counts as 59 and is still served,
      // while one of 60 s is probed anew.
      if (age.count() <= 59) return entry_->first;
    }
  }
  // The probe runs without the lock, so a slow command does not hold up other callers. Its time is
  // taken after it ends, and when two callers probe at once the later store wins.
  NetworkInfo fresh = probe();
  std::lock_guard lk(mutex_);
  entry_ = std::make_pair(fresh, now());
  return fresh;
}

boost::asio::awaitable<NetworkInfo> network_info() {
  // The probe blocks for up to two commands' limits; it runs on the pool so that no runtime
  // worker waits for it.
  auto job = [] {
    return process_cache().get([] { return NetworkCache::Clock::now(); },
                               [] { return probe_network(); });
  };
  auto r = co_await runtime::spawn_blocking(std::move(job));
  // If the pool job fails, the caller gets "lan" and this fallback is not stored, so the next call
  // tries again.
  if (!r) co_return network_from_name(std::nullopt);
  co_return std::move(*r);
}

// `facts` is a reference used again after the co_await, so the caller must keep it alive until the
// session is complete; the host name and addresses are held by value.
boost::asio::awaitable<HostSession> build_host_session(const HostFacts& facts,
                                                       std::string host_name,
                                                       std::vector<std::string> local_ips,
                                                       bool degraded) {
  OfficeManifest m = read_live_manifest(facts.manifest);
  HostSession s;
  s.ws_url = fmt::format("ws://{}:{}", host_name, facts.ws_port);
  s.network = co_await network_info();
  s.ws_port = facts.ws_port;
  s.http_port = facts.http_port;
  s.persistence_degraded = degraded;
  s.local_ips = std::move(local_ips);
  s.office_id = facts.office_id;
  s.office_name = m.name;
  s.office_shade = m.shade;
  s.office_cabinet = m.cabinet;
  co_return s;
}

std::string session_host_name(std::optional<std::string_view> host_header) {
  if (!host_header) return "localhost";
  for (char c : *host_header) {
    auto u = static_cast<unsigned char>(c);
    // A single byte outside this range rejects the whole header, not just that character. A plain
    // "localhost:3883" passes and is cut to "localhost", to which the session URL adds the
    // WebSocket port.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return "localhost";
  }
  return std::string(host_header->substr(0, host_header->find(':')));
}

}  // namespace vardel
