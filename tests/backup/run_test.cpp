// A backup run against a host started on a temporary office: boards written through their rooms,
// media on disk, then both formats and the refusals.
#include "backup/run.hpp"

#include <gtest/gtest.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction_db.h>

#include "../http/host_fixture.hpp"
#include "write_board.hpp"
#include "common/log.hpp"
#include "office/folder.hpp"
#include "rooms/room.hpp"
#include "rooms/room_kind.hpp"

namespace vardel {
namespace {
namespace fs = std::filesystem;
using test::HostFixture;
using test::read_whole;
using test::run_on;
using test::write_board;
using test::write_file;

// The update of a document with one label, one image and a note, made by the CRDT core.
std::vector<std::uint8_t> board_update() {
  ydoc::Doc doc(7);
  auto objects = doc.map("objects");
  auto label = objects.set_map("l1");
  label.set("type", "label");
  label.set("content", "Agenda");
  auto image = objects.set_map("i1");
  image.set("type", "image");
  image.set("caption", "Hall");
  image.set("filePath", "/media/folders/default/images/abc123");
  auto other = objects.set_map("i2");
  other.set("type", "image");
  other.set("filePath", "/media/folders/k3f9m2p1qz/images/zzz999");
  (void)doc.array("zOrder").insert(0, {"l1", "i1", "i2"});
  return doc.full_state_v1();
}

class BackupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.office);
    ASSERT_TRUE(host.start());
    // Younger than the office's first case file, so they come after it.
    const std::uint64_t later = now_ms() + 1000;
    Folder second{"k3f9m2p1qz", "Open Day", "#ffffff", later, false, false};
    auto folders = read_folders_file(host.office_dir / "folders.json");
    ASSERT_TRUE(folders);
    folders->push_back(second);
    folders->push_back(Folder{"k3f9m2p1qy", "Default", "#000000", later + 1, false, false});
    ASSERT_TRUE(write_folders_file(host.office_dir / "folders.json", *folders));
    write_file(host.office_dir / "boards/default/media/images/abc123.JPG", "jpeg bytes");
    write_file(host.office_dir / "boards/default/media/images/abc123.board.jpg", "rendition");
    write_file(host.office_dir / "index/media/images/p1p1p1p1p1.png", "photo");
    ASSERT_TRUE(run_on(host.threads.executor(), write_board(host.services, host.office_dir, "default", board_update())));
  }
  HostFixture host;
  test::TempDir target;
};

TEST_F(BackupRun, WritesEveryCaseFileWithItsMediaAndTheIndex) {
  log::ScopedCapture capture;
  auto result = run_on(host.threads.executor(),
                       backup_folders(host.services, *host.facts, target.path(), ExportFormat::markdown));
  ASSERT_TRUE(result) << result.error();
  fs::path root = target.path() / "Test office";
  EXPECT_EQ(result->target_dir, root.string());
  ASSERT_EQ(result->exported.size(), 3u);
  EXPECT_TRUE(result->skipped.empty());
  EXPECT_TRUE(result->complete());
  EXPECT_EQ(result->exported[0].folder_name, "Default");
  EXPECT_EQ(result->exported[1].folder_name, "Open Day");
  // The younger case file of the same name carries its id.
  EXPECT_EQ(result->exported[2].primary_path, (root / "Default (k3f9m2p1qy)" / "Default (k3f9m2p1qy).md").string());
  std::string md = read_whole(root / "Default" / "Default.md");
  EXPECT_NE(md.find("## Agenda\n\n![Hall](media/abc123.jpg)\n\n_Hall_\n\n(missing media)\n\n"), std::string::npos) << md;
  EXPECT_EQ(read_whole(root / "Default/media/abc123.jpg"), "jpeg bytes");
  EXPECT_TRUE(fs::exists(root / "Default/media/abc123.board.jpg"));
  EXPECT_FALSE(fs::exists(root / "Open Day" / "media"));
  EXPECT_EQ(*result->index_path, (root / "index.md").string());
  EXPECT_TRUE(read_whole(root / "index.md").starts_with("# The index\n\n"));
  EXPECT_EQ(read_whole(root / "index-media/p1p1p1p1p1.png"), "photo");
  EXPECT_EQ(backup_summary(*result), "Backed up 3 case files and the index to " + root.string());
}

TEST_F(BackupRun, JsonKeepsEveryRecordWhole) {
  auto result = run_on(host.threads.executor(),
                       backup_folders(host.services, *host.facts, target.path(), ExportFormat::json));
  ASSERT_TRUE(result) << result.error();
  fs::path root = target.path() / "Test office";
  auto board = parse_strict(read_whole(root / "Default" / "Default.json"));
  ASSERT_TRUE(board) << board.error().message;
  EXPECT_EQ((*board)["objects"].size(), 3u);
  EXPECT_EQ((*board)["orderedObjectIds"], Json::parse(R"(["l1","i1","i2"])"));
  auto index = parse_strict(read_whole(root / "index.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["appVersion"], "1.7.1");
  EXPECT_FALSE(fs::exists(root / "index.md"));
}

TEST_F(BackupRun, RefusesATargetThatOverlapsTheOffice) {
  for (fs::path t : {host.office_dir, host.office_dir / "inside", host.office_dir.parent_path()}) {
    // The last one would make the backup's root the office itself only when the names match;
    // a parent of the office is refused when the root lands on the office.
    auto result = run_on(host.threads.executor(), backup_folders(host.services, *host.facts, t, ExportFormat::markdown));
    if (t == host.office_dir.parent_path()) {
      // The root is <parent>/Test office, which is not the office directory ("office").
      EXPECT_TRUE(result) << result.error();
      continue;
    }
    ASSERT_FALSE(result) << t;
    EXPECT_NE(result.error().find("overlaps the office"), std::string::npos) << result.error();
  }
}

TEST_F(BackupRun, WithoutASyncServerEveryCaseFileIsSkipped) {
  HostFacts facts = *host.facts;
  ASSERT_TRUE(host.close());
  log::ScopedCapture capture;
  auto result = run_on(host.threads.executor(), backup_folders(host.services, facts, target.path(), ExportFormat::markdown));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->exported.empty());
  EXPECT_EQ(result->skipped.size(), 3u);
  EXPECT_FALSE(result->index_path);
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, kBackupLogTarget,
                                      "Cannot back up Open Day (k3f9m2p1qz): Failed to snapshot folder state: "
                                      "WebSocket server not started"));
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, kBackupLogTarget,
                                      "Cannot back up the index: Failed to snapshot the index: WebSocket server not started"));
}

// Writes keys and values straight into a room's database, as an earlier host left them.
bool store_raw(const fs::path& office, const RoomKind& kind,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path dir = room_store_dir(kind, office);
  fs::create_directories(dir);
  rocksdb::Options o;
  o.create_if_missing = true;
  rocksdb::TransactionDB* db = nullptr;
  if (!rocksdb::TransactionDB::Open(o, rocksdb::TransactionDBOptions(), dir.string(), &db).ok()) return false;
  bool ok = true;
  for (const auto& [key, value] : entries) ok = ok && db->Put(rocksdb::WriteOptions(), key, value).ok();
  delete db;
  return ok;
}

// A board and the index whose stored logs hold a change the host cannot read: both are backed
// up with what could be read, and the run says which are partial.
TEST(BackupRunPartial, BoardsAndAnIndexThatDidNotLoadWholeAreListedAsPartial) {
  HostFixture host;
  ASSERT_TRUE(host.office);
  for (const RoomKind& kind : {RoomKind::board("default"), RoomKind::index()}) {
    ASSERT_TRUE(store_raw(host.office_dir, kind, {{update_key(kind, 1, 1), "not an update"}}));
  }
  ASSERT_TRUE(host.start());
  test::TempDir target;
  log::ScopedCapture capture;
  auto result = run_on(host.threads.executor(),
                       backup_folders(host.services, *host.facts, target.path(), ExportFormat::markdown));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->exported.size(), 1u);
  EXPECT_EQ(result->partial, std::vector<std::string>{"Default (default)"});
  EXPECT_TRUE(result->index_path);
  EXPECT_TRUE(result->index_partial);
  EXPECT_FALSE(result->complete());
  EXPECT_TRUE(capture.sink().contains(
      log::Level::warn, kBackupLogTarget,
      "The host cannot read every change stored for Default (default). The backup holds the rest."));
  EXPECT_TRUE(capture.sink().contains(
      log::Level::warn, kBackupLogTarget,
      "The host cannot read every change stored for the index. The backup holds the rest."));
}

// A board stored by an older host with structs of length 0 in its log (which a Yjs peer cannot
// read back) is backed up whole, from what the room's load keeps, without being opened first.
TEST(BackupRunStored, ABoardStoredWithEmptyStructsIsBackedUpWhole) {
  HostFixture host;
  ASSERT_TRUE(host.office);
  const RoomKind kind = RoomKind::board("default");
  // The label, then a GC struct of length 0 and a string after it in a later update of client 77.
  std::string labelled;
  {
    ydoc::Doc doc(7);
    auto label = doc.map("objects").set_map("l1");
    label.set("type", "label");
    label.set("content", "Agenda");
    const auto u = doc.full_state_v1();
    labelled.assign(u.begin(), u.end());
  }
  using namespace std::string_literals;
  const std::string bricked =
      "\x01\x03\x4d\x00\x04\x01\x05notes\x03" "abc"s + "\x00\x00"s + "\x84\x4d\x02\x01" "d"s + "\x00"s;
  ASSERT_TRUE(store_raw(host.office_dir, kind,
                        {{update_key(kind, 1, 1), labelled}, {update_key(kind, 2, 1), bricked}}));
  ASSERT_TRUE(host.start());
  test::TempDir target;
  log::ScopedCapture capture;
  auto result = run_on(host.threads.executor(),
                       backup_folders(host.services, *host.facts, target.path(), ExportFormat::json));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->exported.size(), 1u);
  EXPECT_TRUE(result->skipped.empty());
  EXPECT_TRUE(result->partial.empty());
  const std::string json = read_whole(result->exported[0].primary_path);
  EXPECT_NE(json.find("\"Agenda\""), std::string::npos) << json;
  int lines = 0;
  for (auto& l : capture.sink().lines()) lines += l.message.starts_with("Room board:default: skipped 1 empty");
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace vardel
