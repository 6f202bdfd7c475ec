/*
 * Pins down the text of log lines, the parsing of two settings strings and the way log files
 * rotate. The formatting tests compare whole lines built from one fixed record, while the rotation
 * tests work on real files in a temporary directory and look at both the current file and its ".1"
 * neighbour. A file's count of written bytes starts from what is already on disk, and that count
 * plus the next write decides whether it rotates. The last test sends records from several threads
 * through one sink and reads the file back.
 */
#include "server/log_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "server/serve.hpp"
#include "temp_dir.hpp"

namespace vardel::server {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;



// The instant is fixed so that the expected lines can be written out as literals.
log::Record record(log::Level level, std::string_view message) {
  // 2026-03-04T05:06:07Z
  return log::Record{level, "vardel_host::server", message,
                     std::chrono::system_clock::time_point(std::chrono::seconds(1772600767))};
}

// Four-letter levels are followed by two spaces, one of padding and one separator, so messages
// start in the same column for all five levels.
TEST(LogLine, TimestampedLinesPadTheLevelToFive) {
  EXPECT_EQ(format_log_line(true, record(log::Level::info, "hello")),
            "2026-03-04T05:06:07Z INFO  hello\n");
  EXPECT_EQ(format_log_line(true, record(log::Level::warn, "w")), "2026-03-04T05:06:07Z WARN  w\n");
  EXPECT_EQ(format_log_line(true, record(log::Level::error, "e")),
            "2026-03-04T05:06:07Z ERROR e\n");
  EXPECT_EQ(format_log_line(true, record(log::Level::debug, "d")),
            "2026-03-04T05:06:07Z DEBUG d\n");
  EXPECT_EQ(format_log_line(true, record(log::Level::trace, "t")),
            "2026-03-04T05:06:07Z TRACE t\n");
  // A newline inside a message goes through as it is, and the second line gets no timestamp of its
  // own.
  EXPECT_EQ(format_log_line(true, record(log::Level::info, "a\nb")),
            "2026-03-04T05:06:07Z INFO  a\nb\n");
}

// The number is the syslog priority that the journal reads from the start of a line. Debug and
// trace share 7, the lowest priority there is. No timestamp is written, as the journal records the
// time itself.
TEST(LogLine, JournalLinesTakeThePriorityPrefix) {
  EXPECT_EQ(format_log_line(false, record(log::Level::error, "x")), "<3>x\n");
  EXPECT_EQ(format_log_line(false, record(log::Level::warn, "x")), "<4>x\n");
  EXPECT_EQ(format_log_line(false, record(log::Level::info, "x")), "<6>x\n");
  EXPECT_EQ(format_log_line(false, record(log::Level::debug, "x")), "<7>x\n");
  EXPECT_EQ(format_log_line(false, record(log::Level::trace, "x")), "<7>x\n");
}

TEST(JournalTest, MatchesOnlyStandardErrorsDeviceAndInode) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  EXPECT_TRUE(stderr_is_journal((dev + ":" + ino).c_str()));
  // A leading plus is accepted on either number.
  EXPECT_TRUE(stderr_is_journal(("+" + dev + ":+" + ino).c_str()));
  // Each string breaks one part of the form: a missing half, a space at either end, a minus sign,
  // another inode, a number too large for 64 bits, or a third field. Matching is on the whole
  // string, so a correct pair with something after it fails too.
  for (const std::string& bad :
       {std::string(), dev, dev + ":", ":" + ino, dev + ":" + ino + " ", " " + dev + ":" + ino,
        "-" + dev + ":" + ino, dev + ":" + std::to_string(st.st_ino + 1), dev + ":" + ino + "0",
        "99999999999999999999999:" + ino, dev + ":" + ino + ":1"}) {
    EXPECT_FALSE(stderr_is_journal(bad.c_str())) << bad;
  }
  EXPECT_FALSE(stderr_is_journal(nullptr));
}

// One value replaces all three periods, and a value that is refused leaves all three at their
// defaults.
TEST(TestTick, ValidValuesSetEveryPeriod) {
  using std::chrono::milliseconds;
  const ServeTimings defaults;
  EXPECT_EQ(defaults.lock_poll, std::chrono::seconds(2));
  EXPECT_EQ(defaults.extend_every, std::chrono::seconds(30));
  EXPECT_EQ(defaults.watch_every, std::chrono::seconds(60));
  // Numbers are read as decimal whatever their leading zeros: "0250" gives 250, not the octal 168.
  for (const char* v : {"250", "+250", "0250"}) {
    ServeTimings t = read_serve_timings(v);
    EXPECT_EQ(t.lock_poll, milliseconds(250)) << v;
    EXPECT_EQ(t.extend_every, milliseconds(250)) << v;
    EXPECT_EQ(t.watch_every, milliseconds(250)) << v;
  }
  // Zero is refused too: every wait would spin.
  for (const char* v :
       {"", "+", " 250", "250ms", "-250", "2.5", "0", "+0", "00", "18446744073709551616"}) {
    // The last value in the list is 2 to the power 64, one more than an unsigned 64-bit number
    // holds. It must be refused, not wrapped round to 0 or clamped.
    EXPECT_EQ(read_serve_timings(v), defaults) << v;
  }
  EXPECT_EQ(read_serve_timings(nullptr), defaults);
}

TEST(RotatingLog, RotatesBeforeAWriteWouldPassTheLimit) {
  TempDir dir;
  const fs::path path = dir.path() / "server.log";
  { std::ofstream(path) << std::string(4'999'990, 'a'); }
  auto file = RotatingLogFile::open(path);
  ASSERT_TRUE(file);
  // Opening counts the bytes already there; starting from zero would let the file grow past its
  // limit after a restart.
  EXPECT_EQ((*file)->written(), 4'999'990u);
  // 4,999,990 + 20 = 5,000,010 is over the limit of 5,000,000, so the old content moves to ".1"
  // first and the 20 bytes begin a new file. A write is not split across the two.
  ASSERT_TRUE((*file)->write_all(std::string(20, 'b')));
  EXPECT_EQ(fs::file_size(dir.path() / "server.log.1"), 4'999'990u);
  EXPECT_EQ(slurp(path), std::string(20, 'b'));
  EXPECT_EQ((*file)->written(), 20u);
}

TEST(RotatingLog, AWriteReachingTheLimitExactlyStaysThenTheNextRotates) {
  TempDir dir;
  const fs::path path = dir.path() / "server.log";
  { std::ofstream(path) << std::string(4'999'990, 'a'); }
  auto file = RotatingLogFile::open(path);
  ASSERT_TRUE(file);
  // 4,999,990 + 10 is exactly 5,000,000, which is still allowed. The single byte after it would
  // make 5,000,001 and so rotates.
  ASSERT_TRUE((*file)->write_all(std::string(10, 'b')));
  EXPECT_FALSE(fs::exists(dir.path() / "server.log.1"));
  EXPECT_EQ(fs::file_size(path), 5'000'000u);
  ASSERT_TRUE((*file)->write_all("c"));
  EXPECT_EQ(fs::file_size(dir.path() / "server.log.1"), 5'000'000u);
  EXPECT_EQ(slurp(path), "c");
}

TEST(RotatingLog, AnEmptyFileNeverRotatesAndAnOversizedOneRotatesAtOnce) {
  TempDir dir;
  const fs::path path = dir.path() / "a.log";
  auto file = RotatingLogFile::open(path, 100);
  ASSERT_TRUE(file);
  // 500 bytes are over the limit of 100, but rotating an empty file would gain no room and would
  // replace the older generation with nothing.
  ASSERT_TRUE((*file)->write_all(std::string(500, 'x')));
  EXPECT_FALSE(fs::exists(dir.path() / "a.log.1"));

  const fs::path big = dir.path() / "big.log";
  { std::ofstream(big) << std::string(6'000'000, 'z'); }
  auto f2 = RotatingLogFile::open(big);
  ASSERT_TRUE(f2);
  // A file that is already too large when opened is moved aside whole at the first write, not cut
  // down.
  ASSERT_TRUE((*f2)->write_all("line\n"));
  EXPECT_EQ(fs::file_size(dir.path() / "big.log.1"), 6'000'000u);
  EXPECT_EQ(slurp(big), "line\n");
}

TEST(RotatingLog, TheRotatedGenerationIsReplaced) {
  TempDir dir;
  const fs::path path = dir.path() / "r.log";
  auto file = RotatingLogFile::open(path, 10);
  ASSERT_TRUE(file);
  // With a limit of 10, the first write fills the file, "first" rotates it, "0123456" would make
  // 12 and rotates again, and "second" would make 13 and rotates a third time. Each rotation
  // overwrites ".1", so only the last full generation is left.
  ASSERT_TRUE((*file)->write_all("0123456789"));
  ASSERT_TRUE((*file)->write_all("first"));
  ASSERT_TRUE((*file)->write_all("0123456"));
  ASSERT_TRUE((*file)->write_all("second"));
  EXPECT_EQ(slurp(dir.path() / "r.log.1"), "0123456");
  EXPECT_EQ(slurp(path), "second");
  EXPECT_FALSE(fs::exists(dir.path() / "r.log.1.1"));
  int files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST(RotatingLog, AFailedRenameKeepsWritingAndRetries) {
  TempDir dir;
  const fs::path path = dir.path() / "r.log";
  // A directory in the rotated file's place makes the rename fail.
  fs::create_directories(dir.path() / "r.log.1" / "keep");
  auto file = RotatingLogFile::open(path, 10);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_all("0123456789"));
  // The rename fails, yet the write must still succeed: 10 + 4 = 14 bytes stay in the one file,
  // over its limit, and no line is lost.
  ASSERT_TRUE((*file)->write_all("more"));
  EXPECT_EQ(slurp(path), "0123456789more");
  EXPECT_EQ((*file)->written(), 14u);
  fs::remove_all(dir.path() / "r.log.1");
  // The count stayed at 14, so the next write is over the limit as well and tries the rename
  // again, which now works.
  ASSERT_TRUE((*file)->write_all("x"));
  EXPECT_EQ(slurp(dir.path() / "r.log.1"), "0123456789more");
  EXPECT_EQ(slurp(path), "x");
}

TEST(RotatingLog, OpeningCreatesMissingDirectoriesAndNeverTruncates) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "s.log";
  {
    // The inner block ends the first file's life before the path is opened again, as a restart
    // would.
    auto file = RotatingLogFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write_all("one\n"));
  }
  auto again = RotatingLogFile::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->written(), 4u);
  ASSERT_TRUE((*again)->write_all("two\n"));
  EXPECT_EQ(slurp(path), "one\ntwo\n");
}

TEST(RotatingLog, AnUnwritableDirectoryIsAnError) {
  // Permission bits do not hold root back, so the open would succeed and the test would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  fs::create_directories(dir.path() / "ro");
  fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto file = RotatingLogFile::open(dir.path() / "ro" / "s.log");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is_permission_denied());
}

TEST(RotatedName, AppendsToTheFinalComponent) {
  EXPECT_EQ(rotated_log_path("/var/log/v.log"), fs::path("/var/log/v.log.1"));
  EXPECT_EQ(rotated_log_path("v.log"), fs::path("v.log.1"));
  // A path ending in a slash has an empty final component, so the name becomes just ".1". A final
  // ".." gives the same result, which keeps the rotated file inside the directory.
  EXPECT_EQ(rotated_log_path("logs/"), fs::path("logs/.1"));
  EXPECT_EQ(rotated_log_path("logs/.."), fs::path("logs/.1"));
}

TEST(FileSinkLines, AreTimestampedAndWholeAcrossThreads) {
  TempDir dir;
  const fs::path path = dir.path() / "t.log";
  auto file = RotatingLogFile::open(path);
  ASSERT_TRUE(file);
  FileSink sink(std::move(*file));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // sink is shared by reference and outlives them, as all are joined before it goes.
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 200; ++i) {
        std::string m = fmt::format("thread {} line {} {}", t, i, std::string(50, 'x'));
        sink.write(log::Record{log::Level::info, "t", m, std::chrono::system_clock::now()});
      }
    });
  }
  for (auto& th : threads) th.join();
  // The sink is still open here, so lines must have reached the file already and not wait in a
  // buffer for it to close.
  std::ifstream in(path);
  std::string line;
  int n = 0;
  // Two lines mixed together would not match this shape, and a lost or split line would change the
  // count from 4 × 200 = 800.
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  thread \d line \d+ x{50})");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++n;
  }
  EXPECT_EQ(n, 800);
}

}  // namespace
}  // namespace vardel::server
