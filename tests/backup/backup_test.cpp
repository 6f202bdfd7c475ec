/*
 * Runs the backup helpers against real files in a temporary tree: copying a media directory,
 * finding stored files by name, telling backup directories apart by state and removing one. These
 * tests share one fixture; the aliases MediaCopy and BackupDirs only give the suites their own
 * names. The summary and JSON tests touch no disk: they fill a BackupResult by hand and leave some
 * fields unset to show what the defaults produce.
 */
#include "backup/backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "temp_dir.hpp"

namespace vardel {
namespace {
namespace fs = std::filesystem;

class ScratchFiles : public ::testing::Test {
 protected:
  void write(const fs::path& p, std::string_view content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  // A set makes comparisons independent of the order in which the directory lists its entries.
  std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // Must stay above root_, which is initialised from its path.
  vardel::testing::TempDir dir_{"vardel-backup-test"};
  fs::path root_ = dir_.path();
};

// A dot at the very start or end begins no extension, so ".Hidden" and "name." stay as they are.
// The last case is a capital E with an acute accent on both sides of the dot, which an ASCII-only
// mapping leaves alone.
TEST(LowercaseExtension, OnlyTheLastExtensionAndOnlyAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.JPG", "a.jpg"},   {"a.b.PNG", "a.b.png"}, {"X.Board.JPG", "X.Board.jpg"},
      {"name.", "name."},   {".Hidden", ".Hidden"}, {"README", "README"},
      {"\xC3\x89.\xC3\x89", "\xC3\x89.\xC3\x89"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(lowercase_extension(in), out) << in;
}

using MediaCopy = ScratchFiles;

TEST_F(MediaCopy, FlattensKindsLowerCasesExtensionsAndSkipsLinks) {
  fs::path src = root_ / "media";
  write(src / "images/ab12.JPG");
  write(src / "images/ab12.board.jpg");
  write(src / "videos/cd34.MP4");
  write(src / "files/ef56.pdf");
  write(src / "images/old/x.png");
  write(root_ / "outside.txt");
  fs::create_symlink(root_ / "outside.txt", src / "files/link.txt");
  // This link leads to root_, which holds both the source and the target, so a copy that followed
  // it would walk into its own output.
  fs::create_directory_symlink(root_, src / "files/dirlink");
  ::mkfifo((src / "files/fifo").c_str(), 0600);
  ASSERT_TRUE(copy_media_dir(src, root_ / "out"));
  EXPECT_EQ(names(root_ / "out"),
            (std::set<std::string>{"ab12.jpg", "ab12.board.jpg", "cd34.mp4", "ef56.pdf", "x.png"}));
}

// A missing source is a success that leaves no trace, while an empty one still makes the target
// directory.
TEST_F(MediaCopy, AMissingSourceCreatesNothingAndAnEmptyOneAnEmptyTarget) {
  ASSERT_TRUE(copy_media_dir(root_ / "nope", root_ / "out"));
  EXPECT_FALSE(fs::exists(root_ / "out"));
  fs::create_directory(root_ / "empty");
  ASSERT_TRUE(copy_media_dir(root_ / "empty", root_ / "out"));
  EXPECT_TRUE(fs::is_empty(root_ / "out"));
}

TEST_F(MediaCopy, ReplacesAnExistingFileButNeverWritesThroughALinkInTheTarget) {
  write(root_ / "media/files/a.txt", "new");
  write(root_ / "out/b.txt", "old");
  ::chmod((root_ / "media/files/a.txt").c_str(), 0640);
  write(root_ / "victim", "keep");
  fs::create_directories(root_ / "out");
  write(root_ / "media/files/b.txt", "fresh");
  ASSERT_TRUE(copy_media_dir(root_ / "media", root_ / "out"));
  std::ifstream b(root_ / "out/b.txt");
  std::string content((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(content, "fresh");
  // The target has the source's mode 0640: read and write for the owner, read for the group,
  // nothing for others.
  EXPECT_EQ(fs::status(root_ / "out/a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(root_ / "victim", root_ / "out2-link");
  fs::create_directories(root_ / "out2");
  // Renaming moves the link itself and not the file it points to, so the name a.txt in the target
  // now leads to the victim.
  fs::rename(root_ / "out2-link", root_ / "out2/a.txt");
  auto r = copy_media_dir(root_ / "media", root_ / "out2");
  // The whole copy reports failure here; it does not quietly skip the linked name.
  EXPECT_FALSE(r);
  std::ifstream v(root_ / "victim");
  std::string kept((std::istreambuf_iterator<char>(v)), {});
  EXPECT_EQ(kept, "keep");
}

TEST_F(MediaCopy, ASourceThatIsAFileFailsAfterMakingTheTarget) {
  write(root_ / "plain");
  auto r = copy_media_dir(root_ / "plain", root_ / "out");
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(r.error().rfind("Failed to read media dir: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(root_ / "out"));
}

// The answer carries the lower-case extension that the copy writes, not the one on disk. A
// ".board.jpg" file does not count for its stem: "ab12" finds the PNG beside it, and "cd34", which
// has only the board file, finds nothing.
TEST_F(MediaCopy, ResolvesStoredNamesAsTheCopyWritesThem) {
  write(root_ / "images/ab12.PNG");
  write(root_ / "images/ab12.board.jpg");
  write(root_ / "images/cd34.board.jpg");
  write(root_ / "files/ef56");
  EXPECT_EQ(resolve_stored_file_name(root_ / "images", "ab12"), "ab12.png");
  EXPECT_EQ(resolve_stored_file_name(root_ / "images", "cd34"), std::nullopt);
  EXPECT_EQ(resolve_stored_file_name(root_ / "files", "ef56"), "ef56");
  EXPECT_EQ(resolve_stored_file_name(root_ / "nope", "ef56"), std::nullopt);
}

// Eight digits, a T, six digits and a Z are enough, so the impossible date 99999999 passes. The
// dashed sample has the right length of 16 characters and fails on its shape alone.
TEST(BackupStamp, ShapeOnly) {
  EXPECT_TRUE(is_backup_stamp("20250102T030405Z"));
  EXPECT_TRUE(is_backup_stamp("99999999T999999Z"));
  for (const char* bad : {"20250102t030405Z", "20250102T030405z", "2025-01-02T0304Z", "20250102T030405",
                          "20250102T030405ZZ", ""})
    EXPECT_FALSE(is_backup_stamp(bad)) << bad;
}

using BackupDirs = ScratchFiles;

TEST_F(BackupDirs, EachStateIsFoundOnlyByItsOwnListing) {
  const std::string s1 = "20250101T000000Z", s2 = "20250102T000000Z", s3 = "20240101T000000Z";
  fs::create_directories(root_ / ("vardel-backup-" + s1 + ".partial"));
  fs::create_directories(root_ / ("vardel-backup-" + s2));
  fs::create_directories(root_ / ("vardel-backup-" + s3));
  fs::create_directories(root_ / ("vardel-backup-" + s1 + ".incomplete"));
  fs::create_directories(root_ / "vardel-backup-99999999T999999Z");
  // Never backups:
  write(root_ / ("vardel-backup-" + s1 + "x"));
  // The name is a perfect stamp, but a plain file is no backup; the link on the next line tests
  // the same for a symlink to a real one.
  std::ofstream(root_ / "vardel-backup-20250103T000000Z") << "file";
  fs::create_directory_symlink(root_ / ("vardel-backup-" + s2), root_ / "vardel-backup-20250104T000000Z");
  fs::create_directories(root_ / ("vardel-backup-" + s1 + ".partial.old"));
  fs::create_directories(root_ / ("vardel-backup-" + s1 + ".old"));
  fs::create_directories(root_ / "vardel-backup-2025-01-02");

  auto partial = list_backups(root_, ".partial");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].filename(), "vardel-backup-" + s1 + ".partial");
  auto incomplete = list_backups(root_, ".incomplete");
  ASSERT_EQ(incomplete.size(), 1u);

  std::vector<fs::path> complete, any;
  // Each call moves the iterator on and returns none at the end. The second walk needs a fresh
  // iterator because a directory iterator can be used only once.
  fs::directory_iterator it(root_);
  while (auto p = next_complete_backup(it)) complete.push_back(*p);
  fs::directory_iterator it2(root_);
  while (auto p = next_backup_any_state(it2)) any.push_back(*p);
  // Listing order is unspecified, so the results are sorted; by name the 2024 stamp comes first
  // and the 99999999 one last.
  std::sort(complete.begin(), complete.end());
  std::sort(any.begin(), any.end());
  ASSERT_EQ(complete.size(), 3u);
  EXPECT_EQ(complete[0].filename(), "vardel-backup-" + s3);
  EXPECT_EQ(complete[2].filename(), "vardel-backup-99999999T999999Z");
  // Five directories carry a valid name, three complete, one partial and one incomplete, yet this
  // walk returns four: one of the two unfinished states is not part of it.
  EXPECT_EQ(any.size(), 4u);
  EXPECT_TRUE(list_backups(root_ / "missing", "").empty());
}

TEST_F(BackupDirs, RemovalLogsOnceAndIsQuietWhenGone) {
  log::ScopedCapture capture;
  fs::path b = root_ / "vardel-backup-20250101T000000Z";
  write(b / "inner/file");
  remove_backup(b);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(capture.sink().contains(log::Level::info, kBackupLogTarget, "Removed the backup " + b.string()));
  capture.sink().clear();
  // Removing a backup that is already gone must log nothing, neither a second removal nor an
  // error, so the sink is cleared first.
  remove_backup(b);
  EXPECT_TRUE(capture.sink().lines().empty());
}

TEST(BackupSummary, CompleteAndIncompleteTexts) {
  BackupResult r;
  r.target_dir = "/b/Office";
  r.index_path = "/b/Office/index.md";
  EXPECT_EQ(backup_summary(r), "Backed up 0 case files and the index to /b/Office");
  r.skipped = {"A (a1)"};
  r.partial = {"B (b1)"};
  r.index_partial = true;
  // Skipped folders, partial folders and the index are joined into one list in that order.
  EXPECT_EQ(backup_summary(r),
            "The backup in /b/Office is incomplete. It does not hold all of: A (a1), B (b1), the index");
  BackupResult no_index;
  no_index.target_dir = "/t";
  // Nothing was skipped here; the unset index path alone makes the backup incomplete.
  EXPECT_EQ(backup_summary(no_index), "The backup in /t is incomplete. It does not hold all of: the index");
}

TEST(BackupResultJson, KeysInOrder) {
  BackupResult r;
  r.target_dir = "/t/O";
  r.exported = {{"/t/O/A/A.md", "a1", "A"}};
  // The result is compared as text because key order matters; an unset index path is written as
  // null and not left out.
  auto text = write_json(backup_result_json(r), JsonLayout::compact);
  EXPECT_EQ(*text,
            R"({"targetDir":"/t/O","exported":[{"primaryPath":"/t/O/A/A.md","folderId":"a1","folderName":"A"}],)"
            R"("skipped":[],"partial":[],"indexPath":null,"indexPartial":false})");
}

}  // namespace
}  // namespace vardel
