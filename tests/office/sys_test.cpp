/*
 * Checks the thin layer over the system calls, whose functions return either a value or an IoError
 * carrying the errno code. Faults are armed per operation and stay in force across calls, so a
 * test that injects one holds a FaultGuard to disarm it on exit.
 */
#include "sys/sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vardel {
namespace {
namespace fs = std::filesystem;
using testing::FaultGuard;
using testing::TempDir;
using testing::write_bytes;

TEST(Sys, InjectedFaultHitsOnlyTheNthCall) {
  TempDir dir;
  FaultGuard faults;
  sys::inject_fault(sys::Op::open, 2, EMFILE);
  EXPECT_TRUE(sys::open(dir / "a", O_WRONLY | O_CREAT, 0600).has_value());
  auto second = sys::open(dir / "b", O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), IoError::from_errno(EMFILE));
  // O_CREAT would have made the file, so its absence shows that the fault replaces the real call.
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_TRUE(sys::open(dir / "c", O_WRONLY | O_CREAT, 0600).has_value());
}

TEST(Sys, PathsWithAZeroByteAreRefusedBeforeTheCall) {
  // The explicit length of 9 keeps the zero byte and what follows; without it the string would end
  // at /tmp, which is a valid path.
  const fs::path bad(std::string("/tmp\0/etc", 9));
  auto r = sys::open(bad, O_RDONLY);
  ASSERT_FALSE(r.has_value());
  // No system call was made, so there is no errno to report.
  EXPECT_EQ(r.error().code, 0);
  EXPECT_EQ(r.error().text(), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(sys::statfs(bad).has_value());
  EXPECT_FALSE(sys::rename(bad, "/tmp/x").has_value());
}

TEST(Sys, CreateDirAll) {
  TempDir dir;
  EXPECT_TRUE(sys::create_dir_all(dir / "a" / "b" / "c", 0777).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(sys::create_dir_all(dir / "a" / "b", 0777).has_value());  // exists: fine
  // A link to a directory counts as an existing directory.
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(sys::create_dir_all(dir / "link", 0777).has_value());
  write_bytes(dir / "file", "x");
  auto over_file = sys::create_dir_all(dir / "file", 0777);
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().code, EEXIST);
  // A file as the last component gives EEXIST, but a file in a parent's place gives ENOTDIR.
  auto under_file = sys::create_dir_all(dir / "file" / "sub", 0777);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().code, ENOTDIR);
}

TEST(Sys, DirectoryListingSkipsDotEntries) {
  TempDir dir;
  write_bytes(dir / "f", "");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "f", dir / "l");
  auto d = sys::Dir::open(dir.path());
  ASSERT_TRUE(d.has_value());
  std::set<std::string> names;
  for (;;) {
    auto e = d->next();
    ASSERT_TRUE(e.has_value());
    // Two layers: the outer result reports a read error, and an empty inner value marks the end of
    // the listing.
    if (!*e) break;
    names.insert((*e)->name);
  }
  // A set is compared because directory order is unspecified. The symlink is listed under its own
  // name.
  EXPECT_EQ(names, (std::set<std::string>{"d", "f", "l"}));
  EXPECT_FALSE(sys::Dir::open(dir / "missing").has_value());
}

TEST(Sys, ReadUpToStopsAtTheLimit) {
  TempDir dir;
  write_bytes(dir / "f", std::string(10000, 'x'));
  auto fd = sys::open(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(sys::read_up_to(fd->get(), 4096).value().size(), 4096u);
  // Opens the file afresh by path, so the 4096 bytes already read through `fd` do not shorten it.
  EXPECT_EQ(sys::read_file(dir / "f").value().size(), 10000u);
  EXPECT_EQ(sys::read_file(dir / "missing").error().code, ENOENT);
}

}  // namespace
}  // namespace vardel
