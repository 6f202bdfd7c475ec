// The backup command on a host started on a temporary office with two case files and an index.
#include <gtest/gtest.h>

#include "app/backup_command.hpp"
#include "host_fixture.hpp"
#include "office/folder.hpp"
#include "office/fsx.hpp"

namespace vardel::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::read_whole;
using test::write_file;

// Lists the keys in the order the object holds them. ordered_json keeps insertion order, so
// comparing this list checks the order of the answer's fields as well as their names.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Each test gets a started host whose office has a second case file, one attachment in that case
// file and one image in the index, so a backup has something to write in every place the tests
// look. A fatal failure in SetUp keeps the test body from running on a half-built office.
class BackupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.office);
    ASSERT_TRUE(host.start());
    auto folders = read_folders_file(host.office_dir / "folders.json");
    ASSERT_TRUE(folders);
    folders->push_back(Folder{"k3f9m2p1qz", "Open Day", "#ffffff", now_ms() + 1000, false, false});
    ASSERT_TRUE(write_folders_file(host.office_dir / "folders.json", *folders));
    write_file(host.office_dir / "boards/k3f9m2p1qz/media/files/abc123.pdf", "leaflet");
    write_file(host.office_dir / "index/media/images/p1p1p1p1p1.png", "photo");
  }
  // Runs the command on the host's own executor and hands its outcome to the test as a plain
  // value.
  CommandOutcome backup(std::string format, std::string target_dir) {
    return test::run_on(host.threads.executor(), backup_all_folders(host.services, std::move(format), std::move(target_dir)));
  }
  test::HostFixture host;
  // Kept apart from the office directory, because a target that overlaps the office is refused.
  test::TempDir target;
};

TEST_F(BackupCommand, WritesEveryCaseFileAndTheIndexAndAnswersWhatItWrote) {
  struct Case {
    const char* format;
    const char* ext;
  };
  // "markdown" and "md" are two words for the same output, with the extension md for both.
  for (const Case& c : {Case{"markdown", "md"}, Case{"md", "md"}, Case{"json", "json"}}) {
    SCOPED_TRACE(c.format);
    // Each format gets its own directory, so files left by one round cannot satisfy the checks of
    // the next.
    const fs::path chosen = target.path() / c.format;
    fs::create_directories(chosen);
    auto r = backup(c.format, chosen.string());
    ASSERT_TRUE(r) << r.error();
    // The backup goes into a directory named after the office inside the chosen one, and targetDir
    // reports that inner directory.
    const fs::path root = chosen / "Test office";
    EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"targetDir", "exported", "skipped", "partial", "indexPath",
                                                      "indexPartial"}));
    EXPECT_EQ((*r)["targetDir"], root.string());
    ASSERT_EQ((*r)["exported"].size(), 2u);
    EXPECT_EQ(keys_of((*r)["exported"][0]), (std::vector<std::string>{"primaryPath", "folderId", "folderName"}));
    EXPECT_EQ((*r)["exported"][1]["folderId"], "k3f9m2p1qz");
    EXPECT_EQ((*r)["exported"][1]["folderName"], "Open Day");
    // A case file's name serves twice, as its directory and as its document, for example "Open
    // Day/Open Day.md".
    const std::string doc = (root / "Open Day" / (std::string("Open Day.") + c.ext)).string();
    EXPECT_EQ((*r)["exported"][1]["primaryPath"], doc);
    EXPECT_TRUE(fs::is_regular_file(doc));
    EXPECT_TRUE(fs::is_regular_file((*r)["exported"][0]["primaryPath"].get<std::string>()));
    // The inner folders are flattened: boards/k3f9m2p1qz/media/files/abc123.pdf in the office
    // becomes "Open Day/media/abc123.pdf" in the backup.
    EXPECT_EQ(read_whole(root / "Open Day" / "media" / "abc123.pdf"), "leaflet");
    EXPECT_EQ((*r)["skipped"], json::array());
    EXPECT_EQ((*r)["partial"], json::array());
    EXPECT_EQ((*r)["indexPath"], (root / (std::string("index.") + c.ext)).string());
    EXPECT_TRUE(fs::is_regular_file((*r)["indexPath"].get<std::string>()));
    // Index images go to index-media beside the index document, apart from the media of the case
    // files.
    EXPECT_EQ(read_whole(root / "index-media" / "p1p1p1p1p1.png"), "photo");
    EXPECT_EQ((*r)["indexPartial"], false);
  }
}

TEST_F(BackupCommand, OnlyTheThreeFormatWordsAreTaken) {
  // The words match exactly, with no trimming and no case folding, and the refusal repeats the
  // word as it was given.
  for (const char* word : {"MD", " md", "json ", "Markdown", "JSON", "", "pdf"}) {
    auto r = backup(word, target.path().string());
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error(), std::string("unknown export format: ") + word);
  }
  // The format is checked before anything is created, so the refused calls leave the target empty.
  EXPECT_TRUE(fs::is_empty(target.path()));
}

TEST_F(BackupCommand, TheRunsOwnFailureIsAnsweredUnchanged) {
  // The target lies inside the office, so the refusal comes from the backup run itself and must
  // reach the caller with its wording intact.
  auto r = backup("md", (host.office_dir / "boards").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot back up into " + (host.office_dir / "boards").string() + ": that folder overlaps the office.");
}

TEST(BackupCommandWithoutHost, NoHostComesBeforeABadFormat) {
  test::HostFixture host;
  test::TempDir target;
  // The pairs go from a valid call to one with both arguments wrong. All get the same answer,
  // which shows that the check for a host comes before those for the format and the path.
  for (auto [format, dir] : {std::pair{"md", target.path().string()}, std::pair{"MD", std::string("rel")},
                             std::pair{"", std::string()}}) {
    auto r = test::run_on(host.threads.executor(), backup_all_folders(host.services, format, dir));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kHostNotStarted) << format;
  }
  EXPECT_TRUE(fs::is_empty(target.path()));
}

}  // namespace
}  // namespace vardel::desktop
