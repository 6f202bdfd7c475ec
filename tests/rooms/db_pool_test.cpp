#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "rooms/room_db.hpp"
#include "runtime/blocking.hpp"
#include "test_support.hpp"

namespace vardel {
namespace {

using namespace vardel::testing;

// Holds every thread of a pool in a job of its own until let go.
class HeldPool {
 public:
  explicit HeldPool(runtime::BlockingPool& pool) {
    for (std::size_t i = 0; i < pool.threads(); ++i) {
      pool.post([this] {
        std::unique_lock lk(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lk, [this] { return let_go_; });
        --held_;
        changed_.notify_all();
      });
    }
    std::unique_lock lk(mutex_);
    changed_.wait(lk, [&] { return held_ == pool.threads(); });
  }
  // Returns once every held job has left this object.
  ~HeldPool() {
    let_go();
    std::unique_lock lk(mutex_);
    changed_.wait(lk, [this] { return held_ == 0; });
  }
  void let_go() {
    std::lock_guard lk(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool let_go_ = false;
};

// A database whose last handle goes on an event loop is closed on the database pool. An open of
// its directory that comes first must not wait for that queued close (every thread of the small
// pool may be waiting like it): it runs the close itself.
TEST(RoomDatabase, AnOpenRunsTheQueuedCloseOfItsDirectoryItself) {
  TempDir tmp;
  const RoomKind kind = RoomKind::board("x");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  RoomStore first(kind, room_store_dir(kind, tmp.path()), flag);
  ASSERT_TRUE(load_room(first));
  RoomDb last = std::move(first.db);
  ASSERT_TRUE(last);

  HeldPool held(runtime::database_pool());
  {
    boost::asio::io_context loop;
    boost::asio::post(loop, [last = std::move(last)]() mutable { last.reset(); });
    loop.run();
  }
  RoomStore second(kind, room_store_dir(kind, tmp.path()), flag);
  auto opened = std::async(std::launch::async, [&] { return open_room_db(second); });
  const bool in_time = opened.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.let_go();
  EXPECT_TRUE(in_time) << "the open waited for a close queued behind the pool's busy threads";
  auto db = opened.get();
  EXPECT_TRUE(db) << db.error();
}

}  // namespace
}  // namespace vardel
