// The upload handlers for an asynchronous HTTP layer: the body is read from the connection
// asynchronously, a chunk at a time, and only each completed chunk is handed to the blocking pool,
// where the multipart parsing and the file writes run. A peer that stops sending therefore holds
// no pool thread, only its connection; nothing holds more of the body than one chunk and the
// reader's buffer.
//
// `read_some` is the connection's body reader: it fills 1 to buf.size() bytes, gives 0 at the
// body's end, or fails (a broken connection, a pause past the time limit, the route's body
// limit). It is called on the handler's own executor, never twice at once, and never while a
// chunk is on the pool.
//
// Each pool job owns the upload's state while it runs and hands it back. A request that ends
// while a job runs (its wait cancelled) leaves the state to the job, which drops it when done; a
// dropped upload removes its partial file. A reader that fails ends the upload as unreadable
// (400 invalid_upload, or missing_file before the file part began).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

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
                                                             AsyncReadSome read_some);
boost::asio::awaitable<MediaReply> upload_index_media_async(std::filesystem::path office,
                                                            OwnedUploadRequest request,
                                                            AsyncReadSome read_some);

// Feeds a fed multipart reader from `read_some` a chunk at a time: each call reads one chunk (up
// to COPY_CHUNK_BYTES, or the body's end, or its failure) and gives it to the reader. Used by
// the uploads and by the seeded case files.
boost::asio::awaitable<void> feed_next_chunk(MultipartReader& reader, AsyncReadSome& read_some,
                                             std::vector<char>& chunk);

}  // namespace vardel
