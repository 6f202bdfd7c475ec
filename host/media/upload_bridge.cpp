/*
 * Drives an upload by alternating two steps: a pool job feeds the last chunk to the parser and
 * advances the upload, then the coroutine reads the next chunk from the connection. The Upload
 * object moves into each job and back, so parser, file state and buffer have one user at a time
 * without a lock. The loop ends when a job leaves an outcome. The public handlers choose the
 * scope, and feed_next_chunk is shared with other multipart readers.
 */
#include "media/upload_bridge.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "runtime/blocking.hpp"

namespace vardel {
namespace {

// The blocking task did not complete: an I/O failure of its own, logged like any `failed`.
MediaReply failed_task() {
  log::error("vardel_host::http_server", "HTTP request failed: background task failed");
  MediaReply r;
  r.status = 500;
  r.content_type = "application/json";
  r.body = api_error_body("failed");
  return r;
}

// What travels to the pool with each chunk and comes back.
struct Upload {
  Upload(std::filesystem::path office, const UploadRequest& request, MediaScope scope,
         std::string boundary, std::uint64_t body_limit)
      : steps(std::move(office), request, std::move(scope)),
        reader(std::move(boundary), body_limit) {}
  UploadSteps steps;
  MultipartReader reader;
  std::vector<char> chunk;  // the bytes read since the last job
  // Empty while the steps still want more bytes; once it is set, the loop answers.
  std::optional<Result<StoredMedia, UploadFailure>> outcome;
};

boost::asio::awaitable<MediaReply> run_upload(std::filesystem::path office, MediaScope scope,
                                              OwnedUploadRequest request,
                                              AsyncReadSome read_some) {
  // The boundary is needed to build the reader, so its absence is answered before any Upload
  // exists.
  const auto boundary =
      request.content_type ? multipart_boundary(*request.content_type) : std::nullopt;
  if (!boundary) co_return boundary_refusal();
  UploadRequest view;
  if (request.content_length) view.content_length = *request.content_length;
  view.body_limit = request.body_limit;
  auto upload = std::make_unique<Upload>(std::move(office), view, std::move(scope), *boundary,
                                         request.body_limit);
  std::vector<char> chunk;
  for (;;) {
    // The first job runs the checks before a byte of the body is read.
    auto job = [u = std::move(upload)]() mutable {
      u->reader.feed(u->chunk);
      u->outcome = u->steps.advance(u->reader);
      return std::move(u);
    };
    auto back = co_await runtime::spawn_blocking(std::move(job));
    if (!back) co_return failed_task();
    upload = std::move(*back);
    // Answers as soon as there is an outcome, even if part of the body is still unread.
    if (upload->outcome) co_return upload_response(*upload->outcome);
    co_await feed_next_chunk(upload->reader, read_some, upload->chunk);
  }
}

}  // namespace

boost::asio::awaitable<void> feed_next_chunk(MultipartReader& reader, AsyncReadSome& read_some,
                                             std::vector<char>& chunk) {
  chunk.resize(COPY_CHUNK_BYTES);
  // Starts as a plain zero only to have a value; the read or the catch below replaces it.
  Result<std::size_t> got = 0;
  try {
    got = co_await read_some(chunk);
  } catch (const std::exception& e) {
    // A thrown exception takes the same path as a returned error, so the parser learns of it in
    // the next job and the request ends with a normal reply.
    got = unexpected(IoError::other(e.what()));
  }
  if (!got) {
    // Without this the full-size buffer would be fed as if it had been read.
    chunk.clear();
    reader.feed_failure(got.error());
  } else {
    // Cut to what arrived: a read of 1000 bytes leaves 1000 for the caller's next feed. A read of
    // 0 leaves an empty chunk and marks the end on the reader itself.
    chunk.resize(*got);
    if (*got == 0) reader.feed_end();
  }
}

boost::asio::awaitable<MediaReply> upload_folder_media_async(std::filesystem::path office,
                                                             std::string folder_id,
                                                             OwnedUploadRequest request,
                                                             AsyncReadSome read_some) {
  // Checked here as well as in run_upload so that a missing boundary is reported ahead of a bad
  // folder id.
  const auto boundary =
      request.content_type ? multipart_boundary(*request.content_type) : std::nullopt;
  if (!boundary) co_return boundary_refusal();
  auto id = SegmentId::parse(folder_id);
  if (!id) co_return upload_response(unexpected(UploadFailure{"invalid_folder_id", 400, {}}));
  co_return co_await run_upload(std::move(office), MediaScope::folder(std::move(*id)),
                                std::move(request), std::move(read_some));
}

boost::asio::awaitable<MediaReply> upload_index_media_async(std::filesystem::path office,
                                                            OwnedUploadRequest request,
                                                            AsyncReadSome read_some) {
  co_return co_await run_upload(std::move(office), MediaScope::index(), std::move(request),
                                std::move(read_some));
}

}  // namespace vardel
