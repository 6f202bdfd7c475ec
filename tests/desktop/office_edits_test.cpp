// Taking offices off the register and changing their name, shade and cabinet pattern.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/office_edits.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime_fixture.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;
using test::Runtime;

// The register with the offices given, written as the program writes it.
void write_register(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::filesystem::path>>& offices,
                    std::optional<std::string> last) {
  OfficeRegister reg;
  reg.last_opened_id = std::move(last);
  // Counts up by one per entry, so no two offices share a time: the first gets 1'700'000'000'000,
  // the second 1'700'000'000'001.
  std::uint64_t t = 1'700'000'000'000;
  for (const auto& [id, path] : offices) reg.offices.push_back(OfficeEntry{id, path, t++});
  // A fatal assertion in a helper returns from the helper only; the test that called it goes on,
  // marked as failed.
  ASSERT_TRUE(write_office_register_file(file, reg));
}

// Lets a test compare an outcome with an expected sentence in one step. Asking a successful result
// for its error is not allowed, so an answer is turned into a text in brackets that matches no
// refusal and shows up in the failure message.
std::string sentence(const CommandOutcome& r) { return r ? std::string("(answered ") + r->dump() + ")" : r.error(); }

TEST(OfficeEdits, ShadesAndCabinetPatternsAreCheckedTrimmedAndStored) {
  // No office is opened here: the edits find the directory by its id through the register alone.
  Runtime r;
  const auto dir = r.dir.path() / "hall";
  const std::string id = test::make_office(dir, "Hall");
  write_register(r.register_file(), {{id, dir}}, std::nullopt);

  struct Case {
    bool shade;  // else cabinet
    std::optional<std::string> value;
    std::optional<std::string> stored;  // none: removed
    const char* refusal = nullptr;
  };
  const std::string a32(32, 'a'), a33(33, 'a');
  // Order matters, because the values build on each other. `moss` is set again before each
  // removal, so that an empty value, one of blanks only and a null each have something to remove.
  // The 32- and 33-character names sit on either side of the limit. The cabinet value before
  // `shelf` begins with an em space, three bytes in UTF-8, so trimming has to know more than ASCII
  // blanks.
  const Case cases[] = {
      {true, "  plum \t", "plum"},
      {true, a32, a32},
      {true, a33, std::nullopt, "A shade is a short lowercase name."},
      {true, "Plum", std::nullopt, "A shade is a short lowercase name."},
      {true, "plum2", std::nullopt, "A shade is a short lowercase name."},
      {true, "deep-red", std::nullopt, "A shade is a short lowercase name."},
      {true, "\xc3\xa9pinard", std::nullopt, "A shade is a short lowercase name."},
      {true, "moss", "moss"},
      {true, "", std::nullopt},
      {true, "moss", "moss"},
      {true, "   ", std::nullopt},
      {true, "moss", "moss"},
      {true, std::nullopt, std::nullopt},
      {false, "Steel", std::nullopt, "A cabinet pattern is catalog, steel or shelf."},
      {false, "\xe2\x80\x83shelf  ", "shelf"},
      {false, "drawer", std::nullopt, "A cabinet pattern is catalog, steel or shelf."},
      {false, "catalog", "catalog"},
      {false, std::nullopt, std::nullopt},
  };
  // What the manifest should hold at this point. Only accepted cases change it, so after a refusal
  // the comparison below proves that the earlier value is still there.
  std::optional<std::string> shade, cabinet;
  for (const auto& c : cases) {
    SCOPED_TRACE((c.shade ? "shade " : "cabinet ") + c.value.value_or("(null)"));
    auto answer = c.shade ? r.run(set_office_shade(r.state, id, c.value)) : r.run(set_office_cabinet(r.state, id, c.value));
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.refusal);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, c.stored ? json(*c.stored) : json(nullptr));
      (c.shade ? shade : cabinet) = c.stored;
    }
    // Read from disk after each case; the command's own answer would not show whether the file was
    // written or whether the other fields survived.
    auto m = read_office_manifest(dir);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->shade, shade);
    EXPECT_EQ(m->cabinet, cabinet);
    EXPECT_EQ(m->name, "Hall");
    EXPECT_EQ(m->id, id);
  }
  // Unset keys are left out of the file.
  EXPECT_EQ(vardel::test::read_whole(dir / "office.json").find("shade"), std::string::npos);

  // The value is refused before anything else is looked at, even with no paths set.
  Runtime bare(test::short_settings(), false);
  EXPECT_EQ(sentence(bare.run(set_office_shade(bare.state, id, std::string("Plum")))), "A shade is a short lowercase name.");
  EXPECT_EQ(sentence(bare.run(set_office_cabinet(bare.state, id, std::string("Steel")))),
            "A cabinet pattern is catalog, steel or shelf.");
  // With a valid shade the same call gets past the value check and fails on the missing paths
  // instead, which shows the order of the two checks.
  EXPECT_EQ(sentence(bare.run(set_office_shade(bare.state, id, std::string("plum")))), "The host has not started yet.");
  EXPECT_EQ(sentence(bare.run(rename_office(bare.state, id, "x"))), "The host has not started yet.");
  EXPECT_EQ(sentence(bare.run(forget_office(bare.state, id))), "The host has not started yet.");
}

TEST(OfficeEdits, RenamingCleansTheNameAndReachesTheOpenOfficesLiveManifestButNotTheTitle) {
  Runtime r;
  r.start(std::nullopt);
  auto opened = r.status();
  const std::string id = opened["id"];
  // Taken before the renames to show afterwards that none of them touched the window title.
  const auto titles = r.app.titles_copy();

  const std::string hundred = "  " + std::string(78, 'n') + " tail of the long name";
  struct Case {
    std::string name;
    std::string stored;
  };
  // Outer blanks go first, then the name is cut at 80 characters, then a blank left at the cut
  // goes. The second case loses its two leading spaces and keeps 78 letters plus ` t`, which is
  // 80. In the third, character 80 is the space, so 79 letters remain. Control characters are
  // dropped without a replacement.
  const Case cases[] = {
      {"   ", "Office"},
      {hundred, std::string(78, 'n') + " t"},
      {std::string(79, 'm') + " x", std::string(79, 'm')},
      {" Hall\x01 of\x7f the north ", "Hall of the north"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = r.run(rename_office(r.state, id, c.name));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.stored);
    // The new name has to arrive in three places: the file on disk, the status of the open office
    // and the host's session. Checking one would not show that the others follow.
    EXPECT_EQ(read_office_manifest(r.data)->name, c.stored);
    EXPECT_EQ(r.status()["name"], c.stored);
    auto session = r.run(get_host_session(r.state));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ((*session)["officeName"], c.stored);
  }
  EXPECT_EQ(r.app.titles_copy(), titles);
  // The single event is the one from the start.
  EXPECT_EQ(r.app.events_copy().size(), 1u) << "an edit sent an event";
}

TEST(OfficeEdits, EditsFailWithTheSentenceOfWhatIsWrongAndChangeNothing) {
  Runtime r;
  const auto gone = r.dir.path() / "gone";
  const auto broken = r.dir.path() / "broken";
  const auto readonly = r.dir.path() / "readonly";
  const std::string gone_id = "gone000000", broken_id = "broken0000";
  const std::string ro_id = test::make_office(readonly, "Locked");
  vardel::test::write_file(broken / "office.json", "{not json");
  // The register lists two offices that cannot be read, one with no directory and one with a
  // damaged manifest, so a command gets past the lookup by id and fails on the disk.
  write_register(r.register_file(), {{gone_id, gone}, {broken_id, broken}, {ro_id, readonly}}, gone_id);
  const std::string before = vardel::test::read_whole(r.register_file());
  // A directory where the replacement file would be written: the write fails, as root too.
  std::filesystem::create_directories(readonly / "office.json.tmp");
  const std::string ro_before = vardel::test::read_whole(readonly / "office.json");

  struct Case {
    std::string id;
    std::string prefix;
  };
  // One case for each step at which an edit can fail: finding the id, finding the manifest,
  // reading it and writing it. Entries ending in a space are followed by a reason that the test
  // does not fix.
  const Case cases[] = {
      {"nosuchid00", "That office is not in the register."},
      {gone_id, gone.string() + " holds no office.json."},
      {broken_id, "Cannot read " + broken.string() + "/office.json: "},
      {ro_id, "Cannot write office.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The three edits have all run before the loop body sees the first answer. The values are
    // valid ones, so the refusal comes from the office and not from the value.
    for (auto answer : {r.run(rename_office(r.state, c.id, "New")), r.run(set_office_shade(r.state, c.id, std::string("plum"))),
                        r.run(set_office_cabinet(r.state, c.id, std::string("steel")))}) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().substr(0, c.prefix.size()), c.prefix);
      if (c.prefix.back() == ' ') {
        EXPECT_GT(answer.error().size(), c.prefix.size());
      }
    }
  }
  // An edit of a missing office must not create its directory on the way.
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_EQ(vardel::test::read_whole(broken / "office.json"), "{not json");
  EXPECT_EQ(vardel::test::read_whole(readonly / "office.json"), ro_before);
  EXPECT_EQ(vardel::test::read_whole(r.register_file()), before);
}

TEST(OfficeEdits, AnOfficeHeldByAnotherProcessIsEditedOnDiskOnlyAndCanBeForgotten) {
  Runtime r;
  r.start(std::nullopt);
  const std::string open_id = r.status()["id"];
  const auto other = r.dir.path() / "other";
  const std::string other_id = test::make_office(other, "Other");
  // Stays in scope to the end of the test, so the rename and the forget both run while the office
  // is locked.
  auto held = take_office_lock(other);  // as another program would hold it
  ASSERT_TRUE(held);
  ASSERT_TRUE(update_office_register(r.register_file(), [&](OfficeRegister& reg) {
    reg.offices.push_back(OfficeEntry{other_id, other, 5});
  }));

  auto renamed = r.run(rename_office(r.state, other_id, "Other hall"));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(read_office_manifest(other)->name, "Other hall");
  // The rename reached the other office's file, but the name shown for the open one must stay as
  // it was.
  EXPECT_EQ(r.status()["name"], "Office") << "the open office's live manifest was changed";

  // The open office cannot be forgotten; the held one can.
  EXPECT_EQ(sentence(r.run(forget_office(r.state, open_id))), "Close this office before taking it off the list.");
  auto forgot = r.run(forget_office(r.state, other_id));
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_TRUE(forgot->is_null());
  auto reg = load_office_register(r.register_file());
  ASSERT_EQ(reg.offices.size(), 1u);
  EXPECT_EQ(reg.offices[0].id, open_id);
  EXPECT_TRUE(std::filesystem::exists(other / "office.json")) << "forgetting touched the directory";
}

TEST(OfficeEdits, ForgettingRemovesEveryEntryOfTheIdAndClearsTheLastOpenedOne) {
  Runtime r;
  const auto a = r.dir.path() / "a", b = r.dir.path() / "b";
  // One id appears twice with different paths, and path `b` is shared by two ids. Removing
  // `aaaaaaaaaa` must therefore take out two entries by id and leave the third, although its path
  // equals that of a removed one.
  write_register(r.register_file(), {{"aaaaaaaaaa", a}, {"bbbbbbbbbb", b}, {"aaaaaaaaaa", b}}, "aaaaaaaaaa");

  // An id not in the register: answered null, the file written again unchanged.
  const std::string before = vardel::test::read_whole(r.register_file());
  // Tells a rewritten register from an untouched one when the bytes are equal: a new file that
  // takes the old one's place has another inode number.
  auto inode = [&] {
    struct stat st {};
    ::stat(r.register_file().c_str(), &st);
    return st.st_ino;
  };
  const auto old_inode = inode();
  auto none = r.run(forget_office(r.state, "zzzzzzzzzz"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(vardel::test::read_whole(r.register_file()), before);
  EXPECT_NE(inode(), old_inode) << "the register was not written again";

  ASSERT_TRUE(r.run(forget_office(r.state, "aaaaaaaaaa")));
  auto reg = load_office_register(r.register_file());
  EXPECT_EQ(reg.last_opened_id, std::nullopt);
  // Of three entries one is left: both with the forgotten id are gone.
  ASSERT_EQ(reg.offices.size(), 1u);
  EXPECT_EQ(reg.offices[0].id, "bbbbbbbbbb");

  // A register that cannot be written: the command answers the write's failure.
  std::filesystem::create_directories(r.data / "offices.json.tmp");
  auto failed = r.run(forget_office(r.state, "bbbbbbbbbb"));
  ASSERT_FALSE(failed);
  // `rfind` with position 0 only looks at the start of the text, so this asks whether the message
  // begins with these words.
  EXPECT_EQ(failed.error().rfind("Cannot write the office register: ", 0), 0u) << failed.error();
  // The failed write leaves the entry in the register.
  EXPECT_EQ(load_office_register(r.register_file()).offices.size(), 1u);
}

TEST(OfficeEdits, AForgetBesideFiftySwitchesLosesNothingItDidNotRemove) {
  Runtime r;
  r.start(std::nullopt);
  const std::string home_id = r.status()["id"];
  std::vector<std::filesystem::path> dirs;
  for (int i = 0; i < 50; ++i) {
    dirs.push_back(r.dir.path() / "offices" / ("o" + std::to_string(i)));
    // Made on disk but not registered; opening them below adds them to the register one by one.
    test::make_office(dirs.back(), "Office " + std::to_string(i));
  }
  const auto doomed = r.dir.path() / "doomed";
  const std::string doomed_id = test::make_office(doomed, "Doomed");
  ASSERT_TRUE(update_office_register(r.register_file(), [&](OfficeRegister& reg) {
    reg.offices.push_back(OfficeEntry{doomed_id, doomed, 1});
  }));

  auto switches = std::async(std::launch::async, [&] {
    int opened = 0;
    // Each switch reads the register, adds its office and writes it back. If a forget could write
    // between those steps, one of the two changes would be lost.
    for (const auto& d : dirs) opened += r.run(open_office_at(r.state, r.app, d)) ? 1 : 0;
    return opened;
  });
  // The forget lands while the switches write the register one after another.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The first forget removes the entry. The later ones find nothing to remove but still write the
  // register, which gives twenty chances to collide with a switch instead of one.
  for (int i = 0; i < 20; ++i) {
    auto forgot = r.run(forget_office(r.state, doomed_id));
    ASSERT_TRUE(forgot) << forgot.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Waits for the last switch, so the register is read only after both sides have stopped writing.
  EXPECT_EQ(switches.get(), 50);

  auto reg = load_office_register(r.register_file());
  // The office open at the start plus the fifty switched to; the doomed one is gone.
  ASSERT_EQ(reg.offices.size(), 51u);
  EXPECT_EQ(reg.offices[0].id, home_id);
  for (const auto& e : reg.offices) EXPECT_NE(e.id, doomed_id);
  EXPECT_EQ(reg.last_opened_id, r.status()["id"]);
  // The offices were opened in the order of `dirs`, so the last one opened must also be the last
  // entry.
  EXPECT_EQ(reg.offices.back().path, normalize_path(dirs.back()));
}

}  // namespace
}  // namespace vardel::desktop
