/*
 * Drives ResponderCore without sockets or a real clock: the tests pass in packets and time points,
 * and the core hands back its outgoing packets in a vector. Link joins several cores under one
 * simulated clock for the resolving and renaming tests, while the Established fixture takes a
 * single core past probing and then questions it directly. The cache tests feed flood packets into
 * a bare core and count what it keeps. Time moves only when a test moves it, so a service must be
 * run through on_timer before it answers.
 */
#include "mdns/responder_core.hpp"

#include <gtest/gtest.h>

#include "flood_packet.hpp"

namespace vardel::mdns {
namespace {

using namespace std::chrono_literals;

// Services built here share the host label and the TXT strings, and differ just in instance, port
// and address. The resolving test compares the TXT list in this order.
ServiceDescription service(std::string instance, std::uint16_t port, Ipv4 ip) {
  ServiceDescription d;
  d.service_type = name_from_text("_vardel._tcp.local.");
  d.instance = std::move(instance);
  d.host_label = "box";
  d.addresses = {ip};
  d.port = port;
  d.txt = {"ver=1.7.1", "ws=8080", "host=box"};
  return d;
}

// Cores on one simulated link: every multicast packet reaches every other core.
struct Link {
  std::vector<ResponderCore*> cores;
  // addrs[i] is the source address given to packets from cores[i], so both lists need the same
  // length and order.
  std::vector<Ipv4> addrs;
  // Pass this value to add_service and browse, so that a core's deadlines are set on the same
  // clock that run_for advances.
  Clock::time_point now = Clock::time_point{} + 1000s;

  // Steps the clock by 10 ms, so a span of 3 s gives each core 300 timer calls. What a core sends
  // is delivered before the next core's timer runs, with the clock standing still.
  void run_for(std::chrono::milliseconds span) {
    auto end = now + span;
    while (now < end) {
      for (std::size_t i = 0; i < cores.size(); ++i) {
        std::vector<Outgoing> out;
        cores[i]->on_timer(now, out);
        deliver(i, out);
      }
      now += 10ms;
    }
  }
  // Empties `out`. Replies are collected with the index of the core that made them, then delivered
  // by a recursive call, so that they carry that core's address as their source.
  void deliver(std::size_t from, std::vector<Outgoing>& out) {
    // Replies may cause further replies; bounded so a fault shows as a failure, not a hang.
    for (int round = 0; round < 8 && !out.empty(); ++round) {
      std::vector<std::pair<std::size_t, Outgoing>> next;
      for (auto& o : out) {
        for (std::size_t j = 0; j < cores.size(); ++j) {
          // A multicast packet comes back to its own sender too, as with multicast loopback, so a
          // core must not take its own packets for a conflict. A unicast packet skips the sender.
          if (j == from && o.unicast_to) continue;
          std::vector<Outgoing> replies;
          cores[j]->on_packet(o.packet, addrs[from], 5353, now, replies);
          for (auto& r : replies) next.emplace_back(j, std::move(r));
        }
      }
      out.clear();
      for (auto& [j, o] : next) {
        std::vector<Outgoing> one{std::move(o)};
        deliver(j, one);
      }
    }
  }
};

TEST(ResponderCore, ABrowserResolvesAnAnnouncedService) {
  std::vector<ResolvedService> seen;
  ResponderCore host, browser([&](const Name&, const ResolvedService& s) { seen.push_back(s); });
  Link link{{&host, &browser}, {{10, 0, 0, 1}, {10, 0, 0, 2}}};
  host.add_service(service("box", 3883, {10, 0, 0, 1}), link.now);
  // Three seconds take the host through probing and announcing before the browser starts, so the
  // browser has to get its records by asking.
  link.run_for(3s);
  browser.browse(name_from_text("_vardel._tcp.local."), link.now);
  link.run_for(1s);
  ASSERT_FALSE(seen.empty());
  // The callback may run more than once while records come in, so the last call is the one
  // checked.
  const auto& s = seen.back();
  EXPECT_EQ(name_to_text(s.full_name), "box._vardel._tcp.local.");
  EXPECT_EQ(name_to_text(s.host_name), "box.local.");
  EXPECT_EQ(s.port, 3883);
  EXPECT_EQ(s.ipv4, (std::vector<Ipv4>{{10, 0, 0, 1}}));
  EXPECT_EQ(s.txt, (std::vector<std::string>{"ver=1.7.1", "ws=8080", "host=box"}));
}

TEST(ResponderCore, ASecondServiceOfTheSameNameRenamesItself) {
  ResponderCore first, second;
  Link link{{&first, &second}, {{10, 0, 0, 1}, {10, 0, 0, 2}}};
  auto k1 = first.add_service(service("box", 3883, {10, 0, 0, 1}), link.now);
  link.run_for(3s);
  // The first core already holds the name by now, so it is the newcomer that meets the conflict
  // while probing, takes the suffix and probes again; the 4 s below cover both rounds.
  auto k2 = second.add_service(service("box", 4000, {10, 0, 0, 2}), link.now);
  link.run_for(4s);
  EXPECT_EQ(name_to_text(*first.current_full_name(k1)), "box._vardel._tcp.local.");
  EXPECT_EQ(name_to_text(*second.current_full_name(k2)), "box (2)._vardel._tcp.local.");
}

// on_timer is not called here, so the service added is still unproven when the query arrives.
TEST(ResponderCore, NothingIsAnsweredWhileProbing) {
  ResponderCore host;
  auto now = Clock::time_point{} + 1000s;
  host.add_service(service("box", 3883, {10, 0, 0, 1}), now);
  Message q;
  q.questions.push_back({name_from_text("_vardel._tcp.local."), kTypePtr, kClassIn, false});
  std::vector<Outgoing> out;
  host.on_packet(*encode_message(q), {10, 0, 0, 9}, 5353, now, out);
  EXPECT_TRUE(out.empty());
}

class Established : public ::testing::Test {
 protected:
  void SetUp() override {
    host.add_service(service("box", 3883, {10, 0, 0, 1}), now);
    // 400 steps of 10 ms make 4 s, enough to finish probing and announcing. The packets sent
    // meanwhile are dropped, so later tests see just the replies to their own queries.
    for (int i = 0; i < 400; ++i) {
      std::vector<Outgoing> out;
      host.on_timer(now, out);
      now += 10ms;
    }
  }
  // Port 5353 stands for an ordinary mDNS querier; another port makes the query a one-shot one
  // from a plain DNS resolver.
  std::vector<Outgoing> ask(const Message& q, std::uint16_t port = 5353) {
    std::vector<Outgoing> out;
    host.on_packet(*encode_message(q), {10, 0, 0, 9}, port, now, out);
    return out;
  }
  ResponderCore host;
  Clock::time_point now = Clock::time_point{} + 1000s;
};

TEST_F(Established, AnswersAPointerQueryWithTheServiceRecordsAsAdditionals) {
  Message q;
  q.questions.push_back({name_from_text("_vardel._tcp.local."), kTypePtr, kClassIn, false});
  auto out = ask(q);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].unicast_to);
  auto m = *parse_message(out[0].packet);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].type, kTypePtr);
  EXPECT_EQ(m.additionals.size(), 3u);  // SRV, TXT, A
}

TEST_F(Established, KnownAnswersAreNotRepeated) {
  Message q;
  q.questions.push_back({name_from_text("_vardel._tcp.local."), kTypePtr, kClassIn, false});
  Record known;
  known.name = name_from_text("_vardel._tcp.local.");
  known.type = kTypePtr;
  // A known answer suppresses the reply while it has at least half of the record's true lifetime
  // left, which 4000 s satisfies.
  known.ttl = 4000;
  known.target = name_from_text("box._vardel._tcp.local.");
  q.answers.push_back(known);
  EXPECT_TRUE(ask(q).empty());
  q.answers[0].ttl = 100;  // less than half its lifetime left: answer again
  EXPECT_EQ(ask(q).size(), 1u);
}

TEST_F(Established, AOneShotQueryGetsAUnicastReplyWithShortLifetimes) {
  host.set_local_networks({{{10, 0, 0, 1}, {255, 255, 255, 0}}});
  Message q;
  q.id = 0x4242;
  q.questions.push_back({name_from_text("box.local."), kTypeA, kClassIn, false});
  auto out = ask(q, 40000);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].unicast_to);
  EXPECT_EQ(out[0].unicast_to->second, 40000);
  auto m = *parse_message(out[0].packet);
  // A plain DNS resolver matches the reply by its ID and question, and does not know the
  // cache-flush bit, which mDNS keeps in the class field.
  EXPECT_EQ(m.id, 0x4242);
  ASSERT_EQ(m.questions.size(), 1u);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_LE(m.answers[0].ttl, 10u);
  EXPECT_FALSE(m.answers[0].cache_flush);
}

TEST_F(Established, AOneShotQueryIsAnsweredOnlyForASourceOnAConnectedNetwork) {
  Message q;
  q.questions.push_back({name_from_text("box.local."), kTypeA, kClassIn, false});
  const auto packet = *encode_message(q);
  auto answers_from = [&](Ipv4 source) {
    std::vector<Outgoing> out;
    host.on_packet(packet, source, 40000, now, out);
    return out.size();
  };
  host.set_local_networks({{{10, 0, 0, 1}, {255, 255, 255, 0}}, {{192, 168, 7, 2}, {255, 255, 0, 0}}});
  EXPECT_EQ(answers_from({10, 0, 0, 200}), 1u);
  EXPECT_EQ(answers_from({192, 168, 200, 9}), 1u);
  EXPECT_EQ(answers_from({127, 0, 0, 1}), 1u);
  EXPECT_EQ(answers_from({10, 0, 1, 9}), 0u) << "outside every subnet";
  EXPECT_EQ(answers_from({203, 0, 113, 5}), 0u);
  // A query to the multicast port is answered to the group, whoever sent it.
  std::vector<Outgoing> out;
  host.on_packet(packet, {203, 0, 113, 5}, 5353, now, out);
  EXPECT_EQ(out.size(), 1u);
}

// A response packet of `count` records with lifetimes of 2^32-1 seconds.
std::vector<std::uint8_t> flood_packet(int from, int count, bool related) {
  // The prefix differs with `from`, so records of different packets do not fall together as
  // duplicates in the cache.
  return *testing::flood_packet("f" + std::to_string(from) + "-", count, related, {10, 0, 0, 77});
}

TEST(ResponderCoreCache, AnswersNobodyAskedForAreNotKept) {
  ResponderCore core;
  const Clock::time_point now = Clock::time_point{} + 1000s;
  std::vector<Outgoing> out;
  for (int i = 0; i < 50; ++i) core.on_packet(flood_packet(i, 20, true), {10, 0, 0, 7}, 5353, now, out);
  EXPECT_EQ(core.cached_records(), 0u) << "a core that browses nothing caches nothing";
  core.browse(name_from_text("_vardel._tcp.local."), now);
  for (int i = 0; i < 50; ++i) core.on_packet(flood_packet(i, 20, false), {10, 0, 0, 7}, 5353, now, out);
  EXPECT_EQ(core.cached_records(), 0u) << "records of other names are not kept";
}

TEST(ResponderCoreCache, BoundedInRecordsAndLifetime) {
  ResponderCore core;
  Clock::time_point now = Clock::time_point{} + 1000s;
  core.browse(name_from_text("_vardel._tcp.local."), now);
  std::vector<Outgoing> out;
  // 2,000 distinct records are offered, far more than fit, so the count equals the bound only if
  // the surplus is turned away or evicted.
  for (int i = 0; i < 100; ++i) core.on_packet(flood_packet(i, 20, true), {10, 0, 0, 7}, 5353, now, out);
  EXPECT_EQ(core.cached_records(), MAX_CACHED_RECORDS);
  // Whatever lifetime a record claims, it is gone once the cache's own limit has passed.
  now += MAX_CACHE_LIFETIME + 1s;
  out.clear();
  // Expiry happens in the timer call; moving `now` alone would leave the records counted.
  core.on_timer(now, out);
  EXPECT_EQ(core.cached_records(), 0u);
  // And when the last browse stops, nothing stays.
  core.on_packet(flood_packet(0, 5, true), {10, 0, 0, 7}, 5353, now, out);
  EXPECT_EQ(core.cached_records(), 5u);
  // The records go at once here, with no timer call in between.
  core.stop_browse(name_from_text("_vardel._tcp.local."));
  EXPECT_EQ(core.cached_records(), 0u);
}

TEST_F(Established, RemovingTheServiceSendsGoodbyes) {
  std::vector<Outgoing> out;
  // The service is named by its full name in text form, and the goodbyes are written to `out`
  // straight away. A lifetime of 0 tells other caches to drop the record.
  host.remove_service("box._vardel._tcp.local.", out);
  ASSERT_EQ(out.size(), 1u);
  auto m = *parse_message(out[0].packet);
  ASSERT_FALSE(m.answers.empty());
  for (const auto& r : m.answers) EXPECT_EQ(r.ttl, 0u);
  Message q;
  q.questions.push_back({name_from_text("_vardel._tcp.local."), kTypePtr, kClassIn, false});
  EXPECT_TRUE(ask(q).empty());
}

}  // namespace
}  // namespace vardel::mdns
