/*
 * Answers the host's JSON requests: the router binds paths to handlers that work on one shared,
 * constant RouterState. Changes to the case-file list run as callbacks inside update_folders that
 * return save or keep; captured locals carry the outcome back, and for patch and delete they
 * decide between 200 and 404. Deletion saves the shortened list first, then discards the board's
 * room, then removes its directory, at once or through DeferredRemovals while the room is still
 * open. Statistics take a snapshot of a board's document through the sync server, count it on the
 * blocking pool, and leave out a board that fails.
 */
#include "http/api.hpp"

#include "backup/export.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "http/json_body.hpp"
#include "http/media_routes.hpp"
#include "http/session.hpp"
#include "office/fsx.hpp"
#include "office/office.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "ydoc/ydoc.hpp"

namespace vardel {
namespace {

// The order of the fields is a contract: read_json_record gives the values by position, so here
// [0] is the name and [1] the color. Reordering a spec means changing the indices in its handler
// too.
const JsonRecordSpec kCreateFolder{
    "CreateFolderRequest",
    {{"name", JsonFieldType::string, true}, {"color", JsonFieldType::string, true}}};
// Only `id` is required. An absent optional field arrives as an empty slot, which patch_folder
// takes as "leave this value alone".
const JsonRecordSpec kPatchFolder{"PatchFolderRequest",
                                  {{"id", JsonFieldType::string, true},
                                   {"name", JsonFieldType::string, false},
                                   {"color", JsonFieldType::string, false},
                                   {"archived", JsonFieldType::boolean, false},
                                   {"isTemplate", JsonFieldType::boolean, false}}};
const JsonRecordSpec kDeleteFolder{"DeleteFolderRequest", {{"id", JsonFieldType::string, true}}};

// Oldest first. The sort is stable, so folders created in the same millisecond keep their order in
// the list from one save to the next.
void sort_folders(std::vector<Folder>& list) {
  if (list.size() < 2) return;
  std::stable_sort(list.begin(), list.end(),
                   [](const Folder& a, const Folder& b) { return a.created_at < b.created_at; });
}

// A failed list update becomes `failed`: the client sees a plain 500, and the I/O error inside
// goes to the log.
ApiError update_failure(const FolderUpdateError& e) { return ApiError::failed(e.error.error); }

bool is_local_loopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_v6() && a.to_v6().is_loopback();
}

// Best effort: the error_code overload keeps a file-system failure from throwing, and the error is
// dropped. A directory that is already gone counts as removed.
void remove_tree(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A whole number of milliseconds from a record's `updatedAt`.
std::uint64_t read_updated_at(const ydoc::Any& record) {
  const ydoc::Any* v = record.get("updatedAt");
  if (!v) return 0;
  if (const double* d = v->as_number()) {
    if (!(*d > 0)) return 0;  // negative, zero and NaN
    // The literal rounds to 2^64 as a double, the first value that no longer fits. Converting such
    // a double to uint64 is undefined, so it is capped before the cast. Below that the fraction is
    // cut: 1500.9 gives 1500.
    if (*d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(*d));
  }
  if (const ydoc::BigInt* b = v->as_bigint()) {
    return b->value < 0 ? 0 : static_cast<std::uint64_t>(b->value);
  }
  // A value of another type counts as 0, like a missing one, so it can't raise the maximum the
  // callers build.
  return 0;
}

// Checks the shape dddd-dd-dd, not the calendar: "2024-99-99" passes, while "2024-1-05" fails on
// its length of 9.
bool is_stats_date(const std::string& d) {
  if (d.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? d[i] != '-' : !(d[i] >= '0' && d[i] <= '9')) return false;
  }
  return true;
}

}  // namespace

// ---- deferred removals ----

void DeferredRemovals::add(std::weak_ptr<void> room, std::filesystem::path dir) {
  bool start = false;
  {
    std::lock_guard lk(mutex_);
    entries_.push_back(Entry{std::move(room), std::move(dir)});
    // Sets both flags in one step under the lock, so just the call that finds no watcher starts
    // one. Later calls add their entry and leave it to the running watcher.
    if (!watching_) watching_ = start = true;
  }
  if (!start) return;
  // The lambda captures nothing and takes `self` as a parameter: a coroutine copies its parameters
  // into its frame, whereas captures would die with the closure when add() returns. That copy also
  // keeps the object alive while the watcher runs.
  auto watch = [](std::shared_ptr<DeferredRemovals> self) -> boost::asio::awaitable<void> {
    for (;;) {
      co_await runtime::sleep_for(self->period);
      auto job = [self] { return self->sweep(); };
      auto left = co_await runtime::spawn_blocking(std::move(job));
      std::lock_guard lk(self->mutex_);
      // Entries are checked again because add() may have run between the sweep and this lock.
      // Clearing `watching_` under the same lock leaves no gap: a new entry is either seen here or
      // finds the flag false and starts a new watcher. A failed sweep job also keeps the loop
      // going.
      if (left && *left == 0 && self->entries_.empty()) {
        self->watching_ = false;
        co_return;
      }
    }
  };
  runtime::spawn(executor_, watch(shared_from_this()));
}

std::size_t DeferredRemovals::sweep() {
  std::vector<std::filesystem::path> ready;
  std::size_t left;
  {
    std::lock_guard lk(mutex_);
    // Moves entries with a live room to the front and the expired ones to the tail. With A live, B
    // gone and C live the list becomes A, C, B; B's directory goes to `ready`, and 2 are left.
    auto gone = std::stable_partition(entries_.begin(), entries_.end(),
                                      [](const Entry& e) { return !e.room.expired(); });
    for (auto it = gone; it != entries_.end(); ++it) ready.push_back(it->dir);
    entries_.erase(gone, entries_.end());
    left = entries_.size();
  }
  // Runs after the mutex is released, so a slow removal of a large tree doesn't block add() or
  // waiting().
  for (const auto& dir : ready) remove_tree(dir);
  return left;
}

std::size_t DeferredRemovals::waiting() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

// ---- session and health ----

boost::asio::awaitable<HttpResponse> get_session(const RouterState& state, HttpRequest& request) {
  std::vector<std::string> ips;
  // A loopback address means nothing to another device, so a request that came in that way gets
  // the machine's IPv4 addresses instead. Otherwise the address that was reached is the one
  // reported.
  if (is_local_loopback(request.reached.address)) {
    ips = local_ipv4_addresses();
  } else {
    ips.push_back(request.reached.address.to_string());
  }
  std::string host = session_host_name(request.header(HttpField::host));
  bool degraded = state.sync->degraded->load();
  HostSession s =
      co_await build_host_session(state.facts, std::move(host), std::move(ips), degraded);
  co_return json_response(HttpStatus::ok, session_json(s));
}

HttpResponse get_health(const RouterState& state) {
  return json_response(HttpStatus::ok,
                       fmt::format(R"({{"ok":true,"httpPort":{},"wsPort":{},"nowMillis":{}}})",
                                   state.facts.http_port, state.facts.ws_port, now_ms()));
}

// ---- case files ----

HttpResponse folder_reply(const Result<Folder, ApiError>& result) {
  if (!result) return api_error_response(result.error());
  auto body = render_folder_compact(*result);
  if (!body) return api_error_response(ApiError::failed(body.error()));
  return json_response(HttpStatus::ok, std::move(*body));
}

boost::asio::awaitable<HttpResponse> get_folders(const RouterState& state) {
  auto list = co_await list_folders(*state.folders);
  if (!list) {
    log::error(HTTP_LOG_TARGET, "Cannot read folders.json: {}", list.error().text());
    // The body is still an empty array on failure, so the status alone tells a failed read from an
    // office without folders.
    co_return json_response(HttpStatus::internal_server_error, "[]");
  }
  Json arr = Json::array();
  for (const auto& f : *list) arr.push_back(folder_to_json(f));
  auto body = write_json(arr, JsonLayout::compact);
  if (!body) {
    log::error(HTTP_LOG_TARGET, "Cannot read folders.json: {}", body.error().text());
    co_return json_response(HttpStatus::internal_server_error, "[]");
  }
  co_return json_response(HttpStatus::ok, std::move(*body));
}

boost::asio::awaitable<HttpResponse> post_folder(const RouterState& state, HttpRequest& request) {
  auto rec = co_await read_json_record(request, kCreateFolder);
  // On failure the error is already a finished HttpResponse and is passed on as it is.
  if (!rec) co_return std::move(rec.error());
  Folder created{
      new_id(), (*rec)[0]->get<std::string>(), (*rec)[1]->get<std::string>(), now_ms(), false,
      false};
  // Captures `created` by reference. That holds because the folder lives in this coroutine's
  // frame, which waits for update_folders to finish.
  auto change = [&created](std::vector<Folder>& list) {
    list.push_back(created);
    sort_folders(list);
    return FolderChange::save;
  };
  auto updated = co_await update_folders(*state.folders, change);
  if (!updated) co_return folder_reply(tl::unexpected(update_failure(updated.error())));
  co_return folder_reply(created);
}

boost::asio::awaitable<HttpResponse> patch_folder(const RouterState& state, HttpRequest& request) {
  auto rec = co_await read_json_record(request, kPatchFolder);
  if (!rec) co_return std::move(rec.error());
  const auto& v = *rec;
  const std::string id = v[0]->get<std::string>();
  std::optional<Folder> changed;
  auto change = [&](std::vector<Folder>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Folder& f) { return f.id == id; });
    // `keep` leaves the list unsaved, and `changed` stays empty, which becomes the 404 below.
    if (it == list.end()) return FolderChange::keep;
    if (v[1]) it->name = v[1]->get<std::string>();
    if (v[2]) it->color = v[2]->get<std::string>();
    if (v[3]) it->archived = v[3]->get<bool>();
    if (v[4]) it->is_template = v[4]->get<bool>();
    // Copied before the sort: sorting moves elements, and afterwards `it` could point at a
    // different folder.
    changed = *it;
    sort_folders(list);
    return FolderChange::save;
  };
  auto updated = co_await update_folders(*state.folders, change);
  if (!updated) co_return folder_reply(tl::unexpected(update_failure(updated.error())));
  if (!changed) co_return folder_reply(tl::unexpected(ApiError::of(ApiErrorCode::not_found)));
  co_return folder_reply(*changed);
}

boost::asio::awaitable<HttpResponse> delete_folder(const RouterState& state, HttpRequest& request) {
  auto rec = co_await read_json_record(request, kDeleteFolder);
  if (!rec) co_return std::move(rec.error());
  const std::string id = (*rec)[0]->get<std::string>();
  // Checked before anything else because the id later names the directory to be removed; an id
  // with separators or dots must not get that far.
  if (!is_valid_id(id)) co_return api_error_response(ApiError::of(ApiErrorCode::invalid_id));
  bool removed = false;
  auto change = [&](std::vector<Folder>& list) {
    auto before = list.size();
    // Removes every entry with this id, should the list hold duplicates. The size comparison then
    // tells whether there was one.
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Folder& f) { return f.id == id; }),
        list.end());
    removed = list.size() != before;
    if (!removed) return FolderChange::keep;
    sort_folders(list);
    return FolderChange::save;
  };
  auto updated = co_await update_folders(*state.folders, change);
  if (!updated) co_return api_error_response(update_failure(updated.error()));
  if (!removed) co_return api_error_response(ApiError::of(ApiErrorCode::not_found));

  // Reached only once the shortened list is saved. If the save fails, the room and its files are
  // still untouched.
  co_await discard_room(state.sync->rooms, id);
  // A room that kept its peers is still open on this directory: its removal waits until the
  // room has left memory (after its last write), so the open database is never pulled away and
  // no late write brings the directory back.
  std::optional<Room> still_open;
  {
    // The read guard on the room map lives in this block alone, so the map isn't held during the
    // directory work below.
    auto map = co_await state.sync->rooms->map.read();
    if (auto it = map->find(RoomKind::board(id)); it != map->end()) still_open = it->second;
  }
  std::filesystem::path dir = board_dir(state.facts.office_dir, id);
  if (still_open && state.removals) {
    // A weak handle, so waiting doesn't itself keep the room alive. The strong one in `still_open`
    // goes away when this handler ends.
    state.removals->add(std::weak_ptr<void>(*still_open), std::move(dir));
  } else {
    // The answer doesn't depend on this job: the folder has already left the saved list, so files
    // that can't be removed don't turn the deletion into an error.
    auto job = [dir] { remove_tree(dir); };
    co_await runtime::spawn_blocking(std::move(job));
  }
  co_return json_response(HttpStatus::ok, R"({"ok":true})");
}

// ---- statistics ----

Json folder_stats_json(const FolderStats& s) {
  Json j = Json::object();
  j["objectCount"] = s.object_count;
  j["noteCount"] = s.note_count;
  j["mediaCount"] = s.media_count;
  j["pinMapCount"] = s.pin_map_count;
  j["pollCount"] = s.poll_count;
  j["todoCount"] = s.todo_count;
  j["linkCount"] = s.link_count;
  j["eventCount"] = s.event_count;
  j["contactCount"] = s.contact_count;
  j["signupCount"] = s.signup_count;
  j["documentCount"] = s.document_count;
  j["connectionCount"] = s.connection_count;
  j["lastUpdatedAt"] = s.last_updated_at;
  // May be shorter than `eventCount`: an event without a well-formed date is counted but not
  // listed.
  Json events = Json::array();
  for (const auto& e : s.events) {
    Json ev = Json::object();
    ev["date"] = e.date;
    ev["repeat"] = e.repeat;
    ev["eventType"] = e.event_type;
    events.push_back(std::move(ev));
  }
  j["events"] = std::move(events);
  return j;
}

// Works on a private Doc built from the bytes and touches no shared state, so it can run on a pool
// thread. A board with a text, a poll, a folder and an untyped record gives object_count 3,
// note_count 1 and poll_count 1.
FolderStats count_board_records(const std::vector<std::uint8_t>& update) {
  FolderStats s;
  ydoc::Doc doc;
  if (!update.empty()) {
    auto applied = doc.apply_update_v1(update);
    if (!applied) return FolderStats{};
  }
  if (auto objects = doc.get_map("objects")) {
    for (const auto& [key, value] : objects->entries()) {
      ydoc::Any record = value.to_any();
      if (!record.as_map()) continue;
      const ydoc::Any* t = record.get("type");
      std::string type = t && t->as_string() ? *t->as_string() : std::string();
      // Skipped before the total and the timestamp, so a folder record affects neither. An unknown
      // or missing type does count as an object, just in no narrower group.
      if (type == "folder") continue;
      ++s.object_count;
      if (type == "text" || type == "label") {
        ++s.note_count;
      } else if (type == "image" || type == "video") {
        ++s.media_count;
      } else if (type == "pinMap") {
        ++s.pin_map_count;
      } else if (type == "poll") {
        ++s.poll_count;
      } else if (type == "todo") {
        ++s.todo_count;
      } else if (type == "folderLink") {
        ++s.link_count;
      } else if (type == "event") {
        ++s.event_count;
        const ydoc::Any* date = record.get("date");
        if (date && date->as_string() && is_stats_date(*date->as_string())) {
          const ydoc::Any* repeat = record.get("repeat");
          const ydoc::Any* etype = record.get("eventType");
          const std::string* etext = etype ? etype->as_string() : nullptr;
          s.events.push_back(
              StatsEvent{*date->as_string(),
                         repeat && repeat->as_string() ? *repeat->as_string() : std::string("none"),
                         std::string(normalize_event_type(etext))});
        }
      } else if (type == "contactCard") {
        ++s.contact_count;
      } else if (type == "signup") {
        ++s.signup_count;
      } else if (type == "document") {
        ++s.document_count;
      }
      s.last_updated_at = std::max(s.last_updated_at, read_updated_at(record));
    }
  }
  if (auto connections = doc.get_map("connections")) {
    for (const auto& [key, value] : connections->entries()) {
      // Counted before the type check, unlike objects: a connection that isn't a map still counts
      // but gives no timestamp.
      ++s.connection_count;
      ydoc::Any c = value.to_any();
      if (c.as_map()) s.last_updated_at = std::max(s.last_updated_at, read_updated_at(c));
    }
  }
  return s;
}

boost::asio::awaitable<Result<RoomSnapshot, std::string>> snapshot_room_state(
    std::shared_ptr<SyncServerState> sync, RoomKind kind) {
  std::shared_ptr<const OfficeBinding> binding;
  {
    auto guard = co_await sync->binding.read();
    if (!*guard) co_return tl::unexpected(std::string("WebSocket server not started"));
    // Copies the shared pointer so that the read guard is released before the room is opened,
    // which may take long; the binding stays valid even if the server's own is replaced meanwhile.
    binding = **guard;
  }
  auto room = co_await open_room(kind, sync->rooms, binding->office_dir, sync->degraded,
                                 /*join=*/false);
  if (!room) co_return tl::unexpected(room.error());
  std::shared_ptr<RoomStore> store;
  {
    // The room's lock is held just long enough to copy the store pointer, and is free again before
    // the document is encoded.
    auto guard = co_await (*room)->lock();
    store = guard->store;
  }
  // Each co_await stands alone in its statement: g++ 12 mishandles temporaries and locals around
  // co_await inside initialisers and co_return expressions.
  std::vector<std::uint8_t> update = co_await encode_room_document(*room);
  // Nobody joined the room here, so no departing peer can be counted on to release it; this call
  // has to arrange that itself.
  co_await schedule_room_release(RELEASE_DELAY, sync->rooms, *room);
  co_return RoomSnapshot{std::move(update), !store->did_not_load_whole};
}

boost::asio::awaitable<Result<RoomSnapshot, std::string>> snapshot_folder_board(
    std::string folder_id, std::shared_ptr<SyncServerState> sync) {
  if (!is_valid_id(folder_id)) co_return tl::unexpected(std::string("not a folder id"));
  RoomKind kind = RoomKind::board(std::move(folder_id));
  auto snap = co_await snapshot_room_state(std::move(sync), kind);
  co_return snap;
}

boost::asio::awaitable<HttpResponse> get_folder_stats(const RouterState& state) {
  auto list = co_await list_folders(*state.folders);
  if (!list) {
    log::error(HTTP_LOG_TARGET, "Cannot read folders.json: {}", list.error().text());
    co_return json_response(HttpStatus::internal_server_error, "{}");
  }
  Json out = Json::object();
  for (const auto& f : *list) {
    // Archived folders have no key in the answer, and their boards are not opened.
    if (f.archived) continue;
    auto snap = co_await snapshot_folder_board(f.id, state.sync);
    // One bad board doesn't spoil the rest: its key is missing and the answer is still 200. If the
    // sync server isn't running, each board fails this way and the result is an empty object.
    if (!snap) {
      log::warn(HTTP_LOG_TARGET, "Failed to snapshot board {} for stats: {}", f.id, snap.error());
      continue;
    }
    // Decoding a whole board is CPU work that grows with the board: it runs on the pool, so
    // that the HTTP thread keeps answering meanwhile.
    auto count = [update = std::move(snap->update)] { return count_board_records(update); };
    auto counted = co_await runtime::spawn_blocking(std::move(count));
    if (!counted) {
      log::warn(HTTP_LOG_TARGET, "Failed to snapshot board {} for stats: {}", f.id, counted.error().text());
      continue;
    }
    // A later entry with the same id replaces the earlier one in place.
    out[f.id] = folder_stats_json(*counted);
  }
  auto body = write_json(out, JsonLayout::compact);
  if (!body) co_return json_response(HttpStatus::internal_server_error, "{}");
  co_return json_response(HttpStatus::ok, std::move(*body));
}

// ---- router ----

std::shared_ptr<Router> build_router(const HostFacts& facts, std::shared_ptr<SyncServerState> sync,
                                     std::shared_ptr<DeferredRemovals> removals,
                                     const HttpLimits& limits) {
  // One state for all the routes, so the folder handlers share a single FolderStore. Each route's
  // closure holds a reference to it, which keeps the `*state` given to a handler valid for as long
  // as the router keeps the route.
  auto state = std::make_shared<const RouterState>(RouterState{
      facts, FolderStore::for_office(facts.office_dir), std::move(sync), std::move(removals)});
  auto router = std::make_shared<Router>(WebRoot(facts.web_root));
  using Aw = boost::asio::awaitable<HttpResponse>;
  router->add(HttpVerb::get, "/api/session",
              [state](HttpRequest& r) -> Aw { co_return co_await get_session(*state, r); });
  router->add(HttpVerb::get, "/api/health",
              [state](HttpRequest&) -> Aw { co_return get_health(*state); });
  router->add(HttpVerb::get, "/api/folders",
              [state](HttpRequest&) -> Aw { co_return co_await get_folders(*state); });
  router->add(HttpVerb::post, "/api/folders",
              [state](HttpRequest& r) -> Aw { co_return co_await post_folder(*state, r); });
  router->add(HttpVerb::patch, "/api/folders",
              [state](HttpRequest& r) -> Aw { co_return co_await patch_folder(*state, r); });
  router->add(HttpVerb::delete_, "/api/folders",
              [state](HttpRequest& r) -> Aw { co_return co_await delete_folder(*state, r); });
  router->add(HttpVerb::get, "/api/folders/stats",
              [state](HttpRequest&) -> Aw { co_return co_await get_folder_stats(*state); });
  add_media_routes(*router, state, limits);
  return router;
}

}  // namespace vardel
