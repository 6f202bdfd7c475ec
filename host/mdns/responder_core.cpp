/*
 * Decides what an mDNS responder says and remembers, without a socket, thread or lock of its own:
 * time and packets come in as arguments, and packets to send are appended to `out`. A service
 * moves from probing through announcing to established as on_timer is called, and a conflict seen
 * by on_packet sends it back to probing under a new name. Browses send their queries from
 * on_timer; responses pass through check_conflicts, cache_records and resolve_browses, which
 * reports an instance once its SRV and TXT records are cached. The caller must serialise the calls
 * and use next_deadline to time on_timer.
 */
#include "mdns/responder_core.hpp"

#include <algorithm>
#include <set>

namespace vardel::mdns {
namespace {

constexpr std::uint32_t kHostTtl = 120;    // records that carry the host name
constexpr std::uint32_t kOtherTtl = 4500;  // the others (RFC 6762 section 10)
constexpr auto kProbeInterval = std::chrono::milliseconds(250);
constexpr auto kAnnounceInterval = std::chrono::milliseconds(1000);
constexpr auto kFollowUpInterval = std::chrono::milliseconds(1000);
constexpr auto kMaxBrowseInterval = std::chrono::minutes(60);

const Name& services_enumeration_name() {
  static const Name n = name_from_text("_services._dns-sd._udp.local.");
  return n;
}

// DNS names compare without regard to ASCII case, so this folded text is the key of the service,
// browse and cache maps alike.
std::string key_of(const Name& n) {
  std::string k = name_to_text(n);
  for (auto& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return k;
}

// TTL and the cache-flush bit do not count: a goodbye with TTL 0 must match the cached record it
// ends, and a known answer with less life left must match ours.
bool same_record(const Record& a, const Record& b) {
  if (a.type != b.type || !names_equal(a.name, b.name)) return false;
  // The common types compare their data directly: a packet is compared with the whole cache,
  // and encoding both sides each time costs far more than the packet did to send.
  switch (a.type) {
    case kTypePtr:
      return names_equal(a.target, b.target);
    case kTypeA:
      return a.a == b.a;
    default:
      return a.canonical_rdata() == b.canonical_rdata();
  }
}

Record make_ptr(const Name& name, const Name& target, std::uint32_t ttl) {
  Record r;
  r.name = name;
  r.type = kTypePtr;
  r.ttl = ttl;
  r.target = target;
  return r;
}

}  // namespace

Name ServiceDescription::full_name() const {
  // The instance goes in as one label, so a dot inside it does not split it.
  Name n{instance};
  n.insert(n.end(), service_type.begin(), service_type.end());
  return n;
}

Name ServiceDescription::host_name() const { return Name{host_label, "local"}; }

ResponderCore::ResponderCore(ResolvedCallback on_resolved) : on_resolved_(std::move(on_resolved)) {}

std::string ResponderCore::add_service(ServiceDescription desc, Clock::time_point now) {
  Service s;
  // The names as first asked for are kept aside, because rename() builds each new candidate from
  // them.
  s.base_instance = desc.instance;
  s.base_host = desc.host_label;
  s.desc = std::move(desc);
  s.next = now;
  // The key comes from the first full name and stays the same through renames, so a caller can
  // keep using the one it was given. Adding a service under an existing key replaces the earlier
  // one.
  std::string key = key_of(s.desc.full_name());
  services_[key] = std::move(s);
  return key;
}

std::optional<Name> ResponderCore::current_full_name(const std::string& key) const {
  auto it = services_.find(key);
  if (it == services_.end()) return std::nullopt;
  return it->second.desc.full_name();
}

bool ResponderCore::remove_service(const std::string& key, std::vector<Outgoing>& out) {
  auto it = services_.find(key);
  if (it == services_.end()) return false;
  // Nothing was announced while probing, so there is nothing to take back.
  if (it->second.phase != Phase::probing) send_announcement(it->second, true, out);
  services_.erase(it);
  return true;
}

void ResponderCore::shutdown(std::vector<Outgoing>& out) {
  for (auto& [key, s] : services_)
    if (s.phase != Phase::probing) send_announcement(s, true, out);
  services_.clear();
  browses_.clear();
}

void ResponderCore::set_interface_addresses(std::vector<Ipv4> addresses, Clock::time_point now) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  // Both lists are sorted and free of duplicates, so the same set in another order stops here and
  // a periodic refresh causes no traffic.
  if (addresses == interface_addresses_) return;
  interface_addresses_ = std::move(addresses);
  // Services that follow the machine's addresses announce the new set at once.
  for (auto& [key, s] : services_) {
    // A service still probing or announcing needs no push: it has an announcement ahead of it, and
    // records_of reads the address list afresh each time. The names are already held, so an
    // established one goes back to announcing, not to probing.
    if (s.desc.auto_addresses && s.phase == Phase::established) {
      s.phase = Phase::announcing;
      s.step = 0;
      s.next = now;
    }
  }
}

std::vector<Ipv4> ResponderCore::addresses_of(const Service& s) const {
  return s.desc.auto_addresses ? interface_addresses_ : s.desc.addresses;
}

// The one source for probes, announcements, goodbyes, answers and the conflict check, so these
// agree on what the service owns. The PTR records carry no cache-flush bit because many hosts
// share those names, and a flush would wipe the others from peers' caches. A goodbye is the same
// set with TTL 0.
std::vector<Record> ResponderCore::records_of(const Service& s, bool goodbye) const {
  std::vector<Record> out;
  const Name full = s.desc.full_name();
  const Name host = s.desc.host_name();
  out.push_back(make_ptr(s.desc.service_type, full, goodbye ? 0 : kOtherTtl));
  out.push_back(make_ptr(services_enumeration_name(), s.desc.service_type, goodbye ? 0 : kOtherTtl));
  Record srv;
  srv.name = full;
  srv.type = kTypeSrv;
  srv.cache_flush = true;
  srv.ttl = goodbye ? 0 : kHostTtl;
  srv.port = s.desc.port;
  srv.target = host;
  out.push_back(srv);
  Record txt;
  txt.name = full;
  txt.type = kTypeTxt;
  txt.cache_flush = true;
  txt.ttl = goodbye ? 0 : kOtherTtl;
  txt.txt = s.desc.txt;
  out.push_back(txt);
  for (const auto& a : addresses_of(s)) {
    Record r;
    r.name = host;
    r.type = kTypeA;
    r.cache_flush = true;
    r.ttl = goodbye ? 0 : kHostTtl;
    r.a = a;
    out.push_back(r);
  }
  return out;
}

void ResponderCore::emit(Message m, std::vector<Outgoing>& out,
                         std::optional<std::pair<Ipv4, std::uint16_t>> to) {
  auto bytes = encode_message(m);
  if (!bytes) return;  // only a description we refused to build could get here
  out.push_back(Outgoing{std::move(*bytes), to});
}

// Asks whether anyone holds the two names and lists the records we mean to claim as authorities. A
// host probing for the same name at the same moment can compare them with its own, as tie_break in
// check_conflicts does.
void ResponderCore::send_probe(Service& s, std::vector<Outgoing>& out) {
  Message m;
  Question q1{s.desc.full_name(), kTypeAny, kClassIn, s.step == 0};
  Question q2{s.desc.host_name(), kTypeAny, kClassIn, s.step == 0};
  m.questions = {q1, q2};
  for (auto& r : records_of(s, false)) {
    if (r.type == kTypePtr) continue;  // shared records are not probed for
    r.cache_flush = false;             // authority records in a probe carry no flush bit
    m.authorities.push_back(std::move(r));
  }
  emit(std::move(m), out);
}

void ResponderCore::send_announcement(const Service& s, bool goodbye,
                                      std::vector<Outgoing>& out) {
  Message m;
  // The response bit (0x8000) together with the authoritative-answer bit (0x0400).
  m.flags = 0x8400;
  m.answers = records_of(s, goodbye);
  emit(std::move(m), out);
}

void ResponderCore::rename(Service& s, bool instance, bool host, Clock::time_point now) {
  // Built from the base name and not from the current one, so after "Desk (2)" comes "Desk (3)"
  // and not "Desk (2) (3)".
  if (instance) s.desc.instance = s.base_instance + " (" + std::to_string(++s.instance_suffix) + ")";
  if (host) s.desc.host_label = s.base_host + "-" + std::to_string(++s.host_suffix);
  // The whole service starts over even if only one name changed, and answer_query leaves it out
  // until the new names have been probed.
  s.phase = Phase::probing;
  s.step = 0;
  s.next = now;
}

void ResponderCore::check_conflicts(const Message& m, bool probe_query, Clock::time_point now) {
  for (auto& [key, s] : services_) {
    const Name full = s.desc.full_name();
    const Name host = s.desc.host_name();
    std::vector<Record> ours = records_of(s, false);
    // Our own multicasts are looped back to us, so records equal to ours must not count as a
    // conflict.
    auto is_ours = [&](const Record& r) {
      return std::any_of(ours.begin(), ours.end(), [&](const Record& o) { return same_record(o, r); });
    };
    bool instance_conflict = false, host_conflict = false;
    if (!probe_query) {
      for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& r : *section) {
          // A goodbye gives a name up, so TTL 0 is no claim to it.
          if (r.ttl == 0 || is_ours(r)) continue;
          // Different SRV or TXT data at our full name costs us the instance name, and a different
          // address at our host name costs us the host name. This holds in every phase, so an
          // established service can be renamed too.
          if ((r.type == kTypeSrv || r.type == kTypeTxt) && names_equal(r.name, full))
            instance_conflict = true;
          if (r.type == kTypeA && names_equal(r.name, host)) host_conflict = true;
        }
      }
    } else if (s.phase == Phase::probing) {
      // Simultaneous probes: the lexicographically later set of records wins (RFC 6762 8.2).
      auto tie_break = [&](const Name& name) {
        // Returns true when we lose. Each record becomes its class, type and data bytes; both
        // lists are sorted and compared as wholes. If the first difference is an address ending in
        // 20 on our side and 30 on theirs, ours sorts first, so we rename and the other host keeps
        // the name. Equal lists lose nothing, which covers our own probe looped back.
        std::vector<std::vector<std::uint8_t>> theirs, mine;
        auto sort_key = [](const Record& r) {
          std::vector<std::uint8_t> k{static_cast<std::uint8_t>(r.klass >> 8),
                                      static_cast<std::uint8_t>(r.klass),
                                      static_cast<std::uint8_t>(r.type >> 8),
                                      static_cast<std::uint8_t>(r.type)};
          auto d = r.canonical_rdata();
          k.insert(k.end(), d.begin(), d.end());
          return k;
        };
        for (const auto& r : m.authorities)
          if (names_equal(r.name, name)) theirs.push_back(sort_key(r));
        for (const auto& r : ours)
          if (r.type != kTypePtr && names_equal(r.name, name)) mine.push_back(sort_key(r));
        // Nothing is claimed under this name, so the probe concerns another one.
        if (theirs.empty()) return false;
        std::sort(theirs.begin(), theirs.end());
        std::sort(mine.begin(), mine.end());
        return std::lexicographical_compare(mine.begin(), mine.end(), theirs.begin(), theirs.end());
      };
      instance_conflict = tie_break(full);
      host_conflict = tie_break(host);
    }
    if (instance_conflict || host_conflict) rename(s, instance_conflict, host_conflict, now);
  }
}

void ResponderCore::set_local_networks(std::vector<LocalNetwork> networks) {
  local_networks_ = std::move(networks);
}

bool ResponderCore::on_local_network(Ipv4 source) const {
  if (source[0] == 127) return true;
  return std::any_of(local_networks_.begin(), local_networks_.end(), [&](const LocalNetwork& n) {
    for (std::size_t i = 0; i < 4; ++i) {
      if ((source[i] & n.netmask[i]) != (n.address[i] & n.netmask[i])) return false;
    }
    return true;
  });
}

void ResponderCore::answer_query(const Message& m, Ipv4 from, std::uint16_t from_port,
                                 std::vector<Outgoing>& out) {
  // Another source port marks a plain DNS resolver, which is answered by unicast and only on a
  // directly connected network.
  const bool legacy = from_port != 5353;
  if (legacy && !on_local_network(from)) return;
  std::vector<Record> answers, additionals;
  auto add_unique = [](std::vector<Record>& list, const Record& r) {
    if (std::none_of(list.begin(), list.end(), [&](const Record& o) { return same_record(o, r); }))
      list.push_back(r);
  };
  for (const auto& q : m.questions) {
    if (q.klass != kClassIn && q.klass != 255) continue;
    for (const auto& [key, s] : services_) {
      // Until probing is over the names are not ours, and an answer would claim them.
      if (s.phase == Phase::probing) continue;
      const Name full = s.desc.full_name();
      const Name host = s.desc.host_name();
      auto records = records_of(s, false);
      auto pick = [&](std::uint16_t type, const Name& name) {
        std::vector<Record> v;
        for (const auto& r : records)
          if (r.type == type && names_equal(r.name, name)) v.push_back(r);
        return v;
      };
      bool any = q.type == kTypeAny;
      auto extend = [&](std::vector<Record>& list, const std::vector<Record>& v) {
        for (const auto& r : v) add_unique(list, r);
      };
      if ((any || q.type == kTypePtr) && names_equal(q.name, s.desc.service_type)) {
        // The SRV, TXT and address records go along as additionals, so one reply is enough to
        // resolve the instance without further questions.
        extend(answers, pick(kTypePtr, s.desc.service_type));
        extend(additionals, pick(kTypeSrv, full));
        extend(additionals, pick(kTypeTxt, full));
        extend(additionals, pick(kTypeA, host));
      }
      if ((any || q.type == kTypePtr) && names_equal(q.name, services_enumeration_name()))
        extend(answers, pick(kTypePtr, services_enumeration_name()));
      if (names_equal(q.name, full)) {
        if (any || q.type == kTypeSrv) extend(answers, pick(kTypeSrv, full));
        if (any || q.type == kTypeTxt) extend(answers, pick(kTypeTxt, full));
        // If the question is for a type we do not hold, no answer is added, and the early return
        // below drops these addresses as well.
        extend(additionals, pick(kTypeA, host));
      }
      if ((any || q.type == kTypeA) && names_equal(q.name, host)) extend(answers, pick(kTypeA, host));
    }
  }
  // Known-answer suppression (RFC 6762 7.1): leave out what the asker still holds for at
  // least half of its lifetime.
  auto known = [&](const Record& r) {
    // For a PTR record of TTL 4500 the asker must still report at least 2250 seconds, for an
    // address record of TTL 120 at least 60. The test uses our full TTL, so it has to come before
    // the cut for legacy askers below.
    return std::any_of(m.answers.begin(), m.answers.end(),
                       [&](const Record& k) { return same_record(k, r) && k.ttl >= r.ttl / 2; });
  };
  answers.erase(std::remove_if(answers.begin(), answers.end(), known), answers.end());
  if (answers.empty()) return;
  additionals.erase(std::remove_if(additionals.begin(), additionals.end(),
                                   [&](const Record& r) {
                                     // Several questions, or one for any type, can select a record
                                     // for both sections; it then stays among the answers only.
                                     return std::any_of(answers.begin(), answers.end(),
                                                        [&](const Record& a) { return same_record(a, r); });
                                   }),
                    additionals.end());
  Message reply;
  reply.flags = 0x8400;
  if (legacy) {
    // A one-shot resolver on another port gets a conventional unicast DNS reply (RFC 6762 6.7).
    reply.id = m.id;
    reply.questions = m.questions;
    for (auto* list : {&answers, &additionals})
      for (auto& r : *list) {
        // Such a resolver does not follow later multicasts, goodbyes included, so it must not keep
        // the data for long. The flush bit is the top bit of the class field, which a plain DNS
        // resolver would misread.
        r.ttl = std::min<std::uint32_t>(r.ttl, 10);
        r.cache_flush = false;
      }
  }
  reply.answers = std::move(answers);
  reply.additionals = std::move(additionals);
  if (legacy) {
    emit(std::move(reply), out, std::make_pair(from, from_port));
  } else {
    emit(std::move(reply), out);
  }
}

void ResponderCore::cache_records(const Message& m, Clock::time_point now) {
  if (browses_.empty()) return;
  std::vector<const Record*> incoming;
  for (const auto* section : {&m.answers, &m.additionals})
    for (const auto& r : *section) incoming.push_back(&r);
  // What the browses need, by name: a browsed type's pointers, then the service and text of each
  // instance they name (cached or in this packet), then the addresses of those services' hosts.
  std::set<std::string> instances, hosts;
  // The chain runs from PTR to SRV to address, and each step looks at the cache and at this
  // packet, so a packet that brings all of them is kept whole whatever their order. A record that
  // nothing points to yet is dropped; if a pointer to it turns up later, resolve_browses asks for
  // it.
  for (const auto& [bkey, b] : browses_) {
    auto range = cache_.equal_range(bkey);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.record.type == kTypePtr) instances.insert(key_of(it->second.record.target));
    for (const Record* r : incoming)
      if (r->type == kTypePtr && key_of(r->name) == bkey) instances.insert(key_of(r->target));
  }
  for (const auto& inst : instances) {
    auto range = cache_.equal_range(inst);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.record.type == kTypeSrv) hosts.insert(key_of(it->second.record.target));
  }
  for (const Record* r : incoming)
    if (r->type == kTypeSrv && instances.count(key_of(r->name))) hosts.insert(key_of(r->target));
  auto wanted = [&](const Record& r) {
    const std::string key = key_of(r.name);
    switch (r.type) {
      case kTypePtr:
        return browses_.count(key) > 0;
      case kTypeSrv:
      case kTypeTxt:
        return instances.count(key) > 0;
      case kTypeA:
        return hosts.count(key) > 0;
      default:
        return false;
    }
  };
  std::erase_if(incoming, [&](const Record* r) { return !wanted(*r); });

  // A cache-flush record replaces what was known of its name and type (RFC 6762 10.2), except
  // for the other records of the same set that arrive in the same packet.
  for (const Record* r : incoming) {
    // Suppose addresses ending in 20 and 30 are cached and the packet holds 30 and 40 with the
    // flush bit: 20 is erased, 30 stays because it is in the packet, and 40 is added by the loop
    // below. Goodbyes are passed over here since they end just the one record they match.
    if (!r->cache_flush || r->ttl == 0) continue;
    auto range = cache_.equal_range(key_of(r->name));
    for (auto it = range.first; it != range.second;) {
      bool same_set = it->second.record.type == r->type;
      bool in_packet = std::any_of(incoming.begin(), incoming.end(),
                                   [&](const Record* o) { return same_record(*o, it->second.record); });
      it = same_set && !in_packet ? cache_.erase(it) : std::next(it);
    }
  }
  for (const Record* r : incoming) {
    // A longer TTL is cut to MAX_CACHE_LIFETIME, so a peer cannot pin a record beyond it.
    const auto expires =
        now + std::min<std::chrono::seconds>(std::chrono::seconds(r->ttl), MAX_CACHE_LIFETIME);
    auto range = cache_.equal_range(key_of(r->name));
    bool found = false;
    for (auto it = range.first; it != range.second;) {
      if (same_record(it->second.record, *r)) {
        if (r->ttl == 0) {
          it = cache_.erase(it);
          continue;
        }
        // Replacing the whole entry renews the expiry and also takes over the new TTL, which
        // on_timer compares with the time left.
        it->second = Cached{*r, expires};
        found = true;
      }
      ++it;
    }
    // A goodbye for a record that is not cached must not be inserted as a new one.
    if (found || r->ttl == 0) continue;
    if (cache_.size() >= MAX_CACHED_RECORDS) {
      // Full: the record closest to expiring makes room.
      auto soonest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      });
      // Records are inserted only just below, so making room first keeps the cache within
      // MAX_CACHED_RECORDS.
      cache_.erase(soonest);
    }
    cache_.emplace(key_of(r->name), Cached{*r, expires});
  }
}

void ResponderCore::resolve_browses(Clock::time_point now, std::vector<Outgoing>& out) {
  // The pointer refers into `cache_` and stays valid for the pass because nothing here changes the
  // cache.
  auto first_of = [&](const Name& name, std::uint16_t type) -> const Record* {
    auto range = cache_.equal_range(key_of(name));
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.record.type == type) return &it->second.record;
    return nullptr;
  };
  for (auto& [bkey, b] : browses_) {
    std::vector<Name> instances;
    auto range = cache_.equal_range(key_of(b.type));
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.record.type == kTypePtr) instances.push_back(it->second.record.target);
    for (const auto& inst : instances) {
      const Record* srv = first_of(inst, kTypeSrv);
      const Record* txt = first_of(inst, kTypeTxt);
      std::vector<Ipv4> ips;
      if (srv) {
        auto ar = cache_.equal_range(key_of(srv->target));
        for (auto it = ar.first; it != ar.second; ++it)
          if (it->second.record.type == kTypeA) ips.push_back(it->second.record.a);
      }
      Message follow_up;
      if (!srv) follow_up.questions.push_back({inst, kTypeSrv, kClassIn, false});
      if (!txt) follow_up.questions.push_back({inst, kTypeTxt, kClassIn, false});
      // The address question needs the SRV target, so an instance known only by its pointer takes
      // two rounds: SRV and TXT first, the address once the SRV record is there.
      if (srv && ips.empty()) follow_up.questions.push_back({srv->target, kTypeA, kClassIn, false});
      if (!follow_up.questions.empty()) {
        auto& last = b.asked[key_of(inst)];
        // A default time point means never asked. After that an instance is asked about at most
        // once per kFollowUpInterval, however many packets lead here.
        if (last == Clock::time_point{} || now - last >= kFollowUpInterval) {
          last = now;
          emit(std::move(follow_up), out);
        }
      }
      // Addresses are not required, so a host can be reported with an empty list. Once they arrive
      // the result differs from the remembered one and is reported again, while a repeated
      // announcement gives an equal result and is not.
      if (!srv || !txt) continue;
      ResolvedService rs{inst, srv->target, srv->port, std::move(ips), txt->txt};
      auto& reported = b.reported[key_of(inst)];
      if (reported == rs) continue;
      reported = rs;
      if (on_resolved_) on_resolved_(b.type, rs);
    }
    // What is remembered per instance follows the cache, so it is bounded the same way.
    std::set<std::string> current;
    for (const auto& inst : instances) current.insert(key_of(inst));
    std::erase_if(b.asked, [&](const auto& e) { return !current.count(e.first); });
    std::erase_if(b.reported, [&](const auto& e) { return !current.count(e.first); });
  }
}

void ResponderCore::browse(const Name& type, Clock::time_point now) {
  Browse b;
  b.type = type;
  b.next_query = now;
  // Browsing a type again starts from an empty memory, so instances still in the cache are
  // reported once more, this time to the new listener.
  browses_[key_of(type)] = std::move(b);
}

void ResponderCore::stop_browse(const Name& type) {
  browses_.erase(key_of(type));
  // The cache only serves browses.
  if (browses_.empty()) cache_.clear();
}

void ResponderCore::on_packet(std::span<const std::uint8_t> packet, Ipv4 from,
                              std::uint16_t from_port, Clock::time_point now,
                              std::vector<Outgoing>& out) {
  auto parsed = parse_message(packet);
  if (!parsed) return;  // malformed packets are dropped silently, as every responder does
  const Message& m = *parsed;
  if ((m.flags & 0x7800) != 0) return;  // only standard queries and responses (opcode 0)
  if (m.is_response()) {
    if (from_port != 5353) return;  // RFC 6762 6: responses come from the mDNS port
    check_conflicts(m, false, now);
    cache_records(m, now);
    resolve_browses(now, out);
  } else {
    if (!m.authorities.empty()) check_conflicts(m, true, now);
    // A probe from another host is a question of type any for its names. If one of them is ours
    // and past probing, the answer sent here tells that host the name is taken.
    answer_query(m, from, from_port, out);
  }
}

void ResponderCore::on_timer(Clock::time_point now, std::vector<Outgoing>& out) {
  // Expired records go first, so that neither the known answers nor the results below rest on
  // them.
  for (auto it = cache_.begin(); it != cache_.end();)
    it = it->second.expires <= now ? cache_.erase(it) : std::next(it);
  for (auto& [key, s] : services_) {
    // A renamed service may need several rounds; each pass of the loop does one step.
    if (s.phase == Phase::established || now < s.next) continue;
    if (s.phase == Phase::probing) {
      // Counted from the first probe, the probes go out at 0, 250 and 500 ms. At 750 ms the phase
      // changes and, as `next` is already due, the first announcement follows in the same pass;
      // the second, at 1750 ms, makes the service established. Later calls shift these times, and
      // rename() starts the sequence over.
      if (s.step < 3) {
        send_probe(s, out);
        ++s.step;
        s.next = now + kProbeInterval;
      } else {
        s.phase = Phase::announcing;
        s.step = 0;
      }
    }
    if (s.phase == Phase::announcing && now >= s.next) {
      send_announcement(s, false, out);
      if (++s.step >= 2) {
        s.phase = Phase::established;
      } else {
        s.next = now + kAnnounceInterval;
      }
    }
  }
  for (auto& [key, b] : browses_) {
    if (now < b.next_query) continue;
    Message q;
    q.questions.push_back({b.type, kTypePtr, kClassIn, false});
    auto range = cache_.equal_range(key_of(b.type));
    for (auto it = range.first; it != range.second; ++it) {
      const auto& c = it->second;
      if (c.record.type != kTypePtr) continue;
      auto left = std::chrono::duration_cast<std::chrono::seconds>(c.expires - now).count();
      // Pointers with more than half their life left are listed so that their owners stay silent.
      // With TTL 4500, one with 3000 seconds left is listed as 3000, and one with 2000 left is
      // omitted, so that its owner answers and renews it.
      if (left > static_cast<long>(c.record.ttl / 2)) {
        Record known = c.record;
        known.ttl = static_cast<std::uint32_t>(left);
        q.answers.push_back(known);
      }
    }
    emit(std::move(q), out);
    b.next_query = now + b.interval;
    // Responders announce themselves when they appear, so repeated queries can grow rarer, down to
    // one per hour.
    b.interval = std::min<std::chrono::milliseconds>(b.interval * 2, kMaxBrowseInterval);
  }
  // Needed without a packet too: follow-up questions that got no reply are repeated from here.
  resolve_browses(now, out);
}

// Gives none when nothing is pending. Established services wait for nothing and do not count;
// cached records do, so that they are removed on time. Follow-up questions are not included and go
// out with whichever later call finds them due, so the caller should not sleep on this deadline
// alone.
std::optional<Clock::time_point> ResponderCore::next_deadline() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [key, s] : services_)
    if (s.phase != Phase::established) consider(s.next);
  for (const auto& [key, b] : browses_) consider(b.next_query);
  for (const auto& [key, c] : cache_) consider(c.expires);
  return next;
}

}  // namespace vardel::mdns
