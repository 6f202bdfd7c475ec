/*
 * Advertises this host over multicast DNS and finds other hosts that do the same. start_mdns
 * builds a service description, checks that it fits DNS's limits, registers it with a new
 * responder and stores both in the slot; stop_mdns empties the slot and says goodbye. browse_hosts
 * borrows the slot's responder, or makes a temporary one when nothing is registered, and turns
 * what it resolves into DiscoveredHost values. The slot's mutex guards the registration and the
 * poisoned flag. Starting and stopping hold it throughout, browsing only while it copies the
 * registration.
 */
#include "mdns/mdns.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include "common/log.hpp"
#include "office/fsx.hpp"
#include "office/office.hpp"

namespace vardel {
namespace {

constexpr auto kUnregisterWait = std::chrono::milliseconds(500);
constexpr auto kBrowseWindow = std::chrono::seconds(3);

// Marks the slot poisoned when an exception unwinds through a holder, as the next holder must
// learn that the registration may be half made.
class SlotGuard {
 public:
  SlotGuard(std::mutex& m, bool& poisoned) : lock_(m), poisoned_(poisoned) {}
  ~SlotGuard() {
    // Compares counts instead of testing for any exception, so a guard created while another
    // exception is already unwinding does not poison the slot by itself. This body runs before
    // lock_ is released, so the flag is written under the mutex.
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  bool poisoned() const { return poisoned_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool& poisoned_;
  int exceptions_ = std::uncaught_exceptions();
};

std::string node_name() {
  utsname u{};
  // Failure gives an empty name, for which the label functions below have fallbacks.
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

// One DNS label for this machine's SRV target: letters, digits and hyphens of the node name's
// first label.
std::string dns_host_label() {
  std::string n = node_name();
  n = n.substr(0, n.find('.'));
  std::string out;
  for (char c : n) {
    // Works byte by byte, so a letter of two UTF-8 bytes becomes two hyphens.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(ok ? c : '-');
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 63) out.resize(63);
  // Reached with nothing left when the node name is empty or its first label has no letters or
  // digits.
  return out.empty() ? "vardel" : out;
}

// The instance name a person sees in a browser of services: the host label, cut to the 63 bytes
// a label may hold without splitting a character.
std::string instance_name() {
  std::string label = host_label();
  if (label.size() > 63) {
    // label[cut] is the first byte to be dropped. If it continues a character, the cut moves back
    // to that character's start: for a two-byte character at 62 and 63, 62 bytes are kept.
    std::size_t cut = 63;
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    label.resize(cut);
  }
  // Dots are legal inside a label, but name_to_text does not escape them, so one here would read
  // as a label boundary. The replacement keeps the length.
  std::replace(label.begin(), label.end(), '.', '-');
  return label;
}

std::string dotted(const mdns::Ipv4& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// RFC 6763 6.4: the first property of a key counts; a property without "=" has no value.
std::optional<std::string> txt_property(const std::vector<std::string>& txt, std::string_view key) {
  for (const auto& entry : txt) {
    // Only the first "=" separates, so "host=a=b" has the value "a=b". Entries with an empty key
    // are skipped. A value that is not UTF-8 is returned as empty, so the property still counts as
    // present and later duplicates are not tried.
    auto eq = entry.find('=');
    std::string_view k = std::string_view(entry).substr(0, eq);
    if (k.empty() || !ascii_iequal(k, key)) continue;
    if (eq == std::string::npos) return std::string();
    std::string value = entry.substr(eq + 1);
    if (!is_valid_utf8(value)) return std::string();
    return value;
  }
  return std::nullopt;
}

}  // namespace

bool MdnsSlot::registered() const {
  // Waits while a start or stop is under way, so the answer is never taken from the middle of one.
  std::lock_guard lock(mutex_);
  return registration_.has_value();
}

// Used both to list addresses and as the responder's interface filter, so the two agree on what
// belongs to the LAN. Loopback and point-to-point links, such as many VPN tunnels, are left out,
// as is IPv6.
bool is_lan_ipv4_interface(const ifaddrs& entry) {
  // getifaddrs may report an interface without an address, so the null check must come first.
  if (!entry.ifa_addr || entry.ifa_addr->sa_family != AF_INET) return false;
  const auto* sin = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
  auto first = static_cast<std::uint8_t>(ntohl(sin->sin_addr.s_addr) >> 24);
  if (first == 127) return false;
  return (entry.ifa_flags & IFF_POINTOPOINT) == 0;
}

std::vector<std::string> local_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> out;
  for (ifaddrs* e = list; e; e = e->ifa_next) {
    if (!is_lan_ipv4_interface(*e)) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string host_label_of(std::string_view node) {
  // Decoded to code points because white space outside ASCII takes several bytes in UTF-8.
  std::u32string s = decode_utf8_lossy(node);
  while (!s.empty() && is_unicode_white_space(s.front())) s.erase(s.begin());
  while (!s.empty() && is_unicode_white_space(s.back())) s.pop_back();
  static constexpr std::u32string_view kLocal = U".local";
  // Repeats, so "pc.local.local" becomes "pc". The match is case-sensitive, and a name that is
  // nothing but ".local" falls through to the default.
  while (s.size() >= kLocal.size() && std::u32string_view(s).substr(s.size() - kLocal.size()) == kLocal)
    s.resize(s.size() - kLocal.size());
  if (s.empty()) return "Vardel host";
  return encode_utf8(s);
}

std::string host_label() { return host_label_of(node_name()); }

std::string mdns_host_name() { return dns_host_label() + ".local"; }

mdns::ServiceDescription host_service_description(bool auto_addresses,
                                                  const std::vector<std::string>& addresses,
                                                  std::uint16_t http_port, std::uint16_t ws_port) {
  mdns::ServiceDescription d;
  d.service_type = mdns::name_from_text(kMdnsServiceType);
  d.instance = instance_name();
  d.host_label = dns_host_label();
  d.auto_addresses = auto_addresses;
  // In automatic mode the given addresses are ignored and the list stays empty.
  if (!auto_addresses) {
    for (const auto& text : addresses) {
      in_addr a{};
      // Text that is not an IPv4 address is skipped without failing the others.
      if (::inet_pton(AF_INET, text.c_str(), &a) != 1) continue;
      mdns::Ipv4 ip;
      // in_addr is in network byte order, so the octets land in ip in the order they are written.
      std::memcpy(ip.data(), &a, 4);
      d.addresses.push_back(ip);
    }
  }
  d.port = http_port;
  // discovered_host_from reads these three keys on the other side; renaming one here would hide
  // its value from hosts that look for the old key.
  d.txt = {fmt::format("ver={}", program_version()), fmt::format("ws={}", ws_port),
           fmt::format("host={}", host_label())};
  return d;
}

Result<void, std::string> start_mdns(MdnsSlot& slot, std::uint16_t http_port, std::uint16_t ws_port) {
  SlotGuard guard(slot.mutex_, slot.poisoned_);
  if (guard.poisoned()) return unexpected(std::string("mDNS responder mutex poisoned"));
  // Starting twice is a success that keeps the existing registration and its ports.
  if (slot.registration_) return {};
  std::vector<std::string> addresses = local_ipv4_addresses();
  bool automatic = slot.auto_addresses_;
  // Also a success, but the slot stays empty, so a later call tries again.
  if (!automatic && addresses.empty()) {
    log::info(kMdnsLogTarget, "mDNS: no non-loopback IPs available, skipping registration");
    return {};
  }
  mdns::ServiceDescription desc = host_service_description(automatic, addresses, http_port, ws_port);
  // The description is refused when its names or TXT strings do not fit DNS's limits.
  {
    // The probe is encoded only to learn whether it fits and is never sent. It runs before a
    // responder exists, so a refusal leaves nothing to undo.
    mdns::Message probe;
    probe.questions.push_back({desc.full_name(), mdns::kTypeAny, mdns::kClassIn, false});
    probe.questions.push_back({desc.host_name(), mdns::kTypeAny, mdns::kClassIn, false});
    mdns::Record txt;
    txt.name = desc.full_name();
    txt.type = mdns::kTypeTxt;
    txt.txt = desc.txt;
    probe.answers.push_back(txt);
    if (auto ok = mdns::encode_message(probe); !ok)
      return unexpected(fmt::format("Failed to build mDNS ServiceInfo: {}", ok.error()));
  }
  // The name and address count are taken now because desc is moved into the responder below.
  std::string host_name = mdns::name_to_text(desc.host_name());
  std::size_t listed = desc.addresses.size();
  auto responder = mdns::Responder::create(is_lan_ipv4_interface);
  if (!responder) return unexpected(fmt::format("Failed to create mDNS daemon: {}", responder.error()));
  auto key = (*responder)->register_service(std::move(desc));
  if (!key) return unexpected(fmt::format("Failed to register mDNS service: {}", key.error()));
  if (automatic) {
    log::info(kMdnsLogTarget, "mDNS: advertising {} on port {}, following this machine's LAN addresses",
              host_name, http_port);
  } else {
    log::info(kMdnsLogTarget, "mDNS: advertising {} on port {} ({} IPs)", host_name, http_port, listed);
  }
  // The slot is filled as the last step, so each error return above leaves it empty and a later
  // start may try again.
  slot.registration_ = MdnsSlot::Registration{*key, std::move(*responder)};
  return {};
}

void stop_mdns(MdnsSlot& slot) {
  SlotGuard guard(slot.mutex_, slot.poisoned_);
  if (guard.poisoned() || !slot.registration_) return;
  // The registration leaves the slot before anything can fail, so the slot counts as stopped even
  // when the steps below only log warnings.
  MdnsSlot::Registration reg = std::move(*slot.registration_);
  slot.registration_.reset();
  auto reply = reg.responder->unregister(reg.key);
  if (!reply) {
    log::warn(kMdnsLogTarget, "mDNS unregister failed: {}", reply.error());
  } else {
    (void)(*reply)->pop_until(mdns::Clock::now() + kUnregisterWait);
  }
  // Attempted even if unregistering failed. The mutex is still held, so a new start waits until
  // this is finished.
  if (auto down = reg.responder->shutdown(); !down) {
    log::warn(kMdnsLogTarget, "mDNS daemon shutdown failed: {}", down.error());
  }
  // Dropping the last handle joins the responder's thread, which ends right after its goodbyes.
}

struct MdnsSlotAccess {
  // Copies the registration out under the lock, so a browse of several seconds does not hold up
  // start or stop. The copy shares the responder, which therefore outlives a stop that happens
  // meanwhile.
  static std::optional<MdnsSlot::Registration> registration(MdnsSlot& slot, bool& poisoned) {
    std::lock_guard lock(slot.mutex_);
    poisoned = slot.poisoned_;
    return slot.registration_;
  }
};

Result<void, std::string> stop_host_browse(mdns::Responder& responder) {
  return responder.stop_browse(mdns::name_from_text(kMdnsServiceType));
}

std::optional<std::uint16_t> parse_ws_port(std::string_view text) {
  // One leading "+" is accepted, so "+7001" is 7001. A value such as 70000 is refused, since the
  // cast below would silently wrap it.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto v = parse_decimal_u64(text);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

DiscoveredHost discovered_host_from(const mdns::ResolvedService& s) {
  DiscoveredHost h;
  // An empty "host" property counts as none, and the name then comes from the service's host name
  // without its final dot, such as "pc.local".
  auto host = txt_property(s.txt, "host");
  if (host && !host->empty()) {
    h.name = *host;
  } else {
    std::string target = mdns::name_to_text(s.host_name);
    while (!target.empty() && target.back() == '.') target.pop_back();
    h.name = target;
  }
  h.full_name = mdns::name_to_text(s.full_name);
  for (const auto& a : s.ipv4) h.ips.push_back(dotted(a));
  h.port = s.port;
  // ws_port stays unset both when the property is absent and when it is not a valid port.
  if (auto ws = txt_property(s.txt, "ws")) h.ws_port = parse_ws_port(*ws);
  h.version = txt_property(s.txt, "ver");
  return h;
}

Json discovered_host_json(const DiscoveredHost& h) {
  Json j = Json::object();
  j["name"] = h.name;
  j["fullName"] = h.full_name;
  j["ips"] = h.ips;
  j["port"] = h.port;
  // Unknown values are written as null, so the key is present in every object.
  j["wsPort"] = h.ws_port ? Json(*h.ws_port) : Json(nullptr);
  j["version"] = h.version ? Json(*h.version) : Json(nullptr);
  return j;
}

// Blocks the calling thread for up to kBrowseWindow, so it does not belong on an event loop.
// Failures give an empty list.
std::vector<DiscoveredHost> browse_hosts(MdnsSlot& slot) {
  bool poisoned = false;
  auto reg = MdnsSlotAccess::registration(slot, poisoned);
  if (poisoned) return {};
  std::shared_ptr<mdns::Responder> responder;
  // Records who owns the responder: a temporary one must be shut down on every way out, while the
  // slot's own must keep running and has only its browse stopped.
  bool temporary = !reg;
  if (reg) {
    responder = reg->responder;
  } else {
    auto made = mdns::Responder::create(is_lan_ipv4_interface);
    if (!made) {
      log::warn(kMdnsLogTarget, "mDNS discover: failed to create daemon: {}", made.error());
      return {};
    }
    responder = std::move(*made);
  }
  auto events = responder->browse(mdns::name_from_text(kMdnsServiceType));
  if (!events) {
    log::warn(kMdnsLogTarget, "mDNS browse failed: {}", events.error());
    if (temporary) (void)responder->shutdown();
    return {};
  }
  std::vector<DiscoveredHost> found;
  auto deadline = mdns::Clock::now() + kBrowseWindow;
  while (mdns::Clock::now() < deadline) {
    auto event = (*events)->pop_until(deadline);
    if (!event) break;
    DiscoveredHost host = discovered_host_from(*event);
    auto same = std::find_if(found.begin(), found.end(),
                             [&](const DiscoveredHost& h) { return h.full_name == host.full_name; });
    // A service may be reported again with newer data; the later report replaces the earlier in
    // place, so each full name is listed once.
    if (same != found.end()) {
      *same = std::move(host);
    } else {
      found.push_back(std::move(host));
    }
  }
  if (temporary) {
    (void)responder->shutdown();
  } else {
    (void)stop_host_browse(*responder);
    // The own name as it stands once the browse is over: a host that started moments ago may
    // still be probing, and when its first choice meets another host's, it renames itself
    // meanwhile. Read at the start, the other host would be hidden and this one listed.
    if (auto own = responder->current_full_name(reg->key)) {
      std::erase_if(found, [&](const DiscoveredHost& h) { return h.full_name == *own; });
    }
  }
  return found;
}

}  // namespace vardel
