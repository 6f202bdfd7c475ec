/*
 * Builds a new board from one multipart request in stages, adding the entry to the folder list
 * only after the content is in place. create_seeded_folder passes a single SeedReading back and
 * forth between the connection, where chunks are read, and the blocking pool, where they are
 * parsed, so one side at a time touches it. The paths that copy_seed_media creates travel back to
 * the handler, and clean_up undoes them when copying or seeding fails. Parallel requests meet in a
 * process-wide set of reserved ids, which a request leaves when its Reservation is destroyed.
 */
#include "media/seeded_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include <ydoc/ydoc.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "media/multipart.hpp"
#include "media/upload_bridge.hpp"
#include "office/fsx.hpp"
#include "office/office.hpp"
#include "runtime/blocking.hpp"
#include "sys/sys.hpp"

namespace vardel {
namespace fs = std::filesystem;
namespace {

// Ids of seeded case files being made right now, in this process.
class SeedReservations {
 public:
  // True only for the caller that put the id in: insert reports false for an id already present,
  // so the test and the claim are one step under the mutex.
  bool reserve(const std::string& id) {
    std::lock_guard lk(mutex_);
    return ids_.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard lk(mutex_);
    ids_.erase(id);
  }

 private:
  // Held for a single set operation at a time, never across a co_await.
  std::mutex mutex_;
  std::set<std::string> ids_;
};

// One set for the whole process, built on first use; the language runs that initialization once
// even when several threads arrive together.
SeedReservations& reservations() {
  static SeedReservations r;
  return r;
}

// Gives the id back when the owning coroutine frame goes, whichever co_return ends it. `held` is
// set only after reserve succeeded: otherwise a request refused as a duplicate would release the
// id that the first request still relies on.
struct Reservation {
  std::string id;
  bool held = false;
  ~Reservation() {
    if (held) reservations().release(id);
  }
};

// The client sees only the code; `detail` goes to the log and never into the body, so internal
// error texts stay on the host.
MediaReply api_failure(std::string_view code, int status, std::optional<std::string> detail = {}) {
  if (detail) log::error("vardel_host::http_server", "HTTP request failed: {}", *detail);
  MediaReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = api_error_body(code);
  return r;
}

// The length is tested on top of the general id rule, so an id that is valid elsewhere but has 9
// or 11 characters is refused here.
bool is_seed_id(std::string_view id) { return id.size() == SEED_ID_LENGTH && is_valid_id(id); }

IoError io_of(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

Result<std::string, std::string> string_value(const Json& v, std::string_view what) {
  if (!v.is_string()) return unexpected(fmt::format("`{}` is not a string", what));
  return v.get<std::string>();
}

// One entry of the wrong type refuses the whole list, while an empty list is accepted.
Result<std::vector<std::string>, std::string> media_value(const Json& v) {
  if (!v.is_array()) return unexpected(std::string("`media` is not a list"));
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) return unexpected(std::string("a `media` entry is not a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The parts of a seeded request as they arrive, resumable like the upload's steps: "meta" is
// kept in memory (it is small), "update" goes to a file in the office directory as it comes, so
// the request's body is never held whole. Dropped, it removes that file.
class SeedReading {
 public:
  // The fresh id in the file name keeps parallel requests from writing to one another's temporary
  // file.
  SeedReading(const fs::path& office, std::string boundary, std::uint64_t body_limit)
      : reader(std::move(boundary), body_limit),
        update_path_(office / (".seed-" + new_id() + ".update.part")) {}
  // A copy would own the same path, and the first of the two to be destroyed would unlink the file
  // under the other.
  SeedReading(const SeedReading&) = delete;
  SeedReading& operator=(const SeedReading&) = delete;
  ~SeedReading() {
    // The descriptor is closed before its name is removed, and the name is removed only if this
    // object opened the file for writing at least once.
    update_fd_.reset();
    if (update_written_) (void)sys::unlink(update_path_);
  }

  // Reads as far as the reader's bytes allow; true once the form is read (or a refusal is set).
  bool advance() {
    // All progress lives in members (in_, meta_bytes_, the open file), so after a pending result
    // the caller feeds more bytes and calls again, and the loop goes on in the same part.
    for (;;) {
      if (in_ == Part::none) {
        auto part = reader.next_part();
        if (!part && part.error().kind == MultipartError::Kind::pending) return false;
        // A reader failure while looking for the next part ends the form there.
        if (!part || !*part) return true;
        const auto& name = (*part)->name;
        // The name is optional, so a part without one matches neither case. Such a part, or one
        // with another name, leaves in_ at none and the loop asks for the part after it.
        if (name == std::optional<std::string>("meta")) {
          in_ = Part::meta;
          meta_bytes_.clear();
        } else if (name == std::optional<std::string>("update")) {
          // A later "update" replaces an earlier one.
          update_fd_.reset();
          has_update = false;
          // O_TRUNC drops the bytes of an earlier "update", and mode 0600 limits the file to its
          // owner. An open that fails ends the request with 500.
          auto fd = sys::open(update_path_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (!fd) return refuse("failed", 500, fd.error().text());
          update_written_ = true;
          update_fd_ = std::move(*fd);
          in_ = Part::update;
        }
        continue;
      }
      buf_.resize(COPY_CHUNK_BYTES);
      auto n = reader.read(buf_);
      if (!n && n.error().kind == MultipartError::Kind::pending) return false;
      // Inside a part a reader failure is a refusal, unlike one between parts: a body that breaks
      // off halfway through the update must not pass for a complete one.
      if (!n) return refuse("invalid_upload", 400);
      if (in_ == Part::meta) {
        if (*n > 0) {
          meta_bytes_.append(buf_.data(), *n);
          continue;
        }
        // A read of zero bytes marks the end of the part, so the JSON is parsed once, on the full
        // text. If "meta" comes twice, the later record replaces the earlier one.
        auto parsed = parse_seed_meta(meta_bytes_);
        if (!parsed) return refuse("invalid_upload", 400);
        meta = std::move(*parsed);
        meta_bytes_ = std::string();
      } else {
        if (*n > 0) {
          if (auto w = sys::write_all(update_fd_.get(), {buf_.data(), *n}); !w) {
            return refuse("failed", 500, w.error().text());
          }
          continue;
        }
        // Only the end of the part sets has_update; a file still being filled is not reported as
        // an update.
        update_fd_.reset();
        has_update = true;
      }
      in_ = Part::none;
    }
  }

  // The "update" part's bytes, read back once the form is complete. Blocking.
  std::optional<std::vector<std::uint8_t>> update_bytes() const {
    if (!has_update) return std::nullopt;
    auto fd = sys::open(update_path_, O_RDONLY);
    if (!fd) return std::nullopt;
    auto st = sys::fstat(fd->get());
    if (!st) return std::nullopt;
    // The size is taken once and the loop reads exactly that many bytes, since one read may return
    // fewer than asked.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st->st_size));
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::read(fd->get(), bytes.data() + at, bytes.size() - at);
      // A read interrupted by a signal is repeated; any other error, or an end before the expected
      // size, gives none, which the caller treats like a missing update.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      at += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  MultipartReader reader;
  std::vector<char> chunk;  // read since the last step
  std::optional<SeedMeta> meta;
  bool has_update = false;
  // Set when advance stopped because of an error; the caller must look at it before it uses meta.
  std::optional<MediaReply> refusal;

 private:
  enum class Part { none, meta, update };
  // Returns true so that advance can return it directly: a refusal ends the reading just as a
  // complete form does.
  bool refuse(std::string_view code, int status, std::optional<std::string> detail = {}) {
    refusal = api_failure(code, status, std::move(detail));
    return true;
  }

  Part in_ = Part::none;
  std::string meta_bytes_;
  fs::path update_path_;
  sys::Fd update_fd_;
  bool update_written_ = false;
  std::vector<char> buf_;
};

// Removes what a failed request made, and nothing else.
void clean_up(const fs::path& board_dir, bool board_existed, const fs::path& store_dir,
              bool store_existed, const std::vector<fs::path>& created) {
  std::error_code ec;
  // A board directory that this request brought into being goes as a whole, with whatever the room
  // wrote there, so the individual paths need no visit. Errors are dropped throughout, as the
  // request has already failed.
  if (!board_existed) {
    fs::remove_all(board_dir, ec);
    return;
  }
  if (!store_existed) fs::remove_all(store_dir, ec);
  // Newest first, so directories come after the files in them.
  for (auto it = created.rbegin(); it != created.rend(); ++it) fs::remove(*it, ec);
}

}  // namespace

// Accepts both shapes of the record and checks types only; whether the id is well formed and the
// media URLs can be parsed is decided later by create_seeded_folder.
Result<SeedMeta, std::string> parse_seed_meta(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return unexpected(parsed.error().message);
  SeedMeta meta;
  const Json& j = *parsed;
  if (j.is_array()) {
    // With three values `media` stays empty, with four the last one is the list; two values give
    // "an array of 2 values is not a seed record".
    if (j.size() != 3 && j.size() != 4) {
      return unexpected(fmt::format("an array of {} values is not a seed record", j.size()));
    }
    auto id = string_value(j[0], "id");
    auto name = string_value(j[1], "name");
    auto color = string_value(j[2], "color");
    if (!id) return unexpected(id.error());
    if (!name) return unexpected(name.error());
    if (!color) return unexpected(color.error());
    meta.id = *id, meta.name = *name, meta.color = *color;
    if (j.size() == 4) {
      auto media = media_value(j[3]);
      if (!media) return unexpected(media.error());
      meta.media = std::move(*media);
    }
    return meta;
  }
  if (!j.is_object()) return unexpected(std::string("the seed record is not an object"));
  // Presence is checked for all three keys before any type, so {"id":1} is reported as missing
  // `name`, not as an id that is not a string.
  for (const char* key : {"id", "name", "color"}) {
    if (!j.contains(key)) return unexpected(fmt::format("missing field `{}`", key));
  }
  auto id = string_value(j.at("id"), "id");
  auto name = string_value(j.at("name"), "name");
  auto color = string_value(j.at("color"), "color");
  if (!id) return unexpected(id.error());
  if (!name) return unexpected(name.error());
  if (!color) return unexpected(color.error());
  meta.id = *id, meta.name = *name, meta.color = *color;
  // Only an absent key counts as no media; a null is present, and media_value refuses it because
  // it is not an array.
  if (j.contains("media")) {
    auto media = media_value(j.at("media"));
    if (!media) return unexpected(media.error());
    meta.media = std::move(*media);
  }
  return meta;
}

std::optional<std::vector<std::uint8_t>> validate_seed_update(
    std::optional<std::vector<std::uint8_t>> bytes) {
  // Missing bytes and undecodable bytes give the same answer, so the caller needs one test.
  // Nothing is applied to a document here.
  if (!bytes || !ydoc::inspect_update_v1(*bytes)) return std::nullopt;
  return bytes;
}

Result<void, MediaStoreError> copy_seed_media(const fs::path& office, std::string_view new_id,
                                              const std::vector<BoardMediaRef>& refs,
                                              std::vector<fs::path>& created) {
  using K = MediaStoreError::Kind;
  for (const BoardMediaRef& ref : refs) {
    const fs::path src_dir = board_media_kind_dir(office, ref.folder_id, ref.kind);
    const fs::path dst_dir = board_media_kind_dir(office, new_id, ref.kind);
    // Looked up before any directory is made, so a reference without a stored file leaves no empty
    // directory behind.
    const auto stored = find_stored_file(src_dir, ref.id);
    if (!stored) {
      log::warn(kMediaLogTarget, "No stored file for {}/{}/{}", ref.folder_id,
                media_kind_word(ref.kind), ref.id);
      continue;
    }
    // Each directory level made here is remembered, so a clean-up can take back exactly these.
    {
      std::vector<fs::path> missing;
      // Walks upwards from the target and stops at the first level that exists, or at the office
      // directory. If a exists and the target is a/b/c, `missing` becomes c, b.
      for (fs::path p = dst_dir; !p.empty() && p != office; p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
      }
      std::error_code ec;
      fs::create_directories(dst_dir, ec);
      if (ec) return unexpected(MediaStoreError::of(K::write, io_of(ec)));
      // Inserted in reverse, so parents come before children (b, then c). clean_up walks the list
      // backwards and meets c first, when it can already be empty.
      created.insert(created.end(), missing.rbegin(), missing.rend());
    }
    for (const fs::path& file : {*stored, src_dir / rendition_file_name(ref.id)}) {
      const fs::path dest = dst_dir / file.filename();
      std::error_code ec;
      // symlink_status does not follow links, so even a dangling link counts as present. A file
      // listed twice is skipped the second time, and a file that was there before is not recorded
      // in `created`, so clean_up leaves it alone.
      if (fs::exists(fs::symlink_status(dest, ec))) continue;  // already there: not touched
      const auto size = fs::file_size(file, ec);
      if (ec) continue;  // a rendition that was never made, for one
      // A link shares the existing data and needs no space for it, which is why the room test
      // comes only after linking has failed, for instance across file systems.
      fs::create_hard_link(file, dest, ec);
      if (!ec) {
        created.push_back(dest);
        continue;
      }
      if (!has_room_for(office, size)) return unexpected(MediaStoreError::of(K::disk_full));
      fs::copy_file(file, dest, fs::copy_options::none, ec);
      // A partly written copy is not in `created` yet, so it has to be removed here or clean_up
      // would miss it.
      if (ec) {
        std::error_code ignored;
        fs::remove(dest, ignored);
        return unexpected(MediaStoreError::of(K::write, io_of(ec)));
      }
      created.push_back(dest);
    }
  }
  return {};
}

boost::asio::awaitable<Result<void, std::string>> apply_seed_update(
    std::shared_ptr<SyncServerState> sync, std::string id, std::vector<std::uint8_t> update) {
  std::shared_ptr<const OfficeBinding> binding;
  {
    // The binding is copied out as a shared pointer, so the read guard is gone before the slow
    // work starts while the binding stays alive.
    auto guard = co_await sync->binding.read();
    if (!*guard) co_return unexpected(std::string("WebSocket server not started"));
    binding = **guard;
  }
  auto room = co_await open_room(RoomKind::board(id), sync->rooms, binding->office_dir,
                                 sync->degraded, /*join=*/false);
  if (!room) co_return unexpected(room.error());
  std::shared_ptr<RoomStore> store;
  SharedAwareness awareness;
  {
    // Only the handles are taken under the room's lock; integrating the update then holds the
    // document's lock but not the room's.
    auto guard = co_await (*room)->lock();
    store = guard->store;
    awareness = guard->awareness;
  }
  {
    // Decoding and integrating a large update is long work: it runs on the pool, which owns the
    // document's write lock and the update until it is done.
    auto doc = co_await awareness->write();
    auto apply = [doc = std::move(doc), update = std::move(update)]() mutable
        -> Result<void, std::string> {
      auto tx = doc->doc.transact();
      auto applied = tx.apply_update_v1(update);
      // The document holds the content now; the wire form goes before the commit's observers
      // encode the change again.
      std::vector<std::uint8_t>().swap(update);
      if (!applied) return unexpected(applied.error().message);
      tx.commit();
      return {};
    };
    auto applied = co_await runtime::spawn_blocking(std::move(apply));
    // Two layers of failure: the first test is for the pool task itself, the second for the result
    // that the decoder returned.
    if (!applied) co_return unexpected(applied.error().text());
    if (!*applied) co_return unexpected(applied->error());
  }
  // A failed snapshot counts as a failed seeding, so the caller cleans up and does not list a
  // board whose content was not written.
  if (auto persisted = co_await persist_room(store, awareness); !persisted) {
    co_return unexpected(persisted.error());
  }
  // The table's release delay is the minute after which an unjoined room leaves memory.
  co_await schedule_room_release(sync->rooms->timings.release_delay, sync->rooms, *room);
  co_return Result<void, std::string>{};
}

boost::asio::awaitable<MediaReply> create_seeded_folder(fs::path office,
                                                        std::shared_ptr<FolderStore> folders,
                                                        std::shared_ptr<SyncServerState> sync,
                                                        std::optional<std::string> content_type,
                                                        AsyncReadSome read_some,
                                                        std::uint64_t body_limit) {
  // Without a boundary the parts cannot be told apart, so the request is answered before a byte of
  // the body is read.
  const auto boundary = content_type ? multipart_boundary(*content_type) : std::nullopt;
  if (!boundary) {
    MediaReply r;
    r.status = 400;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Invalid `boundary` for `multipart/form-data` request";
    co_return r;
  }

  // The body is read here a chunk at a time; the parts are taken apart on the pool.
  auto parts = std::make_unique<SeedReading>(office, *boundary, body_limit);
  for (;;) {
    // The job owns the reading while it runs and hands it back with the flag. The first round
    // feeds an empty chunk, as nothing has been read yet.
    auto job = [p = std::move(parts)]() mutable {
      p->reader.feed(p->chunk);
      const bool done = p->advance();
      return std::make_pair(std::move(p), done);
    };
    auto back = co_await runtime::spawn_blocking(std::move(job));
    if (!back) co_return api_failure("failed", 500, "background task failed");
    parts = std::move(back->first);
    if (back->second) break;
    // Runs only when no job holds `parts`, so the reader can be touched here without a lock. The
    // bytes land in parts->chunk, and the next job feeds them.
    co_await feed_next_chunk(parts->reader, read_some, parts->chunk);
  }
  // The refusal comes first: a form that stopped on an error may still hold a meta parsed before
  // it.
  if (parts->refusal) co_return std::move(*parts->refusal);
  if (!parts->meta) co_return api_failure("invalid_upload", 400);
  // Copied, because `parts` is moved into a later job while the meta is needed to the end.
  const SeedMeta meta = *parts->meta;
  if (!is_seed_id(meta.id)) co_return api_failure("invalid_folder_id", 400);

  // The id must be free in the list and not being seeded by another request right now; both are
  // decided under the list's lock, so no other change of the list slips in between.
  Reservation reservation{meta.id};
  {
    auto guard = co_await folders->lock();
    // load_folders takes no lock itself; list_folders would ask for the one already held here.
    auto list = co_await load_folders(*folders);
    if (!list) co_return api_failure("failed", 500, list.error().text());
    const bool listed =
        std::any_of(list->begin(), list->end(), [&](const Folder& f) { return f.id == meta.id; });
    // The list is tested first, so a listed id is never reserved. The reservation then covers the
    // time after the guard is gone, when the id is in use but not yet listed.
    if (listed || !reservations().reserve(meta.id)) co_return api_failure("id_taken", 409);
    reservation.held = true;
  }

  std::vector<BoardMediaRef> refs;
  // All URLs are parsed before anything is created, so one bad URL refuses the request with
  // nothing to undo.
  for (const std::string& url : meta.media) {
    auto ref = parse_board_media_url(url);
    if (!ref) co_return api_failure("invalid_id", 400);
    refs.push_back(std::move(*ref));
  }
  // The job takes over the reading, and the temporary file is removed when the job drops it. The
  // copies and the room work then need only the decoded bytes in memory.
  auto check_job = [p = std::move(parts)] { return validate_seed_update(p->update_bytes()); };
  auto checked = co_await runtime::spawn_blocking(std::move(check_job));
  if (!checked) co_return api_failure("failed", 500, "background task failed");
  auto update = std::move(*checked);
  if (!update) co_return api_failure("invalid_update", 400);

  const fs::path board = board_dir(office, meta.id);
  std::error_code ec;
  // Both answers have to be taken before the copy and the room work, which may create these
  // directories; asked later, they would no longer tell clean_up what was there before.
  const bool board_existed = fs::exists(board, ec);
  const fs::path store_dir = board_store_dir(office, meta.id);
  const bool store_existed = fs::exists(store_dir, ec);
  std::vector<fs::path> created;

  // The blocking task owns copies of what it uses: a cancelled wait does not stop it, and it
  // must not outlive this frame's locals.
  struct Copied {
    Result<void, MediaStoreError> result;
    std::vector<fs::path> created;
  };
  // Jobs are named locals: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto copy_job = [office, id = meta.id, refs] {
    Copied c{{}, {}};
    c.result = copy_seed_media(office, id, refs, c.created);
    return c;
  };
  auto copied = co_await runtime::spawn_blocking(std::move(copy_job));
  std::optional<MediaReply> failure;
  if (!copied) {
    failure = api_failure("failed", 500, "background task failed");
  } else {
    // Taken over even when the copy failed, since the files linked before the error have to be
    // removed too.
    created = std::move(copied->created);
    if (!copied->result) {
      if (copied->result.error().kind == MediaStoreError::Kind::disk_full) {
        failure = api_failure("insufficient_storage", 507);
      } else {
        failure = api_failure("failed", 500, copied->result.error().io.text());
      }
    }
  }
  if (!failure) {
    auto seeded = co_await apply_seed_update(sync, meta.id, std::move(*update));
    if (!seeded) failure = api_failure("failed", 500, seeded.error());
  }
  if (failure) {
    // The room is discarded before its files are removed, and the reply waits for both steps; the
    // id stays reserved meanwhile, so a retry cannot start in a half-removed directory.
    co_await discard_room(sync->rooms, meta.id);
    auto clean_job = [board, board_existed, store_dir, store_existed, created] {
      clean_up(board, board_existed, store_dir, store_existed, created);
    };
    co_await runtime::spawn_blocking(std::move(clean_job));
    co_return std::move(*failure);
  }

  Folder folder{meta.id, meta.name, meta.color, now_ms(), false, false};
  bool taken = false;
  // The id is looked for again because the list was unlocked during the copy and the seeding, and
  // a reservation holds back only other seeded requests. update_folders calls this on the
  // coroutine's side, not on the pool, so capturing locals by reference works.
  std::function<FolderChange(std::vector<Folder>&)> add = [&](std::vector<Folder>& list) {
    if (std::any_of(list.begin(), list.end(), [&](const Folder& f) { return f.id == folder.id; })) {
      taken = true;
      return FolderChange::keep;
    }
    list.push_back(folder);
    if (list.size() >= 2) {
      // Keeps the list in order of creation even if the clock went back: a folder stamped 200
      // added to 100, 300 ends up between them.
      std::stable_sort(list.begin(), list.end(), [](const Folder& a, const Folder& b) {
        return a.created_at < b.created_at;
      });
    }
    return FolderChange::save;
  };
  auto changed = co_await update_folders(*folders, std::move(add));
  if (!changed) co_return api_failure("failed", 500, changed.error().text());
  if (taken) co_return api_failure("id_taken", 409);
  auto json = render_folder_compact(folder);
  if (!json) co_return api_failure("failed", 500, json.error().text());
  MediaReply r;
  r.status = 200;
  r.content_type = "application/json";
  r.body = std::move(*json);
  co_return r;
}

}  // namespace vardel
