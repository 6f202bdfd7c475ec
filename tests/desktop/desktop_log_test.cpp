// The desktop's log line and its file, which only ever holds the current log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/desktop_log.hpp"
#include "temp_dir.hpp"

namespace vardel::desktop {
namespace {

using vardel::testing::TempDir;

TEST(DesktopLog, LineLayout) {
  // The seconds are 20455 whole days and 11045 more, and 11045 is 3 hours, 4 minutes and 5
  // seconds. The expected line shows that very time, so the layout is in UTC and does not depend
  // on the machine's time zone.
  log::Record r{log::Level::warn, "app_lib::office_runtime", "Cannot open x",
                std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  EXPECT_EQ(format_desktop_log_line(r), "[2026-01-02][03:04:05][app_lib::office_runtime][WARN] Cannot open x\n");
  EXPECT_EQ(desktop_log_path("/d"), "/d/logs/Vardel.log");
}

TEST(DesktopLog, AFullFileIsDeletedAndBegunAnew) {
  TempDir dir;
  auto path = dir.path() / "logs" / "Vardel.log";
  std::filesystem::create_directories(path.parent_path());
  // Leaves a closed file of exactly n bytes, so the sizes below are set without going through the
  // log.
  auto fill = [&](std::size_t n) {
    std::ofstream(path, std::ios::trunc) << std::string(n, 'x');
  };
  // At start: 5,000,000 bytes or more begins an empty file; one byte fewer is kept.
  fill(5'000'000);
  {
    // The limit is applied on opening, before any line is written.
    auto f = server::RotatingLogFile::open(path, server::kLogFileLimit, server::LogOverflow::start_over);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  fill(4'999'999);
  {
    auto f = server::RotatingLogFile::open(path, server::kLogFileLimit, server::LogOverflow::start_over);
    EXPECT_EQ(std::filesystem::file_size(path), 4'999'999u);
  }
  // A 20-byte line on 4,999,990 bytes starts a new file; a 10-byte one still fits.
  fill(4'999'990);
  {
    auto f = server::RotatingLogFile::open(path, server::kLogFileLimit, server::LogOverflow::start_over);
    // These 10 bytes bring the file to exactly 5,000,000, which a write may reach.
    ASSERT_TRUE((*f)->write_all(std::string(10, 'a')));
    EXPECT_EQ(std::filesystem::file_size(path), 5'000'000u);
    // Another 20 would make 5,000,020, so the file begins again and holds this line alone.
    ASSERT_TRUE((*f)->write_all(std::string(20, 'b')));
    EXPECT_EQ(std::filesystem::file_size(path), 20u);
  }
  // Starting over keeps no renamed copy, so the directory has a single entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1)
      << "an older file survived";
}

TEST(DesktopLog, EachLineGoesToBothOutputs) {
  TempDir dir;
  int fds[2];
  // The pipe takes the place of the console output, so the test can read back what the sink wrote.
  ASSERT_EQ(::pipe(fds), 0);
  auto file = server::RotatingLogFile::open(desktop_log_path(dir.path()), server::kLogFileLimit,
                                            server::LogOverflow::start_over);
  ASSERT_TRUE(file);
  DesktopLogSink sink(fds[1], std::move(*file));
  // A default time point is the clock's epoch, which gives the line a fixed time.
  log::Record r{log::Level::info, "app_lib", "hello", std::chrono::system_clock::time_point{}};
  sink.write(r);
  char buf[128];
  // The line is already in the pipe and shorter than the buffer, so one read returns all of it.
  auto n = ::read(fds[0], buf, sizeof buf);
  const std::string expected = "[1970-01-01][00:00:00][app_lib][INFO] hello\n";
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), expected);
  // Read while the sink is still open, so the line must have reached the file during write and not
  // on closing.
  std::ifstream in(desktop_log_path(dir.path()));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, expected);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vardel::desktop
