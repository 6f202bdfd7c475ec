#include "sync/y_sync.hpp"

#include <gtest/gtest.h>

namespace vardel {
namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(VarUint, GoldenBytes) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {5, {0x05}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_var_uint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
  }
}

TEST(SyncEncode, GoldenMessages) {
  // An empty document's step 1: tag, sub-tag, byte string of length 1, count 0.
  EXPECT_EQ(encode_sync_message(msg::Sync{Step1{}}), (Bytes{0x00, 0x00, 0x01, 0x00}));

  // One awareness client: id 7, clock 3, a state text of seven bytes.
  AwarenessUpdate aw;
  aw[7] = {3, "{\"a\":1}"};
  EXPECT_EQ(encode_sync_message(msg::Awareness{aw}),
            cat({{0x01, 0x0B, 0x01, 0x07, 0x03, 0x07}, text("{\"a\":1}")}));

  EXPECT_EQ(encode_sync_message(msg::Sync{Step2{{0xAA, 0xBB}}}),
            (Bytes{0x00, 0x01, 0x02, 0xAA, 0xBB}));
  EXPECT_EQ(encode_sync_message(msg::Sync{Update{{0xCC}}}), (Bytes{0x00, 0x02, 0x01, 0xCC}));
  EXPECT_EQ(encode_sync_message(msg::AwarenessQuery{}), (Bytes{0x03}));
  EXPECT_EQ(encode_sync_message(msg::Auth{}), (Bytes{0x02, 0x01}));
  EXPECT_EQ(encode_sync_message(msg::Auth{"no"}), (Bytes{0x02, 0x00, 0x02, 'n', 'o'}));
  EXPECT_EQ(encode_sync_message(msg::Custom{200, {0x01}}), (Bytes{0xC8, 0x01, 0x01, 0x01}));

  // State vector with a client id over 53 bits: only the low 53 bits are written.
  const std::uint64_t big = (std::uint64_t{1} << 53) + 5;
  EXPECT_EQ(encode_sync_message(msg::Sync{Step1{{{big, 300}}}}),
            (Bytes{0x00, 0x00, 0x04, 0x01, 0x05, 0xAC, 0x02}));
}

TEST(SyncEncode, DocUpdateFrameMatchesEncoder) {
  const Bytes update = {1, 2, 3, 4};
  const auto framed = frame_doc_update(update);
  EXPECT_EQ(*framed, encode_sync_message(msg::Sync{Update{update}}));
}

TEST(SyncRead, RoundTripsEveryKind) {
  AwarenessUpdate aw;
  aw[1] = {0, "{}"};
  aw[99999] = {42, "null"};
  const std::vector<SyncMessage> all = {msg::Sync{Step1{{{3, 10}, {1, 2}}}},
                                        msg::Sync{Step2{{9, 8}}},
                                        msg::Sync{Update{{}}},
                                        msg::Awareness{aw},
                                        msg::Auth{},
                                        msg::Auth{"why"},
                                        msg::AwarenessQuery{},
                                        msg::Custom{4, {1, 2, 3}}};
  Bytes frame;
  for (const auto& m : all) {
    const auto b = encode_sync_message(m);
    frame.insert(frame.end(), b.begin(), b.end());
  }
  auto read = read_sync_messages(frame);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, all);
}

TEST(SyncRead, CutMessageEndsTheFrame) {
  // Two whole messages, then the first bytes of a third: the two are read, the third dropped.
  Bytes frame = cat({encode_sync_message(msg::Sync{Update{{1, 2, 3}}}),
                     encode_sync_message(msg::AwarenessQuery{}), Bytes{0x00, 0x02, 0x05, 0x01}});
  auto read = read_sync_messages(frame);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);

  // Each cut point of a message is the end of the data, never an error.
  const Bytes whole = encode_sync_message(msg::Awareness{AwarenessUpdate{{7, {3, "{\"a\":1}"}}}});
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    auto r = read_sync_messages(std::span(whole).first(cut));
    ASSERT_TRUE(r) << cut;
    EXPECT_TRUE(r->empty()) << cut;
  }
  // A cut var-uint in the tag.
  auto r = read_sync_messages(Bytes{0x80});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(SyncRead, CutInsideInnerPayloadIsEndOfData) {
  // The byte string is complete, but the state vector inside it stops in its second pair.
  auto r = read_sync_messages(Bytes{0x00, 0x00, 0x04, 0x02, 0x01, 0x01, 0x02});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // Same inside an awareness update: the state text's length runs past the byte string.
  r = read_sync_messages(Bytes{0x01, 0x05, 0x01, 0x07, 0x03, 0x09, 'x'});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(SyncRead, MalformedData) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"tag 256", {0x80, 0x02}},
      {"sync sub-tag 3", {0x00, 0x03, 0x00}},
      {"sync sub-tag 256", {0x00, 0x80, 0x02, 0x00}},
      {"auth flag 256", {0x02, 0x80, 0x02}},
      {"var-uint over 64 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
      {"state vector count over bytes left", {0x00, 0x00, 0x02, 0x7F, 0x00}},
      {"awareness count over bytes left", {0x01, 0x02, 0x7F, 0x00}},
      {"awareness clock over 32 bits",
       {0x01, 0x09, 0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 'x', 0x00, 0x00}},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(read_sync_messages(bytes)) << name;
  }
}

TEST(SyncRead, UpdateThenMalformedYieldsTheUpdateFirst) {
  Bytes frame = cat({encode_sync_message(msg::Sync{Update{{7}}}), Bytes{0x00, 0x03, 0x00}});
  SyncMessageReader reader(frame);
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, SyncMessage(msg::Sync{Update{{7}}}));
  EXPECT_FALSE(reader.next());
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(SyncRead, AuthAndClientIds) {
  for (const Bytes& flag : {Bytes{0x01}, Bytes{0x7F}, Bytes{0xC8, 0x01}, Bytes{0xFF, 0x01}}) {
    auto r = read_sync_messages(cat({{0x02}, flag}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(std::get<msg::Auth>((*r)[0]).denied_reason, std::nullopt);
  }
  // An id of 2^53 + 5 read from the wire is the client id 5, in state vectors and awareness.
  Bytes big_id = {0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10};  // 2^53 + 5
  Bytes sv =
      cat({{0x00, 0x00, static_cast<std::uint8_t>(big_id.size() + 2), 0x01}, big_id, {0x01}});
  auto r = read_sync_messages(sv);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(std::get<Step1>(std::get<msg::Sync>((*r)[0]).step).state_vector, (StateVector{{5, 1}}));
  Bytes aw = cat(
      {{0x01, static_cast<std::uint8_t>(big_id.size() + 5), 0x01}, big_id, {0x00, 0x02, '{', '}'}});
  r = read_sync_messages(aw);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const auto& u = std::get<msg::Awareness>((*r)[0]).update;
  ASSERT_EQ(u.count(5), 1u);
  EXPECT_EQ(u.at(5).state, "{}");
}

TEST(SyncRead, DuplicateAwarenessClientKeepsLaterEntry) {
  Bytes payload = {0x02, 0x07, 0x01, 0x01, 'a', 0x07, 0x02, 0x01, 'b'};
  Bytes frame = cat({{0x01, static_cast<std::uint8_t>(payload.size())}, payload});
  auto r = read_sync_messages(frame);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const auto& u = std::get<msg::Awareness>((*r)[0]).update;
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u.at(7), (ydoc::AwarenessEntry{2, "b"}));
}

TEST(SyncEncode, AwarenessChangeCarriesNullForRemoved) {
  ydoc::Awareness awareness;
  awareness.apply({{7, {3, "{\"a\":1}"}}});
  awareness.remove_state(7);
  ydoc::AwarenessChange change;
  change.removed = {7};
  auto m = encode_awareness_change(awareness, change);
  ASSERT_TRUE(m);
  EXPECT_EQ(**m, cat({{0x01, 0x08, 0x01, 0x07, 0x03, 0x04}, text("null")}));
  change.removed = {8};
  auto missing = encode_awareness_change(awareness, change);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().client, 8u);
  EXPECT_NE(missing.error().text().find("8"), std::string::npos);
}

// The ids a connection announced are what is taken out of the room when it ends: each once,
// however often and in whatever company it was announced.
TEST(PeerIds, EveryAnnouncedClientIsKeptOnce) {
  struct Step {
    std::vector<std::uint64_t> announced;
    std::vector<std::uint64_t> kept;
  };
  const std::vector<Step> steps = {
      {{7}, {7}},
      {{7}, {7}},
      {{3, 7, 9}, {3, 7, 9}},
      {{}, {3, 7, 9}},
      {{1, 9, 12}, {1, 3, 7, 9, 12}},
      {{0, 1ull << 53}, {0, 1, 3, 7, 9, 12, 1ull << 53}},
  };
  PeerClientIds ids;
  for (const auto& step : steps) {
    AwarenessUpdate update;
    for (auto client : step.announced) update[client] = ydoc::AwarenessEntry{1, "{}"};
    ids.add(update);
    EXPECT_EQ(ids.snapshot(), step.kept);
  }
}

}  // namespace
}  // namespace vardel
