/*
 * Checks the GPU probe and the environment workaround against a throwaway directory that stands in
 * for the filesystem root. The fixture makes a new directory before each test and deletes it
 * afterwards, and the tests plant or remove entries under it before asking again. The workaround
 * also writes to the process environment, which outlives the fixture, so its test has to clear the
 * variable itself.
 */
#include "entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vardel {
namespace {

namespace fs = std::filesystem;

class FakeRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template must be a writable string of its
    // own.
    std::string tmpl = (fs::temp_directory_path() / "vardel-root-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root); }
  void vendor(const std::string& card, const std::string& text) {
    fs::create_directories(root / "sys/class/drm" / card / "device");
    std::ofstream(root / "sys/class/drm" / card / "device/vendor", std::ios::binary) << text;
  }
  fs::path root;
};

TEST_F(FakeRoot, NothingMeansNoNvidia) { EXPECT_FALSE(nvidia_gpu_present(root)); }

TEST_F(FakeRoot, DriverAndModuleEntriesCount) {
  for (const char* entry :
       {"proc/driver/nvidia/version", "sys/module/nvidia", "sys/module/nvidia_drm"}) {
    fs::create_directories((root / entry).parent_path());
    std::ofstream(root / entry) << "";
    EXPECT_TRUE(nvidia_gpu_present(root)) << entry;
    // Both trees go after each entry, so the next one has to be enough on its own.
    fs::remove_all(root / "proc");
    fs::remove_all(root / "sys");
  }
}

TEST_F(FakeRoot, VendorFilesAreReadExactly) {
  struct Case {
    std::string text;
    bool nvidia;
  };
  const std::vector<Case> cases = {
      {"0x10de\n", true}, {"0x10DE\n", true},  {" 0X10de \t", true}, {"0x10de0", false},
      {"10de", false},    {"0x8086\n", false}, {"\xff\xfe", false},  {"", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "sys");
    vendor("card0", c.text);
    EXPECT_EQ(nvidia_gpu_present(root), c.nvidia) << c.text;
  }
  // Any card will do, in whatever order the listing gives them.
  fs::remove_all(root / "sys");
  vendor("card0", "0x8086\n");
  // A card without a vendor file must be passed over, not end the search before card1.
  fs::create_directories(root / "sys/class/drm/renderD128");  // no vendor file
  vendor("card1", "0x10de\n");
  EXPECT_TRUE(nvidia_gpu_present(root));
}

TEST_F(FakeRoot, TheWorkaroundLeavesAGivenValueAlone) {
  vendor("card0", "0x10de\n");
  // An empty value counts as given: only an unset variable may be filled in.
  for (const char* given : {"0", ""}) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", given, 1);
    nvidia_dmabuf_workaround(root);
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), given);
  }
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  nvidia_dmabuf_workaround(root);
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  // With the vendor file gone and the variable unset, the call must leave it unset.
  fs::remove_all(root / "sys");
  nvidia_dmabuf_workaround(root);
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
}

}  // namespace
}  // namespace vardel
