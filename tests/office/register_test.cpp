/*
 * Covers the register of known offices from its JSON text up to its file, and how the
 * application's data directory is derived from environment values. Expected output comes from
 * fixture files and is compared byte for byte, so a change in layout or field order fails here
 * even if the data still parses. Tests that touch the disk use their own TempDir, and log checks
 * need a ScopedCapture created before the call they watch. The desktop loader may move a bad file
 * aside, while the server's search only reads.
 */
#include "office/vardel_data_dir.hpp"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "test_util.hpp"

namespace vardel {
namespace {
namespace fs = std::filesystem;
using testing::FaultGuard;
using testing::fixture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Matches the fixture offices.json. The second path holds a real tab character and its time is 0,
// so escaping and the lowest timestamp go through the round trip too.
OfficeRegister sample() {
  OfficeRegister reg;
  reg.version = 7;
  reg.last_opened_id = "k3j9x0a1b2";
  reg.offices = {{"k3j9x0a1b2", "/srv/office", 1741935902000},
                 {"default00a", "/home/u/Offices/Tab\there", 0}};
  return reg;
}

TEST(Register, GoldenBytes) {
  EXPECT_EQ(render_office_register(OfficeRegister{}).value(), fixture("offices-empty.json"));
  EXPECT_EQ(render_office_register(sample()).value(), fixture("offices.json"));
  auto back = parse_office_register(fixture("offices.json"));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, sample());
}

TEST(Register, PathsThatAreNotUtf8CannotBeWritten) {
  OfficeRegister reg;
  // The byte 0xFF occurs nowhere in valid UTF-8. The error text shows it as EF BF BD, the
  // replacement character, so the message itself stays valid.
  reg.offices.push_back({"a", fs::path("/srv/\xff"), 1});
  auto r = render_office_register(reg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The office path /srv/\xef\xbf\xbd is not valid UTF-8.");
}

// An empty `fault` means the text must parse. Unknown fields are accepted at both levels and
// lastOpenedId may be absent or null, but a repeated key or text after the object is refused.
// Input that merely stops early has its own kind, unexpected_eof.
TEST(Register, ReaderTable) {
  struct Case {
    std::string text;
    std::optional<ReadErrorKind> fault;
  };
  const Case cases[] = {
      {R"({"version":1,"offices":[]})", std::nullopt},
      {R"({"version":1,"lastOpenedId":null,"offices":[],"more":{"x":1}})", std::nullopt},
      {R"({"version":1,"offices":[{"id":"a","path":"/p","lastOpenedAt":3,"pinned":true}]})",
       std::nullopt},
      {R"({"version":1})", ReadErrorKind::invalid_data},
      {R"({"version":1,"offices":{}})", ReadErrorKind::invalid_data},
      {R"({"version":1,"offices":[{"id":"a","path":"/p","lastOpenedAt":-3}]})",
       ReadErrorKind::invalid_data},
      {R"({"version":1,"offices":[{"id":"a","lastOpenedAt":3}]})", ReadErrorKind::invalid_data},
      {R"({"version":1,"version":1,"offices":[]})", ReadErrorKind::invalid_data},
      {R"({"version":1,"offices":[]} [])", ReadErrorKind::invalid_data},
      {R"({"version":1,"lastOpenedId":5,"offices":[]})", ReadErrorKind::invalid_data},
      {"not json", ReadErrorKind::invalid_data},
      {"", ReadErrorKind::unexpected_eof},
      {R"({"version":1,"offices":[)", ReadErrorKind::unexpected_eof},
  };
  for (const auto& c : cases) {
    auto r = parse_office_register(c.text);
    if (!c.fault) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind, *c.fault) << c.text << ": " << r.error().text();
    }
  }
}

TEST(Register, LoadingRecovers) {
  TempDir dir;
  const fs::path file = dir / "offices.json";
  // One capture serves all the stages below, so it is cleared before each later stage that checks
  // its own log lines.
  log::ScopedCapture capture;

  // Missing: an empty register, no log; written back it has a null lastOpenedId and [].
  OfficeRegister empty = load_office_register(file);
  EXPECT_EQ(empty, OfficeRegister{});
  EXPECT_TRUE(capture.sink().lines().empty());
  ASSERT_TRUE(write_office_register_file(file, empty).has_value());
  EXPECT_EQ(read_bytes(file), fixture("offices-empty.json"));

  // Not a register: moved aside as offices.json.bad, replacing an older one.
  write_bytes(dir / "offices.json.bad", "older");
  write_bytes(file, R"({"version":1})");
  EXPECT_EQ(load_office_register(file), OfficeRegister{});
  // The move frees the name, and the bytes of the .bad file show that "older" was replaced.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_bytes(dir / "offices.json.bad"), R"({"version":1})");
  EXPECT_TRUE(capture.sink().contains(log::Level::error, "vardel_host::office",
                                      file.string() +
                                          " does not parse (missing field `offices`); moved to " +
                                          (dir / "offices.json.bad").string()));

  // Empty file: logged and left in place.
  capture.sink().clear();
  write_bytes(file, "");
  EXPECT_EQ(load_office_register(file), OfficeRegister{});
  EXPECT_EQ(read_bytes(file), "");
  auto lines = capture.sink().lines();
  // Must stop the test on a mismatch, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_TRUE(lines[0].message.starts_with("Cannot read " + file.string() + ": "))
      << lines[0].message;

  // A directory in its place cannot be read: logged, left alone.
  capture.sink().clear();
  // The empty file from the previous stage has to go first, since a directory cannot be created
  // over it.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(load_office_register(file), OfficeRegister{});
  EXPECT_TRUE(
      capture.sink().contains(log::Level::error, "vardel_host::office",
                              "Cannot read " + file.string() + ": Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(file));
}

TEST(Register, VersionIsCarriedOver) {
  TempDir dir;
  const fs::path file = dir / "offices.json";
  write_bytes(file, R"({"version":7,"offices":[]})");
  OfficeRegister reg = load_office_register(file);
  EXPECT_EQ(reg.version, 7u);
  ASSERT_TRUE(write_office_register_file(file, reg).has_value());
  // Version 7 comes back unchanged rather than reset to a default. The prefix also fixes version
  // as the first field and the indent at two spaces.
  EXPECT_TRUE(read_bytes(file).starts_with("{\n  \"version\": 7,\n"));
}

TEST(Register, RecordingAnOpenedOffice) {
  OfficeRegister reg = sample();
  // Entries are matched by id. This one exists, so its path and time are replaced in place and the
  // count stays at 2.
  record_office_opened_at(reg, "k3j9x0a1b2", "/moved/office", 99);
  ASSERT_EQ(reg.offices.size(), 2u);
  EXPECT_EQ(reg.offices[0], (OfficeEntry{"k3j9x0a1b2", "/moved/office", 99}));
  EXPECT_EQ(reg.last_opened_id, "k3j9x0a1b2");

  record_office_opened_at(reg, "newoffice1", "/moved/office", 100);
  ASSERT_EQ(reg.offices.size(), 3u);
  EXPECT_EQ(reg.offices[2], (OfficeEntry{"newoffice1", "/moved/office", 100}));
  EXPECT_EQ(reg.offices[0].path, fs::path("/moved/office"));  // same path, other id: kept
  EXPECT_EQ(reg.last_opened_id, "newoffice1");
  EXPECT_EQ(reg.version, 7u);

  // This variant takes no time from the caller. The entry at index 1 started at 0, so a value
  // above 0 shows that the call stamped it.
  record_office_opened(reg, "default00a", "/x");
  EXPECT_GT(reg.offices[1].last_opened_at, 0u);
}

TEST(Register, WritesCreateTheDirectoryAndFailuresAreWorded) {
  TempDir dir;
  const fs::path file = dir / "data" / "app" / "offices.json";
  ASSERT_TRUE(write_office_register_file(file, sample()).has_value());
  EXPECT_EQ(read_bytes(file), fixture("offices.json"));

  FaultGuard faults;
  // Counting starts here, so the successful write above does not use up the fault and the next
  // rename is the one that fails.
  sys::inject_fault(sys::Op::rename, 1, EROFS);
  auto r = write_office_register_file(file, OfficeRegister{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Cannot write the office register: Read-only file system (os error 30)");
  // The failed write carried an empty register, so finding the sample's bytes shows that the old
  // file survived whole.
  EXPECT_EQ(read_bytes(file), fixture("offices.json"));
}

// Eight threads add ten entries each under distinct ids such as o3x7, giving 80. If two updates
// read the same state before either wrote, the later write would drop the other's entry and the
// count would fall short.
TEST(Register, UpdatesAreSerialisedAndLoseNothing) {
  TempDir dir;
  const fs::path file = dir / "offices.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it while the threads run; `file` can be a reference
    // because all threads are joined before it goes out of scope.
    writers.emplace_back([&file, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = update_office_register(file, [&](OfficeRegister& reg) {
          record_office_opened_at(reg, "o" + std::to_string(t) + "x" + std::to_string(i), "/p", 1);
        });
        // A failure here leaves only this thread's lambda, so the other writers and the joins
        // still run.
        ASSERT_TRUE(r.has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(load_office_register(file).offices.size(), 80u);
}

// The first argument wins if it is an absolute path, even with no home given. A relative or empty
// one is ignored in favour of .local/share under the second argument, and an empty second argument
// gives way to the third. With none of them there is no directory.
TEST(DataDir, FromTheEnvironment) {
  const fs::path id{std::string(app_identifier())};
  EXPECT_EQ(app_data_dir_from("/xdg", "/home/u", std::nullopt), fs::path("/xdg") / id);
  EXPECT_EQ(app_data_dir_from("relative/xdg", "/home/u", std::nullopt),
            fs::path("/home/u/.local/share") / id);
  EXPECT_EQ(app_data_dir_from("", "/home/u", std::nullopt), fs::path("/home/u/.local/share") / id);
  EXPECT_EQ(app_data_dir_from(std::nullopt, "", "/home/pw"),
            fs::path("/home/pw/.local/share") / id);
  EXPECT_EQ(app_data_dir_from(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(app_data_dir_from("/xdg", std::nullopt, std::nullopt), fs::path("/xdg") / id);
}

TEST(DataDir, ServerSearch) {
  TempDir dir;
  write_bytes(dir / "offices.json", fixture("offices.json"));
  // An office named on the command line: the register is not read.
  OfficeSearch named = read_app_register_at(fs::path("/srv/office"), dir.path());
  EXPECT_EQ(named.office, fs::path("/srv/office"));
  EXPECT_EQ(named.app_dir, dir.path());
  EXPECT_FALSE(named.office_register.has_value());

  OfficeSearch found = read_app_register_at(std::nullopt, dir.path());
  ASSERT_TRUE(found.office_register.has_value());
  EXPECT_EQ(*found.office_register, sample());

  // A damaged register gives none and is never moved or changed by the server.
  write_bytes(dir / "offices.json", R"({"version":1})");
  log::ScopedCapture capture;
  OfficeSearch damaged = read_app_register_at(std::nullopt, dir.path());
  // Unlike load_office_register, which returns an empty register here, the search returns none,
  // and it logs nothing.
  EXPECT_FALSE(damaged.office_register.has_value());
  EXPECT_EQ(read_bytes(dir / "offices.json"), R"({"version":1})");
  EXPECT_TRUE(capture.sink().lines().empty());

  // No directory at all and a directory that does not exist both end the same way, without a
  // register.
  EXPECT_FALSE(read_app_register_at(std::nullopt, std::nullopt).office_register.has_value());
  EXPECT_FALSE(read_app_register_at(std::nullopt, dir / "missing").office_register.has_value());
}

}  // namespace
}  // namespace vardel
