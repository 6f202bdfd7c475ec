/*
 * Checks the bookkeeping that decides when a photograph in the index's media directories may be
 * deleted. Cards are collected from the document and files from the disk; update_portraits merges
 * both into a map and returns the ids to delete, and delete_doomed_photographs later removes files
 * and entries. An entry holds a card that named the photograph and the time since which none has.
 * The map is stored as JSON between runs, so its text form is checked as well.
 */
#include "rooms/portraits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ydoc/ydoc.hpp>

#include "common/log.hpp"
#include "test_images.hpp"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t kDay = 86'400'000;
// Held here apart from the tested code, so a change of the period there shows up as a failing
// test. It matches the 30 days in the log message.
constexpr std::uint64_t kGrace = 30 * kDay;

// Ten lowercase letters are a valid photograph id; nine, eleven or capitals are refused below.
const std::string A = "aaaaaaaaaa";
const std::string B = "bbbbbbbbbb";
const std::string C = "cccccccccc";

// The default creation time is not zero, because a zero counts as no time at all when the oldest
// card is looked for.
CardPhoto card(std::string id, std::optional<std::string> photo, std::uint64_t created = 1000) {
  return CardPhoto{std::move(id), std::move(photo), created};
}

// The paths are made up, since the tests using this look only at which ids are present and how new
// they are.
PhotoListing on_disk(std::initializer_list<std::pair<std::string, std::uint64_t>> photos) {
  PhotoListing l;
  for (const auto& [id, ms] : photos) l[id] = PhotoFiles{{"/nowhere/" + id + ".png"}, ms};
  return l;
}

TEST(Portraits, PhotoIdOf) {
  // The id is what remains of the last path segment once a query, a fragment and everything from
  // the first dot are cut off.
  for (std::string_view t : {"/media/index/images/aaaaaaaaaa?v=2", "aaaaaaaaaa#x",
                             "aaaaaaaaaa.board.jpg", "aaaaaaaaaa", "x/y/aaaaaaaaaa.png"}) {
    EXPECT_EQ(photo_id_of(t), A) << t;
  }
  // The path with a query gives none because its last segment is "x"; an id inside the query does
  // not count.
  for (std::string_view t : {"aaaaaaaaa", "aaaaaaaaaaa", "AAAAAAAAAA", "/media/index/images/",
                             ".jpg", "/media/index/images/x?aaaaaaaaaa", ""}) {
    EXPECT_EQ(photo_id_of(t), std::nullopt) << t;
  }
}

TEST(Portraits, ListingOfTheIndexMedia) {
  TempDir office;
  const fs::path images = office.path() / "index/media/images";
  testing::write_file(images / (A + ".png"), "x");
  testing::write_file(images / (A + ".board.jpg"), "x");
  testing::write_file(images / "short77.png", "x");                  // not a photo id
  testing::write_file(images / ("." + A + ".board.jpg.tmp"), "x");   // a rendition in progress
  fs::create_directories(images / B);                                // a directory
  fs::create_symlink(images / (A + ".png"), images / (C + ".png"));  // a link
  testing::write_file(office.path() / "index/media/files" / (B + ".pdf"), "x");
  // No videos directory at all.
  auto listing = list_index_photographs(office.path());
  ASSERT_TRUE(listing.has_value());
  // Only A and B count. C exists only as a link, and B comes from its PDF, not from the directory
  // of that name.
  ASSERT_EQ(listing->size(), 2u);
  const auto& a = listing->at(A);
  // The picture and its board rendition share one id, so they form one entry and are deleted
  // together.
  EXPECT_EQ(a.paths.size(), 2u);
  EXPECT_GT(a.modified_ms, 0u);
  EXPECT_EQ(listing->at(B).paths,
            std::vector<fs::path>{office.path() / "index/media/files" / (B + ".pdf")});

  // An images "directory" that cannot be listed makes the whole listing none.
  TempDir broken;
  testing::write_file(broken.path() / "index/media/images", "not a directory");
  testing::write_file(broken.path() / "index/media/files" / (B + ".pdf"), "x");
  log::ScopedCapture capture;
  // The PDF could still be listed, yet the result is none. Unnamed entries missing from a listing
  // are dropped from the map, so a partial listing would lose their stamps.
  EXPECT_EQ(list_index_photographs(broken.path()), std::nullopt);
  ASSERT_EQ(capture.sink().lines().size(), 1u);
  EXPECT_TRUE(
      capture.sink().lines()[0].message.starts_with("Cannot list the index's photographs: "));
}

TEST(Portraits, AdoptionNeedsFilesNewerThanTheOldestCard) {
  const std::uint64_t t0 = 5'000;
  PortraitMap map;
  // The card with time 0 is passed over, so the oldest is c2 at 5,000. A file from 5,000 is then
  // too old to adopt, and one from 5,001 is new enough.
  const std::vector<CardPhoto> cards = {card("c1", std::nullopt, 0), card("c2", std::nullopt, t0),
                                        card("c3", std::nullopt, t0 + 50)};
  update_portraits(map, cards, true, on_disk({{A, t0}, {B, t0 + 1}}), 10'000);
  EXPECT_FALSE(map.contains(A));  // no newer than the oldest card: never adopted
  ASSERT_TRUE(map.contains(B));
  // The stamp is the current time, not the file's own, so an adopted photograph gets the full
  // grace period.
  EXPECT_EQ(map[B], (Portrait{std::nullopt, 10'000}));

  // Without any card time, or while incomplete, nothing is adopted.
  PortraitMap none;
  update_portraits(none, {card("c1", std::nullopt, 0)}, true, on_disk({{B, t0 + 1}}), 10'000);
  EXPECT_TRUE(none.empty());
  update_portraits(none, {}, true, on_disk({{B, t0 + 1}}), 10'000);
  EXPECT_TRUE(none.empty());
  // The same cards and files led to an adoption above; only the flag for a complete document
  // differs.
  update_portraits(none, cards, false, on_disk({{B, t0 + 1}}), 10'000);
  EXPECT_TRUE(none.empty());
}

TEST(Portraits, GracePeriodToTheMillisecond) {
  const std::uint64_t stamp = 1'000'000;
  struct Case {
    std::uint64_t now;
    bool doomed;
  };
  // The photograph is doomed at exactly 2,593,000,000, the stamp plus 2,592,000,000, and not one
  // millisecond sooner. The last case has the clock behind the stamp, where a plain unsigned
  // difference would wrap to a huge age.
  for (const Case c :
       {Case{stamp + kGrace, true}, Case{stamp + kGrace - 1, false}, Case{stamp - 5, false}}) {
    // The card "old" still exists but names no photograph, so only the grace period can doom A
    // here, not the rule for deleted cards.
    PortraitMap map{{A, Portrait{"old", stamp}}};
    const auto doomed =
        update_portraits(map, {card("old", std::nullopt)}, true, on_disk({{A, 1}}), c.now);
    EXPECT_EQ(doomed, c.doomed ? std::vector<std::string>{A} : std::vector<std::string>{}) << c.now;
    EXPECT_EQ(map[A].unnamed_since, stamp);  // a doomed entry stays until deleted
  }
}

TEST(Portraits, ADeletedCardsPhotographGoesAtOnceEvenIncomplete) {
  PortraitMap map;
  record_card_names(map, {card("c1", A)});
  EXPECT_FALSE(has_orphaned_portrait(map, {card("c1", A)}));
  // The entry for A records c1, and c1 is not among the cards, which makes it an orphan.
  EXPECT_TRUE(has_orphaned_portrait(map, {}));
  // The card is gone; the document is incomplete, yet the photograph is doomed.
  auto doomed = update_portraits(map, {card("c2", std::nullopt)}, false, on_disk({{A, 1}}), 7);
  // No grace period applies here: the time is only 7 and the entry never had a stamp.
  EXPECT_EQ(doomed, std::vector<std::string>{A});
  // When another card names the same photograph, nothing goes.
  PortraitMap shared;
  record_card_names(shared, {card("c1", A), card("c2", A)});
  doomed = update_portraits(shared, {card("c2", A)}, false, on_disk({{A, 1}}), 7);
  EXPECT_TRUE(doomed.empty());
  // An entry holds one card id, so with c1 gone it must pass to c2, or A would look orphaned next
  // time.
  EXPECT_EQ(shared[A], (Portrait{"c2", std::nullopt}));
}

TEST(Portraits, ANewPhotographLeavesTheOldOneUnnamed) {
  PortraitMap map;
  record_card_names(map, {card("c1", A)});
  const auto listing = on_disk({{A, 1}, {B, 2}});
  // Incomplete: the old photograph's entry is left as it is.
  EXPECT_TRUE(update_portraits(map, {card("c1", B)}, false, listing, 100).empty());
  // The card c1 still exists, so this is not a deletion, and an incomplete document is not enough
  // to call A unnamed.
  EXPECT_EQ(map[A], (Portrait{"c1", std::nullopt}));
  log::ScopedCapture capture;
  EXPECT_TRUE(update_portraits(map, {card("c1", B)}, true, listing, 100).empty());
  // The stamp is added while the entry still remembers c1.
  EXPECT_EQ(map[A], (Portrait{"c1", 100}));
  EXPECT_TRUE(
      capture.sink().contains(log::Level::info, "vardel_host::portraits",
                              "The index has 1 more photograph(s) that no card names. The host "
                              "deletes each one in 30 days unless a card names it first."));
  // A compaction that stamps nothing logs nothing.
  capture.sink().clear();
  update_portraits(map, {card("c1", B)}, true, listing, 200);
  EXPECT_TRUE(capture.sink().lines().empty());
  // The first stamp stays at 100. Stamping again on each run would push the deletion date ahead
  // for good.
  EXPECT_EQ(map[A].unnamed_since, 100u);
  // Named again within the grace period: the stamp is cleared.
  update_portraits(map, {card("c1", A)}, true, listing, 300);
  EXPECT_EQ(map[A], (Portrait{"c1", std::nullopt}));
}

TEST(Portraits, EntriesFollowTheDisk) {
  PortraitMap map{{A, Portrait{"c1", std::nullopt}}, {B, Portrait{std::nullopt, 5}}};
  // A is named but missing on disk: kept. B is unnamed and gone: dropped.
  update_portraits(map, {card("c1", A)}, true, {}, 10);
  EXPECT_EQ(map, (PortraitMap{{A, Portrait{"c1", std::nullopt}}}));
  EXPECT_EQ(encode_portraits(map), R"({"aaaaaaaaaa":{"card":"c1","unnamedSince":null}})");
}

TEST(Portraits, StoredForm) {
  EXPECT_EQ(encode_portraits({}), "{}");
  // The largest 64-bit value must survive the round trip. Read through a double it would become
  // 18446744073709551616.
  const PortraitMap m{{B, Portrait{std::nullopt, 18446744073709551615ull}},
                      {A, Portrait{"q\"", 3}}};
  const std::string text = encode_portraits(m);
  // Ids come out in sorted order although B was given first, and the quote in the card's id is
  // escaped.
  EXPECT_EQ(
      text,
      R"({"aaaaaaaaaa":{"card":"q\"","unnamedSince":3},"bbbbbbbbbb":{"card":null,"unnamedSince":18446744073709551615}})");
  EXPECT_EQ(decode_portraits(text), m);
  EXPECT_EQ(decode_portraits(" {} \n"), PortraitMap{});
  EXPECT_EQ(decode_portraits(R"({"x":{"card":"c","other":1}})"),
            (PortraitMap{{"x", Portrait{"c", std::nullopt}}}));
  EXPECT_EQ(decode_portraits(R"({"x":{}})"), (PortraitMap{{"x", Portrait{}}}));
  // An entry may also be an array, with the card first and the time second. One that has only the
  // card is refused below.
  EXPECT_EQ(decode_portraits(R"({"x":["c",7]})"), (PortraitMap{{"x", Portrait{"c", 7}}}));
  // For a repeated id the last entry wins, while a repeated field inside one entry is an error.
  EXPECT_EQ(decode_portraits(R"({"x":{"card":"a"},"x":{"card":"b"}})"),
            (PortraitMap{{"x", Portrait{"b", std::nullopt}}}));
  // The time must be a plain whole number, so even 1e3 is refused. The last text is one above the
  // largest 64-bit value.
  for (std::string_view bad :
       {R"({"x":{"unnamedSince":-1}})", R"({"x":{"unnamedSince":1.5}})",
        R"({"x":{"unnamedSince":1e3}})", R"({} x)", R"([])", R"({"x":["c"]})",
        R"({"x":{"card":1}})", R"({"x":{"card":"a","card":"b"}})",
        R"({"x":{"unnamedSince":18446744073709551616}})"}) {
    EXPECT_FALSE(decode_portraits(bad).has_value()) << bad;
  }
}

TEST(Portraits, DeletingDoomedPhotographs) {
  TempDir office;
  const fs::path images = office.path() / "index/media/images";
  for (const auto& n : {A + ".png", A + ".board.jpg", B + ".png", C + ".png"})
    testing::write_file(images / n, "x");
  IndexPortraits p;
  p.office_dir = office.path();
  // All three are passed for deletion below, but B has a card and no stamp, so the map must be
  // looked at again before files are removed.
  p.map = {{A, Portrait{std::nullopt, 1}},
           {B, Portrait{"c9", std::nullopt}},
           {C, Portrait{std::nullopt, 1}}};
  auto listing = list_index_photographs(office.path());
  // The listing is taken before C's file goes, so it still holds a path that no longer exists.
  ASSERT_TRUE(listing.has_value());
  fs::remove(images / (C + ".png"));  // gone before the deletion runs
  log::ScopedCapture capture;
  delete_doomed_photographs(p, {{A, listing->at(A)}, {B, listing->at(B)}, {C, listing->at(C)}});
  EXPECT_EQ(testing::list_dir(images), std::vector<std::string>{B + ".png"});  // B was named again
  EXPECT_FALSE(p.map.contains(A));
  EXPECT_TRUE(p.map.contains(B));
  EXPECT_TRUE(p.map.contains(C));  // its removal failed: the entry stays
  EXPECT_TRUE(capture.sink().contains(
      log::Level::info, "vardel_host::portraits",
      "Deleted the photograph aaaaaaaaaa from the index: no card names it."));
  bool warned = false;
  for (const auto& l : capture.sink().lines()) {
    warned |= l.level == log::Level::warn &&
              l.message.starts_with("Cannot delete the photograph cccccccccc from the index: ");
  }
  EXPECT_TRUE(warned);
}

TEST(Portraits, CardsOfTheIndexDocument) {
  ydoc::Doc doc;
  {
    // The block ends the life of tx before the cards are collected.
    auto tx = doc.transact();
    auto cards = doc.map("cards");
    auto c1 = cards.set_map("c1");
    c1.set("photoPath", "/media/index/images/" + A + "?v=2");
    // A fraction of a millisecond is cut off, giving 1700, and the negative time further down
    // becomes 0.
    c1.set("createdAt", 1700.9);
    auto c2 = cards.set_map("c2");
    c2.set("createdAt", -5);
    cards.set("c3", "not a map");
    auto c4 = cards.set_map("c4");
    c4.set("photoPath", 12);
  }
  const auto photos = collect_card_photos(doc);
  // Even the entry that is not a map counts as a card. Were it left out, a photograph recorded for
  // it would look like a deleted card's and go at once.
  ASSERT_EQ(photos.size(), 4u);
  EXPECT_EQ(photos[0], (CardPhoto{"c1", A, 1700}));
  EXPECT_EQ(photos[1], (CardPhoto{"c2", std::nullopt, 0}));
  EXPECT_EQ(photos[2], (CardPhoto{"c3", std::nullopt, 0}));
  EXPECT_EQ(photos[3], (CardPhoto{"c4", std::nullopt, 0}));

  log::ScopedCapture capture;
  auto read = read_photographs("/office", std::string("{broken"), doc);
  // An unreadable list is logged and replaced by a map built from the cards, so only A is known.
  EXPECT_EQ(read->map, (PortraitMap{{A, Portrait{"c1", std::nullopt}}}));
  ASSERT_EQ(capture.sink().lines().size(), 1u);
  EXPECT_TRUE(capture.sink().lines()[0].message.starts_with("Cannot read the photographs' list: "));
  auto kept = read_photographs(
      "/office", std::string(R"({"bbbbbbbbbb":{"card":null,"unnamedSince":9}})"), doc);
  // The stored B keeps its stamp of 9, and A is added because c1 names it.
  EXPECT_EQ(kept->map.size(), 2u);
  EXPECT_EQ(kept->map[B].unnamed_since, 9u);
}

}  // namespace
}  // namespace vardel
