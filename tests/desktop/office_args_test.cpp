// Which office a command line names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/office_args.hpp"

namespace vardel::desktop {
namespace {

// Feeds `office_from_args` a table of command lines and compares the office it picks. The first
// `--office` wins, with its value taken as written, even if empty, missing on disk or looking like
// an option. Otherwise the first later argument that is an existing directory is used; the program
// name in first place does not count. The directories are made beforehand because that second rule
// looks at the disk.
TEST(OfficeFromArgs, TheRulesInOrder) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("vardel-args-" + std::to_string(::getpid()));
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  std::ofstream(root / "file") << "x";
  fs::create_directory_symlink(root / "a", root / "link");
  const std::string a = (root / "a").string(), b = (root / "b").string(), file = (root / "file").string();
  // The byte 0xff cannot occur in UTF-8, so this path is a real directory whose name is not valid
  // text.
  const std::string bad_utf8 = root.string() + "/\xff";
  fs::create_directories(bad_utf8);

  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> office;
  };
  const Case cases[] = {
      {{"vardel"}, std::nullopt},
      {{}, std::nullopt},
      {{"vardel", "--office="}, ""},
      {{"vardel", "--office=/nowhere"}, "/nowhere"},
      {{"vardel", "--office"}, std::nullopt},
      {{"vardel", "--office", "--verbose"}, "--verbose"},
      {{"vardel", "--office", "/missing", "--office=/other"}, "/missing"},
      {{"vardel", "-v", a}, a},
      {{"vardel", file, a}, a},
      {{"vardel", a, b}, a},
      {{"vardel", (root / "link").string()}, (root / "link").string()},
      {{"vardel", "/missing", "--offic", "-"}, std::nullopt},
      {{a}, std::nullopt},
      // Not UTF-8: only the directory rule applies.
      {{"vardel", "--office=\xff"}, std::nullopt},
      {{"vardel", "-\xff", a}, a},
      {{"vardel", bad_utf8}, bad_utf8},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& s : c.args) shown += "[" + s + "]";
    EXPECT_EQ(office_from_args(c.args), c.office) << shown;
  }
  // A relative directory is tested against this process's working directory and kept as written.
  auto cwd = fs::current_path();
  fs::current_path(root);
  EXPECT_EQ(office_from_args({"vardel", "a"}), "a");
  // The working directory belongs to the whole process: it is put back before `root` is removed
  // and later tests run.
  fs::current_path(cwd);
  EXPECT_EQ(office_from_args({"vardel", "a"}), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vardel::desktop
