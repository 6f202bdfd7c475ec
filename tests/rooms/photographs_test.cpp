/*
 * Checks how an index keeps track of its photographs: taking an id out of a source string, the
 * stored JSON list, creation times read from document values, and entries whose card is gone. Data
 * passes from one function to the next: collect_card_photos reads the cards out of a document,
 * record_card_names writes them into a map, and has_orphaned_portrait compares that map with the
 * cards. Inputs are built by hand, except for one document replayed from a recorded file.
 */
#include "rooms/portraits.hpp"

#include <gtest/gtest.h>
#include <ydoc/ydoc.hpp>

#include "common/log.hpp"
#include "test_support.hpp"

namespace vardel {
namespace {

using namespace vardel::testing;

TEST(Photographs, PhotoIdOf) {
  // A match is exactly ten characters, and capitals are refused. Anything from '?' or '#' on is
  // cut before the last slash is looked for: "x/abcdefghij#frag/other" gives abcdefghij, not
  // "other". An extension ends at the first dot, so ".board.jpg" goes whole.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/media/index/images/abcdefghij", "abcdefghij"},
      {"/media/index/images/abcdefghij?x=1#y", "abcdefghij"},
      {"abcdefghij", "abcdefghij"},
      {"abcdefghij.jpg", "abcdefghij"},
      {"abcdefghij.board.jpg", "abcdefghij"},
      {"/a/b/", std::nullopt},
      {"abcdefghi", std::nullopt},
      {"abcdefghijk", std::nullopt},
      {"ABCDEFGHIJ", std::nullopt},
      {"x/abcdefghij#frag/other", "abcdefghij"},
      {"", std::nullopt},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(photo_id_of(in), want) << in;
}

TEST(Photographs, StoredFormIsExactAndReadsBack) {
  PortraitMap m;
  // Added as b, then a, yet written a first: the stored text is ordered by id, whatever the order
  // of insertion.
  m["bbbbbbbbbb"] = Portrait{std::string("c\"2"), std::nullopt};
  m["aaaaaaaaaa"] = Portrait{std::nullopt, 1700000000000ULL};
  const std::string text = encode_portraits(m);
  EXPECT_EQ(text, R"({"aaaaaaaaaa":{"card":null,"unnamedSince":1700000000000},)"
                  R"("bbbbbbbbbb":{"card":"c\"2","unnamedSince":null}})");
  EXPECT_EQ(encode_portraits({}), "{}");
  auto back = decode_portraits(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(Photographs, ReaderRules) {
  // An entry may be an object or a two-element array, card first. A repeated id is accepted, a
  // repeated field inside one entry is not. Times must be plain unsigned integers up to 2^64-1, so
  // 1e3 fails although it is whole.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {" {} \n", true},
      {R"({"x":{"card":"c","other":1}})", true},
      {R"({"x":["c",5]})", true},
      {R"({"x":{"card":"a"},"x":{"card":"b"}})", true},
      {R"({"x":["c"]})", false},
      {R"({"x":{"card":"a","card":"b"}})", false},
      {R"({"x":{"card":5}})", false},
      {R"({"x":{"unnamedSince":-1}})", false},
      {R"({"x":{"unnamedSince":1.5}})", false},
      {R"({"x":{"unnamedSince":1e3}})", false},
      {R"({"x":{"unnamedSince":18446744073709551615}})", true},
      {"[]", false},
      {"{} x", false},
      {R"({"x":3})", false},
  };
  for (auto& c : cases) EXPECT_EQ(decode_portraits(c.text).has_value(), c.ok) << c.text;
  auto dup = decode_portraits(R"({"x":{"card":"a"},"x":{"card":"b"}})");
  EXPECT_EQ(dup->at("x").card, std::optional<std::string>("b"));
}

TEST(Photographs, ReadCreatedAt) {
  auto m = [](ydoc::Any v) { return ydoc::Any(ydoc::AnyMap{{"createdAt", std::move(v)}}); };
  EXPECT_EQ(read_created_at(m(1500), "createdAt"), 1500u);
  // Negative numbers become 0 and fractions are cut off; a string or a missing key also gives 0.
  EXPECT_EQ(read_created_at(m(-5), "createdAt"), 0u);
  EXPECT_EQ(read_created_at(m(1500.9), "createdAt"), 1500u);
  EXPECT_EQ(read_created_at(m(-2.5), "createdAt"), 0u);
  EXPECT_EQ(read_created_at(m("1500"), "createdAt"), 0u);
  EXPECT_EQ(read_created_at(m(ydoc::BigInt{7}), "createdAt"), 7u);
  EXPECT_EQ(read_created_at(ydoc::Any(ydoc::AnyMap{}), "createdAt"), 0u);
}

TEST(Photographs, CardsMarkAndOrphanRule) {
  ydoc::Doc doc;
  for (auto& u : read_updates("index_updates.bin")) ASSERT_TRUE(doc.apply_update_v1(bytes_of(u)));
  auto cards = collect_card_photos(doc);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].card_id, "c2");
  EXPECT_EQ(cards[0].photo_id, std::optional<std::string>("bbbbbbbbbb"));
  EXPECT_EQ(cards[0].created_at, 1700000000500u);

  PortraitMap map;
  // Entered by hand, because the replayed document no longer has card c1.
  map["aaaaaaaaaa"].card = "c1";
  record_card_names(map, cards);
  EXPECT_EQ(map["bbbbbbbbbb"].card, std::optional<std::string>("c2"));
  EXPECT_TRUE(has_orphaned_portrait(map, cards)) << "c1 was deleted";
  EXPECT_TRUE(has_orphaned_portrait(map, {}));
  map.erase("aaaaaaaaaa");
  EXPECT_FALSE(has_orphaned_portrait(map, cards));

  // Two cards naming one photograph: the later one is recorded.
  PortraitMap two;
  record_card_names(two, {CardPhoto{"a", "pppppppppp", 0}, CardPhoto{"b", "pppppppppp", 0}});
  EXPECT_EQ(two["pppppppppp"].card, std::optional<std::string>("b"));

  ydoc::Doc empty;
  EXPECT_TRUE(collect_card_photos(empty).empty());
}

TEST(Photographs, UnreadableStoredListIsLoggedAndIgnored) {
  log::ScopedCapture cap;
  ydoc::Doc doc;
  // "[1,2]" is valid JSON but not an object, so decoding fails and the map starts empty.
  auto p = read_photographs("/nowhere", std::string("[1,2]"), doc);
  EXPECT_TRUE(p->map.empty());
  bool seen = false;
  for (auto& l : cap.sink().lines()) {
    seen |= l.level == log::Level::warn && l.target == "vardel_host::portraits" &&
            l.message.starts_with("Cannot read the photographs' list: ");
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vardel
