// The bytes of the register of offices as the window writes them.
#include <gtest/gtest.h>

#include "office/vardel_data_dir.hpp"
#include "test_util.hpp"

namespace vardel {
namespace {

const std::filesystem::path kGolden = VARDEL_REGISTER_GOLDEN_DIR;

// The entries add up: 0 gives an empty register, 1 adds the first office, 2 holds both and moves
// last_opened_id on to the second. Each count pairs with register-N.json, so a changed id, path or
// time here needs the same change in that golden file.
OfficeRegister golden_register(int entries) {
  OfficeRegister reg;
  if (entries >= 1) {
    reg.offices.push_back(OfficeEntry{"k3v9x0a1b2", "/home/ana/Vardel/Hall", 1766793600000});
    reg.last_opened_id = "k3v9x0a1b2";
  }
  if (entries >= 2) {
    // This path mixes two- and three-byte UTF-8 characters with quotes and a backslash, so the
    // golden bytes pin how each of them is escaped.
    reg.offices.push_back(
        OfficeEntry{"q0w9e8r7t6", "/media/usb/Caf\xc3\xa9 \xe2\x98\x95/say \"hi\" \\ back", 1766880000123});
    reg.last_opened_id = "q0w9e8r7t6";
  }
  return reg;
}

TEST(OfficeRegisterFile, TheWrittenBytesMatchTheGoldenFilesAndReadBackByteForByte) {
  for (int entries : {0, 1, 2}) {
    SCOPED_TRACE(entries);
    const std::string golden = test::read_whole(kGolden / ("register-" + std::to_string(entries) + ".json"));
    // Stops here on an empty golden, which would leave nothing to compare the rendered text with.
    ASSERT_FALSE(golden.empty());
    const OfficeRegister reg = golden_register(entries);

    auto rendered = render_office_register(reg);
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(*rendered, golden);

    // Written into a data directory that is not there yet.
    test::TempDir dir;
    const auto file = dir.path() / "data" / "org.vardel.desktop" / "offices.json";
    ASSERT_TRUE(write_office_register_file(file, reg));
    EXPECT_EQ(test::read_whole(file), golden);

    // Loaded and written back through the load-change-write: the same bytes.
    const auto copy = dir.path() / "copy" / "offices.json";
    test::write_file(copy, golden);
    EXPECT_EQ(load_office_register(copy), reg);
    // The change does nothing, so a differing byte can only come from the loading or the writing.
    auto again = update_office_register(copy, [](OfficeRegister&) {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test::read_whole(copy), golden);
  }
}

TEST(OfficeRegisterFile, APathThatIsNotUtf8IsRefusedAndTheOldFileStays) {
  test::TempDir dir;
  const auto file = dir.path() / "offices.json";
  const std::string golden = test::read_whole(kGolden / "register-1.json");
  test::write_file(file, golden);
  auto written = update_office_register(file, [](OfficeRegister& reg) {
    // The byte e9 opens a three-byte UTF-8 sequence, but the string ends there, which makes the
    // path invalid.
    record_office_opened_at(reg, "bad0000000", "/srv/caf\xe9", 5);
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Cannot write the office register: path contains invalid UTF-8 characters");
  EXPECT_EQ(test::read_whole(file), golden);
}

}  // namespace
}  // namespace vardel
