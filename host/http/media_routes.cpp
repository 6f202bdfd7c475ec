/*
 * Connects the HTTP routes for media uploads, seeded folders and media downloads to the code that
 * does the work. A handler gathers what it needs from the request, awaits an upload coroutine or a
 * job on a blocking thread, and turns the resulting MediaReply into a response with
 * media_reply_response. The POST routes first take a ticket from a shared counter and answer busy
 * when its ceiling is reached. A reply that names a file goes through answer_file, which attaches
 * an open file and a byte range instead of loading the content.
 */
#include "http/media_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "http/api_error.hpp"
#include "media/multipart.hpp"
#include "media/seeded_folder.hpp"
#include "media/upload_bridge.hpp"
#include "runtime/blocking.hpp"

namespace vardel {
namespace {

using Aw = boost::asio::awaitable<HttpResponse>;

// Copies a view into a string of its own, so that the value can outlive the buffer it points into.
// An absent value stays absent and is not turned into an empty string.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

void set_all(HttpFields& fields, const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) fields.set(name, value);
}

bool success_or_not_modified(HttpStatus status) {
  const auto code = static_cast<unsigned>(status);
  return (code >= 200 && code <= 299) || code == 304;
}

// Requires reply.file to be set. The file is opened first and then examined through its
// descriptor, so the type, size and time belong to the very file that is sent, even if the path is
// replaced meanwhile.
HttpResponse answer_file(const MediaReply& reply, const FileConditions& conditions) {
  const std::filesystem::path& path = *reply.file;
  // O_NONBLOCK: a FIFO dropped into a media directory must not hang a pool thread.
  auto fd = sys::open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return empty_response(HttpStatus::not_found);
  auto st = sys::fstat(fd->get());
  // A directory or a FIFO can be opened without error, so anything but a regular file is turned
  // away here, with the same 404 as a missing one.
  if (!st || !S_ISREG(st->st_mode)) return empty_response(HttpStatus::not_found);
  const auto size = static_cast<std::uint64_t>(st->st_size);
  FileAnswer plan =
      plan_file_answer(conditions, size, static_cast<std::int64_t>(st->st_mtim.tv_sec),
                       content_type_for(path.filename().string()));
  HttpResponse r = std::move(plan.head);
  // An empty file, or a plan that sends no content, leaves with its head alone. Otherwise the
  // descriptor moves into a shared OpenFile, which lets it outlive this function.
  if (plan.send_file && plan.length > 0) {
    r.file = FilePart{std::make_shared<OpenFile>(OpenFile{std::move(*fd), size}), plan.offset,
                      plan.length};
  }
  // An error status such as 404 goes out without reply.headers; the headers meant for every
  // outcome are added by media_reply_response.
  if (success_or_not_modified(r.status)) set_all(r.headers, reply.headers);
  return r;
}

// A count of requests of one kind in progress, with a ceiling. A ticket holds one place until it
// is dropped.
class InProgress {
 public:
  explicit InProgress(std::size_t ceiling) : ceiling_(ceiling) {}
  // Can be moved but not copied, so one successful enter is matched by one decrement: a move
  // leaves the source's owner null, and its destructor then does nothing. Holding the owner keeps
  // the counter alive until the last ticket is gone.
  struct Ticket {
    std::shared_ptr<InProgress> owner;
    explicit Ticket(std::shared_ptr<InProgress> o) : owner(std::move(o)) {}
    Ticket(const Ticket&) = delete;
    Ticket(Ticket&&) = default;
    ~Ticket() {
      if (owner) owner->count_.fetch_sub(1);
    }
  };
  static std::optional<Ticket> enter(const std::shared_ptr<InProgress>& self) {
    // fetch_add returns the count before the addition. With a ceiling of 2, callers seeing 0 and 1
    // enter, and one seeing 2 takes its addition back. Adding and reading in one atomic step keeps
    // two simultaneous callers from both taking the last place. A ceiling of 0 refuses everyone.
    if (self->count_.fetch_add(1) >= self->ceiling_) {
      self->count_.fetch_sub(1);
      return std::nullopt;
    }
    return std::optional<Ticket>(std::in_place, self);
  }

 private:
  std::atomic<std::size_t> count_{0};
  std::size_t ceiling_;
};

HttpResponse busy_response() {
  HttpResponse r = api_error_response(ApiError::of(ApiErrorCode::busy));
  r.headers.set(HttpField::retry_after, "5");
  return r;
}

// The failure's own message goes to the log only; the client gets a 500 with the general "failed"
// error.
HttpResponse task_failed(const runtime::TaskFailure& failure) {
  log::error(HTTP_LOG_TARGET, "HTTP request failed: {}", failure.message);
  return json_response(HttpStatus::internal_server_error, api_error_body("failed"));
}

// The connection's body as the upload reads it. Only called from the handler's own frame, so
// the body outlives every call.
boost::asio::awaitable<Result<std::size_t>> body_read(BodySource* body, std::size_t limit,
                                                      std::span<char> buf) {
  // The buffer belongs to the caller and must stay valid until the read completes. Only the
  // message of a body error is passed on, so the upload sees an over-long body as an ordinary I/O
  // error.
  auto got = co_await body->read_some(buf, limit);
  if (!got) co_return tl::unexpected(IoError::other(got.error().message));
  co_return *got;
}

// The returned function copies the body pointer and the limit but does not own the body, so it
// must not be used after the request has ended.
AsyncReadSome body_reader(HttpRequest& request) {
  return [body = request.body, limit = request.body_limit](std::span<char> buf) {
    return body_read(body, limit, buf);
  };
}

// With index set the route has no folder, and folder_id stays empty and unused. The request is
// held by reference, which works because the caller awaits this coroutine to its end.
Aw upload_route(std::shared_ptr<const RouterState> state, HttpRequest& request, bool index) {
  std::string folder_id;
  if (!index) {
    auto decoded = request.params.decoded("folder_id");
    if (!decoded) {
      co_return text_response(HttpStatus::bad_request,
                              "Invalid URL: Cannot parse `folder_id` as UTF-8 text");
    }
    folder_id = std::move(*decoded);
  }
  OwnedUploadRequest upload;
  upload.content_type = owned(request.header(HttpField::content_type));
  upload.content_length = owned(request.header(HttpField::content_length));
  upload.body_limit = request.body_limit;

  std::filesystem::path office = state->facts.office_dir;
  MediaReply reply;
  if (index) {
    reply = co_await upload_index_media_async(std::move(office), std::move(upload),
                                              body_reader(request));
  } else {
    reply = co_await upload_folder_media_async(std::move(office), std::move(folder_id),
                                               std::move(upload), body_reader(request));
  }
  // Empty conditions: the request's own conditional headers play no part in the answer to an
  // upload.
  co_return media_reply_response(std::move(reply), FileConditions{});
}

Aw media_get_route(std::shared_ptr<const RouterState> state, HttpRequest& request, bool index) {
  // The job runs on another thread, so it captures its own copies. A parameter that failed to
  // decode is handed on as it is, unlike in upload_route, which answers 400 itself.
  auto job = [office = state->facts.office_dir, folder_id = request.params.decoded("folder_id"),
              kind = request.params.decoded("kind"), id = request.params.decoded("id"),
              query = owned(request.query()), conditions = FileConditions::of(request.head),
              index] {
    // The view points into the string captured by the job, and keeps a missing query distinct from
    // an empty one.
    std::optional<std::string_view> raw_query;
    if (query) raw_query = *query;
    MediaReply reply = index ? get_index_media(office, kind, id, raw_query)
                             : get_folder_media(office, folder_id, kind, id, raw_query);
    // Built inside the job as well, because answer_file opens and examines the file, which would
    // otherwise block an event loop.
    return media_reply_response(std::move(reply), conditions);
  };
  auto answered = co_await runtime::spawn_blocking(std::move(job));
  if (!answered) co_return task_failed(answered.error());
  co_return std::move(*answered);
}

Aw seeded_route(std::shared_ptr<const RouterState> state, HttpRequest& request) {
  std::filesystem::path office = state->facts.office_dir;
  std::shared_ptr<FolderStore> folders = state->folders;
  std::shared_ptr<SyncServerState> sync = state->sync;
  // A request that is not a form is refused without its body being read.
  MediaReply reply = co_await create_seeded_folder(
      std::move(office), std::move(folders), std::move(sync),
      owned(request.header(HttpField::content_type)), body_reader(request), request.body_limit);
  co_return media_reply_response(std::move(reply), FileConditions{});
}

}  // namespace

// When reply.file is set, the reply's status, content type and body are ignored and answer_file
// decides them. always_headers come last and on both paths, so they are also on a 404 for a file
// that cannot be opened.
HttpResponse media_reply_response(MediaReply reply, const FileConditions& conditions) {
  HttpResponse r;
  if (reply.file) {
    r = answer_file(reply, conditions);
  } else {
    r.status = static_cast<HttpStatus>(reply.status);
    if (!reply.content_type.empty()) r.headers.set(HttpField::content_type, reply.content_type);
    r.body = std::move(reply.body);
    set_all(r.headers, reply.headers);
  }
  set_all(r.headers, reply.always_headers);
  return r;
}

void add_media_routes(Router& router, std::shared_ptr<const RouterState> state,
                      const HttpLimits& limits) {
  // Both upload routes capture this one counter, so the ceiling covers folder and index uploads
  // together; seeded folders are counted apart.
  auto uploads = std::make_shared<InProgress>(limits.uploads_at_once);
  auto seeds = std::make_shared<InProgress>(limits.seeds_at_once);
  // The ticket lives in the handler's frame, so the place is held until the answer is made.
  router.add(
      HttpVerb::post, "/api/folders/seeded",
      [state, seeds](HttpRequest& r) -> Aw {
        // The lambda has to be a coroutine itself: a plain function returning the awaitable would
        // drop the ticket before the work began.
        auto ticket = InProgress::enter(seeds);
        if (!ticket) co_return busy_response();
        co_return co_await seeded_route(state, r);
      },
      UPLOAD_BODY_LIMIT);
  router.add(
      HttpVerb::post, "/api/folders/{folder_id}/media",
      [state, uploads](HttpRequest& r) -> Aw {
        auto ticket = InProgress::enter(uploads);
        if (!ticket) co_return busy_response();
        co_return co_await upload_route(state, r, false);
      },
      UPLOAD_BODY_LIMIT);
  router.add(
      HttpVerb::post, "/api/index/media",
      [state, uploads](HttpRequest& r) -> Aw {
        auto ticket = InProgress::enter(uploads);
        if (!ticket) co_return busy_response();
        co_return co_await upload_route(state, r, true);
      },
      UPLOAD_BODY_LIMIT);
  // Downloads take no ticket. The lambda only passes on the awaitable, and media_get_route takes
  // state by value, so its frame holds a reference of its own.
  router.add(HttpVerb::get, "/media/folders/{folder_id}/{kind}/{id}",
             [state](HttpRequest& r) -> Aw { return media_get_route(state, r, false); });
  router.add(HttpVerb::get, "/media/index/{kind}/{id}",
             [state](HttpRequest& r) -> Aw { return media_get_route(state, r, true); });
}

}  // namespace vardel
