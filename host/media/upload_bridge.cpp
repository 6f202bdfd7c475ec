#include "media/upload_bridge.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "runtime/blocking.hpp"

namespace vardel {
namespace {

UploadRequest view_of(const OwnedUploadRequest& r) {
  UploadRequest v;
  if (r.content_type) v.content_type = *r.content_type;
  if (r.content_length) v.content_length = *r.content_length;
  v.body_limit = r.body_limit;
  return v;
}

// The blocking task did not complete: an I/O failure of its own, logged like any `failed`.
MediaReply failed_task() {
  log::error("vardel_host::http_server", "HTTP request failed: background task failed");
  MediaReply r;
  r.status = 500;
  r.content_type = "application/json";
  r.body = "{\"error\":\"failed\"}";
  return r;
}

}  // namespace

Result<std::size_t> AsyncBridgeSource::read(std::span<char> buf) {
  try {
    auto fut = boost::asio::co_spawn(executor_, read_some_(buf), boost::asio::use_future);
    return fut.get();
  } catch (const std::exception& e) {
    // The reader threw (its connection went away, or its executor stopped): the body is unreadable.
    return unexpected(IoError::other(e.what()));
  }
}

boost::asio::awaitable<MediaReply> upload_folder_media_async(std::filesystem::path office,
                                                             std::string folder_id,
                                                             OwnedUploadRequest request,
                                                             boost::asio::any_io_executor executor,
                                                             AsyncReadSome read_some) {
  // The job is a named local: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto job = [office = std::move(office), folder_id = std::move(folder_id),
              request = std::move(request), executor = std::move(executor),
              read_some = std::move(read_some)] {
    AsyncBridgeSource source(executor, read_some);
    return upload_folder_media(office, folder_id, view_of(request), source);
  };
  auto reply = co_await runtime::spawn_blocking(std::move(job));
  co_return reply ? std::move(*reply) : failed_task();
}

boost::asio::awaitable<MediaReply> upload_index_media_async(std::filesystem::path office,
                                                            OwnedUploadRequest request,
                                                            boost::asio::any_io_executor executor,
                                                            AsyncReadSome read_some) {
  auto job = [office = std::move(office), request = std::move(request),
              executor = std::move(executor), read_some = std::move(read_some)] {
    AsyncBridgeSource source(executor, read_some);
    return upload_index_media(office, view_of(request), source);
  };
  auto reply = co_await runtime::spawn_blocking(std::move(job));
  co_return reply ? std::move(*reply) : failed_task();
}

}  // namespace vardel
