/*
 * Checks the file-writing, clock, directory, naming, free-space, path and text helpers, mostly by
 * feeding literal inputs and comparing exact results. Tests that touch the disk work in their own
 * TempDir. Where a system call has to fail, sys::inject_fault arms an operation with a call number
 * and an errno, and a FaultGuard is declared before arming it. The working directory and the umask
 * belong to the whole process, so tests that change them must put them back.
 */
#include "office/fsx.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "test_util.hpp"

namespace vardel {
namespace {
namespace fs = std::filesystem;
using testing::FaultGuard;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// ---- write_file_atomic ----

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "office.json";
  write_bytes(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "new bytes").has_value());
  EXPECT_EQ(read_bytes(target), "new bytes");
  EXPECT_FALSE(fs::exists(dir / "office.json.tmp"));
  // A new file is created with mode 0666 before the umask.
  const fs::path fresh = dir / "fresh";
  // Empty content is valid input: it makes an empty file instead of being refused.
  ASSERT_TRUE(write_file_atomic(fresh, "").has_value());
  // The umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
  // With a mask of 022 the expected mode is 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(fresh).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST(WriteFileAtomic, RefusesATargetWithoutAName) {
  TempDir dir;
  // The dot names need a check of their own: std::filesystem reports ".." and "." as file names,
  // while "/" and "" have an empty one.
  for (const fs::path& p : {dir / "sub" / "..", fs::path("/"), fs::path(""), fs::path(".")}) {
    auto r = write_file_atomic(p, "x");
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().text(), "a file to write needs a name");
  }
  EXPECT_FALSE(fs::exists(dir / "sub"));
  // ".." with ".tmp" appended would be "...tmp", the entry left behind if the name were checked
  // too late.
  EXPECT_FALSE(fs::exists(dir / "...tmp"));
}

TEST(WriteFileAtomic, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  auto r = write_file_atomic(dir / "nope" / "f.json", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(WriteFileAtomic, FailedWriteOrSyncRemovesTheTemporaryAndKeepsTheOldFile) {
  // An open failure comes before there is a temporary, the other two after it. All three come
  // before the rename, so the target must still hold "old".
  for (sys::Op op : {sys::Op::open, sys::Op::write, sys::Op::fsync}) {
    TempDir dir;
    FaultGuard faults;
    const fs::path target = dir / "folders.json";
    write_bytes(target, "old");
    // The 1 picks the first such call after arming. A fault fires once, and later calls work
    // again.
    sys::inject_fault(op, 1, EIO);
    auto r = write_file_atomic(target, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EIO);
    EXPECT_EQ(r.error().text(), "Input/output error (os error 5)");
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_FALSE(fs::exists(dir / "folders.json.tmp"));
  }
}

TEST(WriteFileAtomic, FailedRenameKeepsTheTemporaryWithTheNewBytes) {
  TempDir dir;
  FaultGuard faults;
  const fs::path target = dir / "offices.json";
  write_bytes(target, "old");
  // By the time of the rename the temporary is complete, so unlike after a failed write or fsync
  // it is kept, and the caller's new bytes survive beside the old file.
  sys::inject_fault(sys::Op::rename, 1, ENOSPC);
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOSPC);
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(read_bytes(dir / "offices.json.tmp"), "new");
  // The next write truncates and reuses it.
  ASSERT_TRUE(write_file_atomic(target, "newer").has_value());
  EXPECT_EQ(read_bytes(target), "newer");
  EXPECT_FALSE(fs::exists(dir / "offices.json.tmp"));
}

TEST(WriteFileAtomic, BareNameWritesInTheCurrentDirectory) {
  TempDir dir;
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto r = write_file_atomic("bare.json", "x");
  // Restored before the assertion, because a failing ASSERT returns from the test and would leave
  // later tests running in a directory that is about to go.
  fs::current_path(cwd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_bytes(dir / "bare.json"), "x");
}

// ---- clock ----

TEST(Clock, NowMsAndTheEpoch) {
  using namespace std::chrono;
  // A time before 1970 would be negative, which the unsigned result cannot hold, so it becomes 0.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(seconds(-5))), 0u);
  // 1,500,999 microseconds are 1500.999 ms; the fraction is cut off, not rounded up to 1501.
  EXPECT_EQ(ms_since_epoch(system_clock::time_point(microseconds(1'500'999))), 1500u);
  // The floor lies in September 2020, so a clock returning seconds instead of milliseconds fails
  // here.
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

TEST(Clock, UtcStamp) {
  using namespace std::chrono;
  // 2025-03-14 07:05:02 UTC
  auto t = system_clock::time_point(seconds(1741935902));
  EXPECT_EQ(utc_stamp_at(t), "20250314T070502Z");
  EXPECT_EQ(utc_stamp_at(system_clock::time_point(seconds(0))), "19700101T000000Z");
  // Eight date digits, "T", six time digits and "Z" make 16.
  EXPECT_EQ(utc_stamp().size(), 16u);
}

// ---- directories ----

TEST(DirHasEntries, Cases) {
  TempDir dir;
  // A missing path and a plain file both answer false rather than raising an error.
  EXPECT_FALSE(dir_has_entries(dir / "missing"));
  write_bytes(dir / "file", "x");
  EXPECT_FALSE(dir_has_entries(dir / "file"));
  fs::create_directory(dir / "empty");
  EXPECT_FALSE(dir_has_entries(dir / "empty"));
  fs::create_directory(dir / "hidden");
  write_bytes(dir / "hidden" / ".dot", "");
  EXPECT_TRUE(dir_has_entries(dir / "hidden"));
}

TEST(DirSize, CountsRegularFilesOnlyAndNeverFollowsLinks) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  write_bytes(tree / "ten", "0123456789");
  write_bytes(tree / "sub" / "five", "12345");
  // A sparse 1 GB file outside the tree, reached only through a link.
  {
    std::ofstream big(dir / "big", std::ios::binary);
    // Seeking to byte 999,999,999 and writing one byte gives a length of exactly 1,000,000,000
    // while using almost no disk space.
    big.seekp(1'000'000'000 - 1);
    big.put('x');
  }
  fs::create_symlink(dir / "big", tree / "link");
  // This link points at the tree's own parent, so a walk that followed it would come back into the
  // tree and also count the big file.
  fs::create_directory_symlink(dir.path(), tree / "dirlink");
  // 10 + 5 bytes. Neither the targets of the links nor the links themselves add to the sum.
  EXPECT_EQ(dir_size(tree), 15u);
  EXPECT_EQ(dir_size(dir / "missing"), 0u);
}

TEST(DirSize, UnreadableSubdirectoryAddsZero) {
  TempDir dir;
  FaultGuard faults;
  fs::create_directories(dir / "t" / "locked");
  write_bytes(dir / "t" / "a", "abc");
  write_bytes(dir / "t" / "locked" / "b", "abcdef");
  // The tree's own listing is the first, the subdirectory's the second.
  sys::inject_fault(sys::Op::opendir, 2, EACCES);
  EXPECT_EQ(dir_size(dir / "t"), 3u);
  // The fault is spent, so the same walk now reaches the subdirectory: 3 + 6 = 9.
  EXPECT_EQ(dir_size(dir / "t"), 9u);
}

// ---- safe_file_name ----

TEST(SafeFileName, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Forbidden and control characters become "_", and outer white space and trailing dots go. The
  // 64 limit counts characters: 63 letters and one two-byte letter fit, in 65 bytes. Device names
  // match in any case on the part before the dot, and the "_" goes at the very end, so "Aux.txt"
  // gives "Aux.txt_". The fallback is used when nothing is left.
  const Case cases[] = {
      {" . . ", "FB"},
      {"", "FB"},
      {"a:b?c", "a_b_c"},
      {"\"*/:<>?\\|", "_________"},
      {"tab\tin", "tab_in"},
      {"c1\xc2\x85x", "c1_x"},  // U+0085 inside the name is a control character
      {std::string(70, 'a'), std::string(64, 'a')},
      {"CON", "CON_"},
      {"con ", "con_"},
      {"Aux.txt", "Aux.txt_"},
      {"com1.backup", "com1.backup_"},
      {"LPT9", "LPT9_"},
      {"com10", "com10"},
      {"lpt0", "lpt0"},
      {"console", "console"},
      {"name. . ", "name"},
      {".hidden", ".hidden"},
      {"\xe2\x80\x83 Caf\xc3\xa9 \xe3\x80\x80", "Caf\xc3\xa9"},
      {std::string(63, 'b') + "\xc3\xa9\xc3\xa9", std::string(63, 'b') + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in, "FB"), c.out) << c.in;
}

// ---- free space ----

TEST(HasRoomFor, Arithmetic) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  EXPECT_EQ(FREE_SPACE_MARGIN, 2'147'483'648u);
  // The margin of 2 GiB is added to the need: 1 GiB + 2 GiB just fits in 3 GiB, and one byte more
  // does not.
  EXPECT_TRUE(has_room(3 * gib, gib));
  EXPECT_FALSE(has_room(3 * gib, gib + 1));
  // A wrapping sum would come to 2^31 - 6 and seem to fit, so the addition has to stop at the
  // maximum.
  EXPECT_FALSE(has_room(3 * gib, UINT64_MAX - 5));
  EXPECT_TRUE(has_room(UINT64_MAX, UINT64_MAX - 5));
  EXPECT_EQ(available_bytes(10, 4096, 512), 40960u);
  // A first block size of 0 falls back to the second one: 10 * 512 = 5120.
  EXPECT_EQ(available_bytes(10, 0, 512), 5120u);
  // The product does not fit in 64 bits, so it stays at the maximum instead of wrapping to a small
  // number.
  EXPECT_EQ(available_bytes(UINT64_MAX / 2, 4096, 4096), UINT64_MAX);
}

TEST(HasRoomFor, UnmeasurableVolumesNeverBlock) {
  EXPECT_TRUE(has_room_for("/definitely/not/here", 1));
  // The explicit length keeps the zero byte in the path. Cut there, it would name "/tmp", a real
  // volume that could never hold UINT64_MAX bytes.
  EXPECT_TRUE(has_room_for(fs::path(std::string("/tmp\0x", 6)), UINT64_MAX));
  (void)has_room_for("/", 0);  // a real query answers either way
  EXPECT_FALSE(has_room_for("/", UINT64_MAX));
}

// ---- location checks ----

class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself lie behind a link. Expected paths are built from its
    // resolved form, or they would not match normalised ones.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "srv" / "office");
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
  }
  TempDir dir_;
  fs::path root_;
};

TEST_F(LocationTest, NormalizePath) {
  EXPECT_EQ(normalize_path(root_ / "link"), root_ / "real");
  EXPECT_EQ(normalize_path(root_ / "link" / "." / "x"), root_ / "real" / "x");
  // Parts that do not exist yet are kept as written after the part that does.
  EXPECT_EQ(normalize_path(root_ / "srv" / "office" / "new" / "sub"),
            root_ / "srv" / "office" / "new" / "sub");
  // A ".." after a missing part is not folded: the path comes back unchanged, not as "/x".
  EXPECT_EQ(normalize_path("/missing-vardel/../x"), fs::path("/missing-vardel/../x"));
  EXPECT_EQ(normalize_path(root_ / "srv" / "office" / ".." / "office"), root_ / "srv" / "office");

  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  // Nothing of "x/y" exists, so it stays relative. In "./x/y" the dot does exist, and the result
  // becomes absolute.
  EXPECT_EQ(normalize_path("x/y"), fs::path("x/y"));
  EXPECT_EQ(normalize_path("./x/y"), root_ / "x" / "y");
  EXPECT_EQ(normalize_path("srv/./office"), root_ / "srv" / "office");
  // The checks above are EXPECTs, which do not return on failure, so this line is reached either
  // way.
  fs::current_path(cwd);
}

TEST_F(LocationTest, FindOverlap) {
  const fs::path a = root_ / "a";
  // An overlap is a listed path above or below the given one, and the listed path is what comes
  // back.
  EXPECT_EQ(find_overlap(a / "b", {root_ / "c", a}), a);
  EXPECT_EQ(find_overlap(a, {a / "b"}), a / "b");
  // The same path is not an overlap.
  EXPECT_EQ(find_overlap(a, {a}), std::nullopt);
  // Whole components are compared; as plain text "ab" would start with "a".
  EXPECT_EQ(find_overlap(root_ / "ab", {a}), std::nullopt);
  EXPECT_EQ(find_overlap(a, {}), std::nullopt);
  // Listed paths compare in their normalised form; the first overlap in list order wins.
  EXPECT_EQ(find_overlap(root_ / "real" / "o", {root_ / "zzz", root_ / "link", root_}),
            root_ / "real");
}

TEST(CloudSync, Table) {
  struct Case {
    std::string path;
    std::optional<std::string> service;
  };
  // Components match without regard to case. "OneDrive" may carry a suffix after " - ", while
  // "Dropbox" must stand alone. "Mobile Documents" counts only directly under "Library".
  const Case cases[] = {
      {"/home/u/Dropbox/office", "Dropbox"},
      {"/home/u/OneDrive - Example/office", "OneDrive"},
      {"/home/u/My Drive/x", "Google Drive"},
      {"/home/u/googledrive", "Google Drive"},
      {"/home/u/GOOGLE DRIVE/x", "Google Drive"},
      {"/Users/u/Library/Mobile Documents/x", "iCloud Drive"},
      {"/Users/u/Mobile Documents/x", std::nullopt},
      {"/Users/u/iCloud Drive", "iCloud Drive"},
      {"/x/com~apple~CloudDocs/y", "iCloud Drive"},
      {"/home/u/Dropbox (Personal)/x", std::nullopt},
      {"/home/u/documents/office", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_cloud_sync(c.path), c.service) << c.path;
}

TEST(PathComponents, RootNamesAndDots) {
  using V = std::vector<std::string>;
  EXPECT_EQ(path_components("/a//b/./c/"), (V{"/", "a", "b", "c"}));
  EXPECT_EQ(path_components("./x"), (V{".", "x"}));
  // ".." is kept, since dropping "x/.." would be wrong where x is a link.
  EXPECT_EQ(path_components("x/../y"), (V{"x", "..", "y"}));
  EXPECT_EQ(path_components(""), V{});
}

TEST(Utf8, LossyDecoding) {
  EXPECT_EQ(utf8_lossy("ok\xc3\xa9"), "ok\xc3\xa9");
  // The literal is split because "\xffb" would be read as one longer hex escape. The bad byte
  // becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(decode_utf8_lossy("\xf0\x9f\x98\x80"), std::u32string(1, U'\U0001F600'));
}

TEST(TextHelpers, TrimWhiteSpaceTable) {
  struct Case {
    std::string_view in, both, end;
  } cases[] = {
      {"", "", ""},
      {"  a b  ", "a b", "  a b"},
      {"\t\n\xC2\xA0x\xE3\x80\x80", "x", "\t\n\xC2\xA0x"},  // NBSP, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is not white space
      {" \xFF ", "\xFF", " \xFF"},                          // invalid bytes kept, never white
      {" \xC2", "\xC2", " \xC2"},                            // a cut sequence too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_white_space_end(c.in), c.end) << c.in;
  }
  EXPECT_EQ(trim_white_space(std::u32string_view(U"\u2003 x \u3000")), U"x");
  // The optional white space of HTTP and of the log filter: spaces and tabs only.
  static_assert(trim_spaces_and_tabs(" \t a\tb \t") == "a\tb");
  static_assert(trim_spaces_and_tabs("\n a \r") == "\n a \r");
  static_assert(trim_spaces_and_tabs(" \t ").empty());
}

TEST(TextHelpers, ParseDecimalU64Table) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.in), c.want) << c.in;
}

TEST(TextHelpers, ApiErrorBodyIsOneCompactMember) {
  EXPECT_EQ(api_error_body("not_found"), "{\"error\":\"not_found\"}");
  // The quote has to be escaped, or it would end the JSON string early.
  EXPECT_EQ(api_error_body("a\"b"), "{\"error\":\"a\\\"b\"}");
}

}  // namespace
}  // namespace vardel
