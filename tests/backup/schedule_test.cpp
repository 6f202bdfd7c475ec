/*
 * Runs the backup schedule code on a temporary directory whose subdirectories stand in for earlier
 * runs. The fixture makes that directory before a test and deletes it afterwards. Tests fill it
 * with named, sometimes back-dated, directories, call the function under test, then check the
 * returned delay or the names that are left. The last cases cover the lock on the backup directory
 * and interval arithmetic near the limit.
 */
#include "backup/schedule.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

namespace vardel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vardel-schedule-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path make(const std::string& name, std::optional<std::chrono::system_clock::time_point> mtime = {}) {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    if (mtime) {
      // Whole seconds only: the fraction is dropped, so the directory can look up to a second
      // older than asked.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime->time_since_epoch()).count();
      timeval tv[2] = {{secs, 0}, {secs, 0}};
      ::utimes(p.c_str(), tv);
    }
    return p;
  }
  std::set<std::string> left() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

TEST_F(Schedule, TheFirstDelayFollowsTheNewestFinishedBackup) {
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(first_backup_delay(dir_, 24h, now), 0s);
  EXPECT_EQ(first_backup_delay(dir_ / "missing", 24h, now), 0s);
  make("vardel-backup-20250101T000000Z", now - 5h);
  make("vardel-backup-20250102T000000Z.incomplete", now - 1h);
  make("vardel-backup-20250103T000000Z.partial", now - 10min);  // partial ones do not count
  // The .incomplete directory sets the delay here: 24h - 1h = 23h. The 5h old one would give 19h
  // and the partial one 23h50m. The lower bound leaves 2s for the fraction that make() cuts off.
  auto d = first_backup_delay(dir_, 24h, now);
  EXPECT_GE(d, 23h - 2s);
  EXPECT_LE(d, 23h);
  make("vardel-backup-20250104T000000Z", now + 1h);  // from the future: at once
  EXPECT_EQ(first_backup_delay(dir_, 24h, now), 0s);
}

TEST_F(Schedule, ACompleteRunTrimsToKeepAndClearsIncompleteOnes) {
  for (int i = 1; i <= 7; ++i) make("vardel-backup-2025010" + std::to_string(i) + "T000000Z");
  make("vardel-backup-20241231T000000Z.incomplete");
  make("not-a-backup");
  auto final_dir = make("vardel-backup-20250108T000000Z");
  // Eight complete backups with keep at 7: only the one of 1 January goes. Seven backups plus the
  // unrelated directory make the 8 names counted below.
  prune_backups(dir_, final_dir, 7);
  auto names = left();
  EXPECT_FALSE(names.count("vardel-backup-20250101T000000Z"));
  EXPECT_TRUE(names.count("vardel-backup-20250102T000000Z"));
  EXPECT_TRUE(names.count("vardel-backup-20250108T000000Z"));
  EXPECT_FALSE(names.count("vardel-backup-20241231T000000Z.incomplete"));
  EXPECT_TRUE(names.count("not-a-backup"));
  EXPECT_EQ(names.size(), 8u);
  prune_backups(dir_, final_dir, 1);
  EXPECT_EQ(left(), (std::set<std::string>{"not-a-backup", "vardel-backup-20250108T000000Z"}));
}

TEST_F(Schedule, TheNewBackupStaysEvenWhenTheClockWentBack) {
  make("vardel-backup-20300101T000000Z");
  auto final_dir = make("vardel-backup-20200101T000000Z");
  // By name the 2030 directory is the newer one, yet the single place goes to the backup just
  // made.
  prune_backups(dir_, final_dir, 1);
  EXPECT_EQ(left(), (std::set<std::string>{"vardel-backup-20200101T000000Z"}));
}

TEST_F(Schedule, AnIncompleteRunKeepsCompleteOnesAndOnlyTheNewestIncomplete) {
  make("vardel-backup-20250101T000000Z");
  make("vardel-backup-20250102T000000Z.incomplete");
  auto final_dir = make("vardel-backup-20250103T000000Z.incomplete");
  // keep is 1, but the complete backup does not compete with the incomplete run for that place, so
  // failed runs cannot push out the last complete copy.
  prune_backups(dir_, final_dir, 1);
  EXPECT_EQ(left(), (std::set<std::string>{"vardel-backup-20250101T000000Z",
                                           "vardel-backup-20250103T000000Z.incomplete"}));
}

TEST_F(Schedule, ASecondServerCannotTakeTheBackupDirectory) {
  // The first result stays in scope during the second call. Both calls come from one process, so
  // the refusal has to work there too, not just between processes.
  auto first = BackupDirLock::take(dir_);
  ASSERT_TRUE(first) << first.error();
  auto second = BackupDirLock::take(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another Vardel server backs up into " + dir_.string() + ".");
}

TEST(BackupIntervals, Saturate) {
  // Adding 10 to a value 5 below the maximum would overflow a signed count, which is undefined
  // behaviour; the sum must stop at the maximum.
  auto big = std::chrono::seconds(std::numeric_limits<std::chrono::seconds::rep>::max() - 5);
  EXPECT_EQ(saturating_add(big, 10s).count(), std::numeric_limits<std::chrono::seconds::rep>::max());
  EXPECT_EQ(saturating_add(5s, 10s), 15s);
}

}  // namespace
}  // namespace vardel
