// How a room's database is opened: the same transaction database the library's own open gives,
// with its options written once, whose data and conflicts survive a close and a reopen.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/convenience.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include "rooms/room_db.hpp"
#include "room_fixture.hpp"
#include "test_support.hpp"

namespace vardel {
namespace {

using namespace vardel::testing;

std::string described(const rocksdb::DBOptions& db, const rocksdb::ColumnFamilyOptions& family) {
  rocksdb::ConfigOptions config;
  std::string a, b;
  EXPECT_TRUE(rocksdb::GetStringFromDBOptions(config, db, &a).ok());
  EXPECT_TRUE(rocksdb::GetStringFromColumnFamilyOptions(config, family, &b).ok());
  return a + "\n" + b;
}

int options_files(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("OPTIONS-")) ++n;
  }
  return n;
}

std::shared_ptr<rocksdb::Transaction> begin(const RoomDb& db, std::int64_t lock_timeout_ms) {
  rocksdb::TransactionOptions options;
  options.lock_timeout = lock_timeout_ms;
  return std::shared_ptr<rocksdb::Transaction>(
      db->BeginTransaction(rocksdb::WriteOptions(), options));
}

TEST(RoomDatabase, OpensAsTheLibrarysTransactionOpenWouldAndKeepsItsDataWhenReopened) {
  TempDir tmp;
  const auto kind = RoomKind::board("x");
  const auto dir = room_store_dir(kind, tmp.path());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::string ours;
  {
    RoomStore store(kind, dir, flag);
    ASSERT_TRUE(load_room(store));
    ASSERT_TRUE(store.db);
    EXPECT_EQ(options_files(dir), 1) << "a new database writes its options once";

    const rocksdb::DBOptions db_options = store.db->GetDBOptions();
    const rocksdb::ColumnFamilyOptions family = store.db->GetOptions();
    // What a transaction database needs of its base, checked one by one before the whole.
    EXPECT_TRUE(db_options.allow_2pc);
    EXPECT_GT(family.max_write_buffer_size_to_maintain, 0) << "the conflict check's history";
    EXPECT_FALSE(family.disable_auto_compactions);
    ours = described(db_options, family);

    // The library's own open, from the same options as they were before either open set its
    // own (the paths an open fills in name the other directory): every option comes out the
    // same.
    rocksdb::Options before(db_options, family);
    before.db_paths.clear();
    before.wal_dir.clear();
    before.allow_2pc = false;
    before.max_write_buffer_size_to_maintain = 0;
    rocksdb::TransactionDBOptions txn_options;
    txn_options.num_stripes = 1;
    rocksdb::TransactionDB* raw = nullptr;
    std::filesystem::create_directories(tmp.path() / "library");
    ASSERT_TRUE(rocksdb::TransactionDB::Open(before, txn_options,
                                             (tmp.path() / "library").string(), &raw)
                    .ok());
    std::unique_ptr<rocksdb::TransactionDB> library(raw);
    EXPECT_EQ(ours, described(library->GetDBOptions(), library->GetOptions()));

    // A key read for update is locked until its transaction ends.
    auto first = begin(store.db, 0);
    std::string value;
    ASSERT_TRUE(first->GetForUpdate(rocksdb::ReadOptions(), "k", &value).IsNotFound());
    ASSERT_TRUE(first->Put("k", "first").ok());
    auto second = begin(store.db, 10);
    EXPECT_TRUE(second->GetForUpdate(rocksdb::ReadOptions(), "k", &value).IsTimedOut());
    ASSERT_TRUE(first->Commit().ok());
    ASSERT_TRUE(second->GetForUpdate(rocksdb::ReadOptions(), "k", &value).ok());
    EXPECT_EQ(value, "first");
    ASSERT_TRUE(second->Rollback().ok());
    first.reset();
    second.reset();

    persist_update(store, "a");
    persist_update(store, "b");
    EXPECT_EQ(store.failed_updates.load(), 0u);
    drop_room_db(store);
    EXPECT_FALSE(store.db);
  }

  RoomStore again(kind, dir, flag);
  auto load = load_room(again);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->updates.size(), 2u);
  EXPECT_EQ(get_value(again, "k"), std::optional<std::string>("first"));
  EXPECT_EQ(described(again.db->GetDBOptions(), again.db->GetOptions()), ours);
  // The reopened database still locks what a transaction reads for update.
  auto first = begin(again.db, 0);
  std::string value;
  ASSERT_TRUE(first->GetForUpdate(rocksdb::ReadOptions(), "k", &value).ok());
  auto second = begin(again.db, 10);
  EXPECT_TRUE(second->GetForUpdate(rocksdb::ReadOptions(), "k", &value).IsTimedOut());
  EXPECT_FALSE(flag->load());
}

}  // namespace
}  // namespace vardel
