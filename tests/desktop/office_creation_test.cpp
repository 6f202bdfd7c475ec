// Where a new office would go, what stands in its way, and making it.
#include <gtest/gtest.h>

#include <future>

#include "app/office_creation.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime_fixture.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;
using test::Runtime;

// Checks the path from a typed name to an open office: the location computed from parent and name,
// the report on what is there, and the creation itself. The first test needs no disk; the others
// use a `Runtime`, whose register and open office the commands read and change. Report and
// creation are run on the same places, so that what the report shows agrees with what creation
// refuses. Later tests cover symbolic links, two creations racing for one place, and a runtime
// whose paths are not set.
TEST(OfficeCreation, TheLocationJoinsTheParentAndASafeFileNameOfTheCleanedName) {
  struct Case {
    std::string name;
    std::string dir_name;
    std::string office_name;
  };
  const std::string seventy = std::string(60, 'x') + "abc. ....de";  // 71 characters
  // The directory name and the office name part ways here. `Ward 3/4` keeps its slash as a name
  // but becomes `Ward 3_4` on disk, `...` leaves nothing usable and falls back to `Office`, and
  // `con` gets an underscore. The 71-character name is cut for the directory, and the dots and
  // spaces at the cut go too, leaving 63 characters, while the office name stays whole.
  const Case cases[] = {
      {"", "Office", "Office"},
      {"   ", "Office", "Office"},
      {"Ward 3/4", "Ward 3_4", "Ward 3/4"},
      {"...", "Office", "..."},
      {seventy, std::string(60, 'x') + "abc", seventy},
      {"con", "con_", "con"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loc = office_location("/srv/parent", c.name);
    EXPECT_EQ(loc.dir, std::filesystem::path("/srv/parent") / c.dir_name);
    EXPECT_EQ(loc.name, c.office_name);
  }
}

TEST(OfficeCreation, TheReportSaysWhatStandsInTheWayAndCreationRefusesItWithTheSameWords) {
  Runtime r;
  r.start(std::nullopt);  // the data directory is the first office
  const auto places = r.dir.path() / "places";
  const auto registered = places / "Registered";
  const std::string reg_id = test::make_office(registered, "Registered");
  // The overlap cases below depend on this entry: `nestedIn` is expected to name this office both
  // for a place inside it and for one around it.
  ASSERT_TRUE(update_office_register(r.register_file(), [&](OfficeRegister& reg) {
    reg.offices.push_back(OfficeEntry{reg_id, registered, 7});
  }));
  std::filesystem::create_directories(places / "Empty");
  vardel::test::write_file(places / "Busy" / "notes.txt", "x");
  vardel::test::write_file(places / "Afile", "x");
  vardel::test::write_file(places / "Gutted" / "boards" / "x", "x");
  // Listed in the register but without an `office.json`. It must count as a directory with files
  // in it, not as an office.
  ASSERT_TRUE(update_office_register(r.register_file(), [&](OfficeRegister& reg) {
    reg.offices.push_back(OfficeEntry{"gutted0000", places / "Gutted", 8});
  }));
  // Refusals name the normalized path, which can differ from the test's own spelling if the
  // temporary directory is reached through a link.
  const std::string data = normalize_path(r.data).string();
  const std::string reg_dir = normalize_path(registered).string();

  struct Case {
    std::filesystem::path parent;
    std::string name;
    bool exists, is_office, not_empty;
    std::optional<std::string> nested_in;
    std::string refusal;  // empty: created
  };
  const std::string p = normalize_path(places).string();
  // The third case looks the other way: `places` is not inside an office but contains one, and
  // that is refused as an overlap as well. `Empty` shows that an existing directory is no obstacle
  // as long as nothing is in it.
  const Case cases[] = {
      {registered, "Inner", false, false, false, reg_dir,
       "That location overlaps the office at " + reg_dir + ". An office cannot hold another one."},
      {r.data, "Inner", false, false, false, data,
       "That location overlaps the office at " + data + ". An office cannot hold another one."},
      {r.dir.path(), "places", true, false, true, reg_dir,
       "That location overlaps the office at " + reg_dir + ". An office cannot hold another one."},
      {places, "Registered", true, true, true, std::nullopt, reg_dir + " is already an office."},
      {places, "Gutted", true, false, true, std::nullopt, p + "/Gutted already holds files. Pick a name nothing else uses."},
      {places, "Busy", true, false, true, std::nullopt, p + "/Busy already holds files. Pick a name nothing else uses."},
      {places, "Afile", true, false, false, std::nullopt, "Cannot create " + p + "/Afile: "},
      {places, "Empty", true, false, false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent.string() + " + " + c.name);
    auto report = r.run(inspect_office_location(r.state, c.parent.string(), c.name));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["path"], (c.parent / c.name).string());
    EXPECT_EQ((*report)["exists"], c.exists);
    EXPECT_EQ((*report)["isOffice"], c.is_office);
    EXPECT_EQ((*report)["notEmpty"], c.not_empty);
    EXPECT_EQ((*report)["nestedIn"], c.nested_in ? json(*c.nested_in) : json(nullptr));
    EXPECT_TRUE((*report)["syncWarning"].is_null());
    std::vector<std::string> keys;
    for (const auto& [k, v] : report->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "isOffice", "notEmpty", "nestedIn", "syncWarning"}));

    // Read anew for each case, since a refused creation must leave the office that is open at that
    // moment open.
    const auto open_before = r.status()["id"];
    auto created = r.run(create_office(r.state, r.app, c.parent.string(), c.name));
    if (c.refusal.empty()) {
      ASSERT_TRUE(created) << created.error();
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().substr(0, c.refusal.size()), c.refusal);
    // A refusal ending in a space is only the start of the sentence. The reason after it comes
    // from the system, so the test asks that there is one without fixing its words.
    if (c.refusal.back() == ' ') {
      EXPECT_GT(created.error().size(), c.refusal.size());
    }
    EXPECT_EQ(r.status()["id"], open_before);
  }
  EXPECT_TRUE(std::filesystem::exists(places / "Empty" / "office.json"));
  EXPECT_FALSE(std::filesystem::exists(places / "Busy" / "office.json"));
}

TEST(OfficeCreation, ANewOfficeOpensAtOnceUnderItsCleanedNameInTheResolvedDirectory) {
  Runtime r;
  r.start(std::nullopt);
  const auto real = r.dir.path() / "real" / "Dropbox";
  std::filesystem::create_directories(real);
  const auto link = r.dir.path() / "link";
  std::filesystem::create_directory_symlink(real, link);

  auto report = r.run(inspect_office_location(r.state, link.string(), " Ward 3/4 "));
  ASSERT_TRUE(report) << report.error();
  // The report shows the path through the link, as it was asked for. Creation below answers with
  // the resolved one.
  EXPECT_EQ((*report)["path"], (link / "Ward 3_4").string());
  auto synced = r.run(inspect_office_location(r.state, real.string(), "Ward"));
  // The warning comes from a directory named `Dropbox` in the path.
  EXPECT_EQ((*synced)["syncWarning"], "Dropbox");

  const auto events_before = r.app.events_copy().size();
  auto created = r.run(create_office(r.state, r.app, link.string(), " Ward 3/4 "));
  ASSERT_TRUE(created) << created.error();
  // Resolved after the creation, when the directory exists.
  const std::string resolved = normalize_path(real / "Ward 3_4").string();
  EXPECT_EQ((*created)["name"], "Ward 3/4");
  EXPECT_EQ((*created)["path"], resolved);
  const std::string id = (*created)["id"];
  EXPECT_EQ(id.size(), 10u);
  EXPECT_TRUE(is_office_id(id));

  auto status = r.status();
  EXPECT_EQ(status["state"], "open");
  EXPECT_EQ(status["id"], id);
  auto list = *r.run(list_offices(r.state));
  EXPECT_EQ(list["openId"], id);
  // The first entry is the office opened at the start, the second the new one.
  ASSERT_EQ(list["offices"].size(), 2u);
  EXPECT_EQ(list["offices"][1]["id"], id);
  EXPECT_EQ(list["offices"][1]["open"], true);
  // The link's path contains no `Dropbox`; the warning appears because the register holds the
  // resolved path.
  EXPECT_EQ(list["offices"][1]["syncWarning"], "Dropbox");
  EXPECT_EQ(list["offices"][0]["open"], false);
  auto events = r.app.events_copy();
  // One creation sends exactly one event, and its content equals the command's answer.
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events.back().second, *created);
  EXPECT_EQ(r.app.titles_copy().back(), "Vardel: Ward 3/4");

  // Made again at the same place: it is an office now.
  auto again = r.run(create_office(r.state, r.app, link.string(), "Ward 3/4"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), resolved + " is already an office.");
}

TEST(OfficeCreation, TwoCreationsOfOnePlaceAtOnceMakeOneOffice) {
  Runtime r;
  r.start(std::nullopt);
  const auto places = r.dir.path() / "places";
  std::filesystem::create_directories(places);
  // A new name in each round gives the two threads a fresh place to race for; one round alone
  // might happen to run them one after the other.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "Twin " + std::to_string(round);
    auto one = std::async(std::launch::async, [&] { return r.run(create_office(r.state, r.app, places.string(), name)); });
    auto two = std::async(std::launch::async, [&] { return r.run(create_office(r.state, r.app, places.string(), name)); });
    auto a = one.get(), b = two.get();
    // Exactly one may succeed. The loser must also find a finished office: seeing a half-made
    // directory, it would answer that the place already holds files.
    ASSERT_NE(a.has_value(), b.has_value()) << "both or neither were made";
    const auto& refused = a ? b.error() : a.error();
    EXPECT_EQ(refused, normalize_path(places / name).string() + " is already an office.");
  }
}

TEST(OfficeCreation, NothingIsLookedAtBeforeThePathsAreSet) {
  // The second argument leaves the paths unset. `/tmp` normally exists, so the refusal is about
  // the runtime and not about the location.
  Runtime r(test::short_settings(), false);
  auto report = r.run(inspect_office_location(r.state, "/tmp", "x"));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "The host has not started yet.");
  auto created = r.run(create_office(r.state, r.app, "/tmp", "x"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "The host has not started yet.");
}

}  // namespace
}  // namespace vardel::desktop
