/*
 * Runs one mDNS socket on one thread and lets other threads steer it through a queue. Callers put
 * closures into `jobs_` under `mutex_` and write to an eventfd; run() wakes, swaps the queue out
 * and executes it, so after construction the core, the joined addresses and the browse channels
 * belong to the responder thread and need no lock. The core decides what to say and hands back
 * packets, which send() puts on the wire. Results travel back through EventChannel objects. Once
 * `stopping_` is set no further job is accepted.
 */
#include "mdns/responder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vardel::mdns {
namespace {

constexpr auto kInterfaceRefresh = std::chrono::seconds(2);
const char* kGroup = "224.0.0.251";

// Must fold names exactly as key_of in the core does: register_service returns this key without
// waiting for the one add_service computes, and unregister looks the service up by it.
std::string lower_key(const Name& n) {
  std::string k = name_to_text(n);
  for (auto& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return k;
}

Name lower_name(const Name& n) {
  Name out = n;
  for (auto& l : out)
    for (auto& c : l)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string errno_text(const char* what) {
  return std::string(what) + ": " + IoError::last().text();
}

const std::string kNotDelivered = "the responder has shut down";

}  // namespace

Result<std::shared_ptr<Responder>, std::string> Responder::create(InterfaceFilter filter) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(errno_text("socket"));
  auto fail = [&](const char* what) {
    // The reason is taken before closing, since close may itself overwrite errno.
    std::string why = errno_text(what);
    ::close(fd);
    return unexpected(why);
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return fail("SO_REUSEADDR");
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0) return fail("SO_REUSEPORT");
  unsigned char ttl = 255, loop = 1;
  // RFC 6762 11: mDNS packets go out with TTL 255; looping them back lets two responders on
  // one machine see each other.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0)
    return fail("IP_MULTICAST_TTL");
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0)
    return fail("IP_MULTICAST_LOOP");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5353);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail("bind");
  // Makes poll in run() return as soon as a job is queued.
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return fail("eventfd");
  std::shared_ptr<Responder> r(new Responder(fd, wake, std::move(filter)));
  // The thread holds a raw pointer: a shared_ptr would keep the responder alive, and the
  // destructor, which joins the thread, would never run.
  r->thread_ = std::thread([raw = r.get()] { raw->run(); });
  return r;
}

Responder::Responder(int socket_fd, int wake_fd, InterfaceFilter filter)
    : fd_(socket_fd),
      wake_fd_(wake_fd),
      filter_(std::move(filter)),
      core_([this](const Name& type, const ResolvedService& s) {
        // Runs on the responder thread, inside core calls. A type whose browse was stopped has no
        // entry, and its result is dropped.
        auto it = browse_events_.find(lower_name(type));
        if (it != browse_events_.end()) it->second->push(s);
      }) {}

Responder::~Responder() {
  {
    std::lock_guard lock(mutex_);
    // Without an earlier shutdown() the goodbyes are queued here as the last job; after one, only
    // the join is left. The descriptors are closed after the join because the thread uses them
    // until it ends.
    if (!stopping_) {
      stopping_ = true;
      jobs_.push_back([this] {
        std::vector<Outgoing> out;
        core_.shutdown(out);
        send(out);
      });
    }
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_fd_);
}

Result<void, std::string> Responder::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that guards the setting of the flag, so an accepted job lies ahead of
    // the shutdown job in the queue and still runs.
    if (stopping_) return unexpected(kNotDelivered);
    jobs_.push_back(std::move(job));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  return {};
}

Result<std::string, std::string> Responder::register_service(ServiceDescription service) {
  std::string key = lower_key(service.full_name());
  {
    std::lock_guard lock(mutex_);
    // Recorded before the job is posted so that current_full_name can answer at once. After a
    // rename publish_names changes the text, while the key keeps the first name.
    names_[key] = name_to_text(service.full_name());
  }
  auto posted = post([this, s = std::move(service)]() mutable {
    core_.add_service(std::move(s), Clock::now());
  });
  if (!posted) return unexpected(posted.error());
  return key;
}

Result<Responder::Reply, std::string> Responder::unregister(const std::string& key) {
  auto reply = std::make_shared<EventChannel<bool>>();
  auto posted = post([this, key, reply] {
    std::vector<Outgoing> out;
    bool removed = core_.remove_service(key, out);
    // Sending comes before the reply, so whoever receives the reply knows that step is over. An
    // unknown key yields false.
    send(out);
    {
      std::lock_guard lock(mutex_);
      names_.erase(key);
    }
    reply->push(removed);
  });
  if (!posted) return unexpected(posted.error());
  return reply;
}

Result<Responder::Reply, std::string> Responder::shutdown() {
  auto reply = std::make_shared<EventChannel<bool>>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return unexpected(kNotDelivered);
    // Flag and job are set under one lock, and run() reads both under it, so it cannot see the
    // flag without the goodbyes.
    stopping_ = true;
    jobs_.push_back([this, reply] {
      std::vector<Outgoing> out;
      core_.shutdown(out);
      send(out);
      reply->push(true);
    });
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  return reply;
}

Result<Responder::Events, std::string> Responder::browse(const Name& type) {
  auto events = std::make_shared<EventChannel<ResolvedService>>();
  auto posted = post([this, type, events] {
    auto& slot = browse_events_[lower_name(type)];
    // A second browse of the same type takes over: the earlier channel is closed, which releases
    // its waiting reader.
    if (slot) slot->close();
    slot = events;
    core_.browse(type, Clock::now());
  });
  if (!posted) return unexpected(posted.error());
  return events;
}

Result<void, std::string> Responder::stop_browse(const Name& type) {
  return post([this, type] {
    core_.stop_browse(type);
    auto it = browse_events_.find(lower_name(type));
    if (it != browse_events_.end()) {
      it->second->close();
      browse_events_.erase(it);
    }
  });
}

std::optional<std::string> Responder::current_full_name(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(key);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void Responder::publish_names() {
  std::lock_guard lock(mutex_);
  for (auto& [key, text] : names_) {
    auto current = core_.current_full_name(key);
    // A service whose add job has not run yet is unknown to the core, so its recorded text stands.
    if (current) text = name_to_text(*current);
  }
}

void Responder::refresh_interfaces(Clock::time_point now) {
  ifaddrs* list = nullptr;
  // On failure the previous addresses and memberships stay in force until the next refresh.
  if (::getifaddrs(&list) != 0) return;
  std::vector<Ipv4> found;
  std::vector<LocalNetwork> networks;
  for (ifaddrs* e = list; e; e = e->ifa_next) {
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
    Ipv4 a;
    std::memcpy(a.data(), &sin->sin_addr, 4);
    // Every interface's network counts as directly connected, whether the filter lets the
    // responder announce there or not. A point-to-point link is its peer alone.
    LocalNetwork net{a, {255, 255, 255, 255}};
    if (e->ifa_netmask && !(e->ifa_flags & IFF_POINTOPOINT)) {
      std::memcpy(net.netmask.data(),
                  &reinterpret_cast<const sockaddr_in*>(e->ifa_netmask)->sin_addr, 4);
    }
    networks.push_back(net);
    if (filter_ && !filter_(*e)) continue;
    found.push_back(a);
  }
  core_.set_local_networks(std::move(networks));
  ::freeifaddrs(list);
  // The binary searches below, and those on `joined_` at the next refresh, need sorted lists.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  for (const auto& a : found) {
    if (std::binary_search(joined_.begin(), joined_.end(), a)) continue;
    ip_mreq m{};
    ::inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
    std::memcpy(&m.imr_interface, a.data(), 4);
    // EADDRINUSE means this socket already joined there; either way the address is in use.
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  for (const auto& a : joined_) {
    if (std::binary_search(found.begin(), found.end(), a)) continue;
    ip_mreq m{};
    ::inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
    std::memcpy(&m.imr_interface, a.data(), 4);
    ::setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
  }
  joined_ = found;
  core_.set_interface_addresses(found, now);
}

void Responder::send(const std::vector<Outgoing>& out) {
  for (const auto& o : out) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (o.unicast_to) {
      std::memcpy(&to.sin_addr, o.unicast_to->first.data(), 4);
      to.sin_port = htons(o.unicast_to->second);
      ::sendto(fd_, o.packet.data(), o.packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      continue;
    }
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    to.sin_port = htons(5353);
    // One copy out of every interface address: the kernel would otherwise pick one interface.
    for (const auto& a : joined_) {
      in_addr ifa;
      std::memcpy(&ifa, a.data(), 4);
      // Fails for an address that has just vanished; skipping it keeps the copy from leaving by
      // the interface selected before.
      if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) < 0) continue;
      ::sendto(fd_, o.packet.data(), o.packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
}

void Responder::run() {
  // Due at once, so the first pass fills `joined_` before any job or probe; send() would otherwise
  // have no interface to multicast from.
  auto next_refresh = Clock::now();
  std::vector<std::uint8_t> buf(9000);
  bool finished = false;
  while (!finished) {
    auto now = Clock::now();
    if (now >= next_refresh) {
      refresh_interfaces(now);
      next_refresh = now + kInterfaceRefresh;
    }
    std::deque<std::function<void()>> jobs;
    {
      // Jobs run without the lock, because the unregister job takes `mutex_` itself. The flag is
      // read together with the queue, so when it is set the goodbyes are in this batch or already
      // ran, and the loop may end after it.
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
      finished = stopping_;
    }
    for (auto& job : jobs) job();
    if (finished) break;

    std::vector<Outgoing> out;
    core_.on_timer(Clock::now(), out);
    send(out);
    publish_names();
    cached_.store(core_.cached_records());

    auto wake_at = next_refresh;
    if (auto d = core_.next_deadline(); d && *d < wake_at) wake_at = *d;
    // An overdue deadline gives a negative wait, which is clamped to 0 so that poll only looks and
    // returns.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - Clock::now()).count();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, 2000)));
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      // One read resets the counter however many writes came before. The queue is swapped after
      // it, so no job is missed.
      [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
    }
    if (fds[0].revents & POLLIN) {
      // The limit lets jobs and timers have their turn during a flood; packets left in the socket
      // make the next poll return at once.
      for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        Ipv4 src;
        std::memcpy(src.data(), &from.sin_addr, 4);
        std::vector<Outgoing> replies;
        core_.on_packet(std::span(buf.data(), static_cast<std::size_t>(n)), src,
                        ntohs(from.sin_port), Clock::now(), replies);
        send(replies);
      }
      publish_names();
      cached_.store(core_.cached_records());
    }
  }
  // Wakes readers waiting in pop_until, which would otherwise sit out their deadline.
  for (auto& [type, events] : browse_events_) events->close();
  browse_events_.clear();
}

}  // namespace vardel::mdns
