// The upload handlers for an asynchronous HTTP layer: the body stays on the connection and is
// pulled chunk by chunk, while the multipart parsing, the file writes and the rendition run on
// the blocking pool. Nothing holds more of the body than one chunk in flight and the reader's
// buffer.
//
// `read_some` is the connection's body reader: it fills 1 to buf.size() bytes, gives 0 at the
// body's end, or fails (a broken connection, the route's body limit). It runs on `executor`, the
// connection's own, while a pool thread waits for it; it is never called twice at once.
//
// The blocking side keeps its own copies of everything it uses, and `read_some` must own (share)
// whatever it reads from: a request cancelled while its upload runs then leaves nothing dangling.
// A reader that fails or throws ends the upload as unreadable (400 invalid_upload), and the
// partial file is removed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "media/media.hpp"

namespace vardel {

using AsyncReadSome = std::function<boost::asio::awaitable<Result<std::size_t>>(std::span<char>)>;

// The request data of an upload, owned (it crosses to another thread).
struct OwnedUploadRequest {
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;
  std::uint64_t body_limit = 105'906'176;
};

boost::asio::awaitable<MediaReply> upload_folder_media_async(std::filesystem::path office,
                                                             std::string folder_id,
                                                             OwnedUploadRequest request,
                                                             boost::asio::any_io_executor executor,
                                                             AsyncReadSome read_some);
boost::asio::awaitable<MediaReply> upload_index_media_async(std::filesystem::path office,
                                                            OwnedUploadRequest request,
                                                            boost::asio::any_io_executor executor,
                                                            AsyncReadSome read_some);

// A `ByteSource` for a blocking thread whose bytes come from `read_some` run on `executor`.
// Blocking; never call it on a thread of `executor` itself.
class AsyncBridgeSource final : public ByteSource {
 public:
  AsyncBridgeSource(boost::asio::any_io_executor executor, AsyncReadSome read_some)
      : executor_(std::move(executor)), read_some_(std::move(read_some)) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  boost::asio::any_io_executor executor_;
  AsyncReadSome read_some_;
};

}  // namespace vardel
