// Where the installed front end is found.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "app/web_root.hpp"

namespace vardel::desktop {
namespace {

TEST(WebRoot, FirstExistingLocationWins) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("vardel-webroot-" + std::to_string(::getpid()));
  fs::create_directories(root / "prefix" / "bin");
  const auto exe = root / "prefix" / "bin" / "vardel";
  const auto res = resource_dir(exe);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, root / "prefix" / "bin" / ".." / "lib" / "Vardel");

  // Nothing installed: a development build falls back to the unchecked build directory, a release
  // build to its own (missing) directory.
  EXPECT_EQ(find_web_root(res, exe, true), "../.output/public");
  EXPECT_EQ(find_web_root(res, exe, false), root / "prefix" / "bin" / "vardel-web");
  EXPECT_EQ(find_web_root(std::nullopt, std::nullopt, false), "vardel-web");

  fs::create_directories(root / "prefix" / "vardel-web");
  EXPECT_EQ(find_web_root(res, exe, true), root / "prefix" / "vardel-web");
  // A symbolic link counts when its target exists; a dangling one does not.
  fs::create_directory_symlink(root / "nowhere", root / "prefix" / "bin" / "vardel-web");
  EXPECT_EQ(find_web_root(res, exe, true), root / "prefix" / "vardel-web");
  fs::remove(root / "prefix" / "bin" / "vardel-web");
  fs::create_directory_symlink(root / "prefix" / "vardel-web", root / "prefix" / "bin" / "vardel-web");
  EXPECT_EQ(find_web_root(res, exe, true), root / "prefix" / "bin" / "vardel-web");
  fs::create_directories(root / "prefix" / "lib" / "Vardel" / "vardel-web");
  EXPECT_EQ(find_web_root(res, exe, true), *res / "vardel-web");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vardel::desktop
