/*
 * Checks the awareness store, which keeps a clock and a state text per client id, and the byte
 * codec for its updates. Updates go in through `apply` or the local setters, and the tests compare
 * the stored state and clock with the changes observers received. Steps within a test build on
 * each other, so expected clocks and notification counts depend on their order.
 */
#include "ydoc/awareness.hpp"

#include <gtest/gtest.h>

namespace ydoc {
namespace {

// The callback holds `this`, so a copied or moved Recorder would keep writing to the old object.
// `sub` comes after `changes` and is therefore destroyed first, ending the observation before the
// vector goes away.
struct Recorder {
  std::vector<AwarenessChange> changes;
  Awareness::Subscription sub;
  explicit Recorder(Awareness& a)
      : sub(a.observe(
            [this](const Awareness&, const AwarenessChange& c) { changes.push_back(c); })) {}
};

using Ids = std::vector<std::uint64_t>;

TEST(Awareness, ApplyRules) {
  Awareness a;
  Recorder rec(a);

  a.apply({{1, {5, "{\"n\":1}"}}});  // new client
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0].added, Ids{1});
  EXPECT_EQ(a.state(1), "{\"n\":1}");

  a.apply({{1, {4, "{\"n\":0}"}}});  // older clock: ignored
  a.apply({{1, {5, "{\"n\":2}"}}});  // same clock, not null: ignored
  EXPECT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(a.state(1), "{\"n\":1}");

  a.apply({{1, {6, "{\"n\":1}"}}});  // clock-only renewal counts as updated
  ASSERT_EQ(rec.changes.size(), 2u);
  EXPECT_EQ(rec.changes[1].updated, Ids{1});
  EXPECT_EQ(a.clock(1), 6u);

  a.apply({{1, {6, "null"}}});  // same clock and null while present: removed
  ASSERT_EQ(rec.changes.size(), 3u);
  EXPECT_EQ(rec.changes[2].removed, Ids{1});
  // The state goes but clock 6 stays, which is what lets the late update at clock 5 below be
  // turned down.
  EXPECT_EQ(a.state(1), std::nullopt);
  EXPECT_EQ(a.clock(1), 6u);

  a.apply({{1, {6, "null"}}});          // already gone: nothing
  a.apply({{1, {5, "{\"late\":1}"}}});  // an older update cannot bring it back
  EXPECT_EQ(rec.changes.size(), 3u);
  EXPECT_EQ(a.state(1), std::nullopt);

  a.apply({{2, {1, "null"}}});  // unknown client with null: remembered, no change
  EXPECT_EQ(rec.changes.size(), 3u);
  EXPECT_EQ(a.clock(2), 1u);

  a.apply({{1, {9, "{\"back\":1}"}}});  // a known client returning with a state: updated
  ASSERT_EQ(rec.changes.size(), 4u);
  EXPECT_EQ(rec.changes[3].updated, Ids{1});
  // Client 2 is remembered at clock 1 but holds null, so it does not count.
  EXPECT_EQ(a.size(), 1u);
}

TEST(Awareness, StateTextKeptAsReceived) {
  Awareness a;
  const std::string odd = " { \"b\" :2,\"a\":1 } ";
  a.apply({{3, {1, odd}}});
  auto full = a.full_update();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->at(3).state, odd);
}

TEST(Awareness, RemoveStatesAndEntries) {
  Awareness a;
  a.apply({{1, {2, "{}"}}, {2, {7, "{\"x\":1}"}}});
  Recorder rec(a);
  const Ids ids = {1, 3};
  a.remove_states(ids);  // 3 was never seen: skipped
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0].removed, Ids{1});
  EXPECT_EQ(a.clock(1), 2u);  // a remote client keeps its clock

  auto full = a.full_update();
  ASSERT_TRUE(full);
  // Client 1 is left out once its state is gone, while `update_for` below still reports it as null
  // at clock 2.
  EXPECT_EQ(*full, (AwarenessUpdate{{2, {7, "{\"x\":1}"}}}));
  const Ids both = {1, 2};
  auto entries = a.update_for(both);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->at(1), (AwarenessEntry{2, "null"}));
  const Ids unknown = {5};
  auto missing = a.update_for(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().client, 5u);

  a.remove_states(ids);  // nothing left to remove: no notification
  EXPECT_EQ(rec.changes.size(), 1u);
}

TEST(Awareness, LocalStateCannotBeRemovedByPeer) {
  Awareness a(42);
  Recorder rec(a);
  a.set_local_state("{\"me\":1}");
  EXPECT_EQ(a.clock(42), 0u);
  // For the local id a peer's null does not remove the state; the clock moves to 3 + 1 = 4, past
  // the peer's.
  a.apply({{42, {3, "null"}}});
  EXPECT_EQ(a.state(42), "{\"me\":1}");
  EXPECT_EQ(a.clock(42), 4u);
  // Unlike a remote client, the local one advances its clock on removal, here from 4 to 5.
  a.remove_state(42);
  EXPECT_EQ(a.clock(42), 5u);
}

TEST(Awareness, SubscriptionUnregisters) {
  Awareness a;
  int calls = 0;
  {
    auto sub = a.observe([&](const Awareness&, const AwarenessChange&) { ++calls; });
    a.apply({{1, {1, "{}"}}});
  }
  a.apply({{1, {2, "{}"}}});
  EXPECT_EQ(calls, 1);
  Awareness::Subscription outlives;
  {
    Awareness b;
    outlives = b.observe([](const Awareness&, const AwarenessChange&) {});
  }
  outlives.reset();  // harmless after the awareness is gone
}

TEST(AwarenessCodec, RoundTripAndMask) {
  AwarenessUpdate u{{(std::uint64_t{1} << 53) - 1, {UINT32_MAX, "{\"k\":\"v\"}"}},
                    {0, {0, "null"}}};
  auto bytes = encode_awareness_update(u);
  auto back = decode_awareness_update(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
  EXPECT_EQ(decode_awareness_update(std::span(bytes).first(bytes.size() - 1)).error(),
            AwarenessDecodeError::end_of_buffer);
  // Expected to be malformed, not end_of_buffer as for the shortened bytes above.
  const std::vector<std::uint8_t> huge_count = {0xFF, 0xFF, 0x03, 0x01};
  EXPECT_EQ(decode_awareness_update(huge_count).error(), AwarenessDecodeError::malformed);
}

}  // namespace
}  // namespace ydoc
