#include "media/upload_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "test_images.hpp"

namespace vardel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connection's body: `bytes` handed out at most 1000 at a time, each read a real suspension,
// failing after `fail_after` bytes when set.
AsyncReadSome body_reader(std::string bytes, std::optional<std::size_t> fail_after = {}) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(bytes), 0);
  return [state, fail_after](std::span<char> buf) -> asio::awaitable<Result<std::size_t>> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto& [data, at] = *state;
    if (fail_after && at >= *fail_after) co_return unexpected(IoError::from_errno(ECONNRESET));
    const std::size_t n = std::min({buf.size(), data.size() - at, std::size_t{1000}});
    std::memcpy(buf.data(), data.data() + at, n);
    at += n;
    co_return n;
  };
}

const std::string kForm =
    "--bb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n" +
    std::string(50'000, 'k') + "\r\n--bb--\r\n";

// The connection executors live for the whole test run, as a server's do: a pool thread that has
// just handed back its result may still hold a copy of the executor for a moment.
asio::thread_pool& connection_pool(std::size_t threads) {
  static auto* two = new asio::thread_pool(2);
  static auto* one = new asio::thread_pool(1);
  return threads == 1 ? *one : *two;
}

MediaReply run_upload(asio::thread_pool& pool, const std::filesystem::path& office,
                      AsyncReadSome reader) {
  auto ex = asio::make_strand(pool.get_executor());
  OwnedUploadRequest req;
  req.content_type = "multipart/form-data; boundary=bb";
  auto fut = asio::co_spawn(ex, upload_index_media_async(office, req, std::move(reader)),
                            asio::use_future);
  EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
  return fut.get();
}

TEST(UploadBridge, StreamsFromAnAsynchronousReader) {
  testing::TempDir office;
  const MediaReply r = run_upload(connection_pool(2), office.path(), body_reader(kForm));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("fileName":"n.txt","mime":"text/plain","size":50000})"),
            std::string::npos);
  const auto names = testing::list_dir(office.path() / "index/media/files");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(testing::read_file(office.path() / "index/media/files" / names[0]),
            std::string(50'000, 'k'));
}

TEST(UploadBridge, ABrokenConnectionLeavesNoFile) {
  testing::TempDir office;
  const MediaReply r = run_upload(connection_pool(2), office.path(), body_reader(kForm, 20'000));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid_upload"})");
  EXPECT_TRUE(testing::list_dir(office.path() / "index/media/files").empty());
}

TEST(UploadBridge, OnASingleThreadedExecutorToo) {
  // The reads run on the connection's executor between the pool's jobs; with one thread there,
  // nothing may wait for it.
  testing::TempDir office;
  EXPECT_EQ(run_upload(connection_pool(1), office.path(), body_reader(kForm)).status, 200);
}

}  // namespace
}  // namespace vardel
