#include "media/seeded_folder.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include <ydoc/ydoc.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "media/multipart.hpp"
#include "office/fsx.hpp"
#include "office/office.hpp"
#include "runtime/blocking.hpp"

namespace vardel {
namespace fs = std::filesystem;
namespace {

// Ids of seeded case files being made right now, in this process.
class SeedReservations {
 public:
  bool reserve(const std::string& id) {
    std::lock_guard lk(mutex_);
    return ids_.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard lk(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

SeedReservations& reservations() {
  static SeedReservations r;
  return r;
}

struct Reservation {
  std::string id;
  bool held = false;
  ~Reservation() {
    if (held) reservations().release(id);
  }
};

MediaReply api_failure(std::string_view code, int status, std::optional<std::string> detail = {}) {
  if (detail) log::error("vardel_host::http_server", "HTTP request failed: {}", *detail);
  MediaReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = "{\"error\":\"" + std::string(code) + "\"}";
  return r;
}

bool is_seed_id(std::string_view id) { return id.size() == SEED_ID_LENGTH && is_valid_id(id); }

IoError io_of(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

Result<std::string, std::string> string_value(const Json& v, std::string_view what) {
  if (!v.is_string()) return unexpected(fmt::format("`{}` is not a string", what));
  return v.get<std::string>();
}

Result<std::vector<std::string>, std::string> media_value(const Json& v) {
  if (!v.is_array()) return unexpected(std::string("`media` is not a list"));
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) return unexpected(std::string("a `media` entry is not a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

struct SeedParts {
  std::optional<SeedMeta> meta;
  std::optional<std::string> update;
};

// A reader failure while looking for the next part ends the form as if it had ended there.
Result<SeedParts, std::string_view> read_seed_parts(MultipartReader& reader) {
  SeedParts parts;
  for (;;) {
    auto part = reader.next_part();
    if (!part || !*part) return parts;
    const auto& name = (*part)->name;
    if (name == std::optional<std::string>("meta")) {
      auto bytes = reader.read_part(SIZE_MAX);
      if (!bytes) return unexpected(std::string_view("invalid_upload"));
      auto meta = parse_seed_meta(*bytes);
      if (!meta) return unexpected(std::string_view("invalid_upload"));
      parts.meta = std::move(*meta);
    } else if (name == std::optional<std::string>("update")) {
      auto bytes = reader.read_part(SIZE_MAX);
      if (!bytes) return unexpected(std::string_view("invalid_upload"));
      parts.update = std::move(*bytes);
    }
  }
}

// Removes what a failed request made, and nothing else.
void clean_up(const fs::path& board_dir, bool board_existed, const fs::path& store_dir,
              bool store_existed, const std::vector<fs::path>& created) {
  std::error_code ec;
  if (!board_existed) {
    fs::remove_all(board_dir, ec);
    return;
  }
  if (!store_existed) fs::remove_all(store_dir, ec);
  // Newest first, so directories come after the files in them.
  for (auto it = created.rbegin(); it != created.rend(); ++it) fs::remove(*it, ec);
}

}  // namespace

Result<SeedMeta, std::string> parse_seed_meta(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return unexpected(parsed.error().message);
  SeedMeta meta;
  const Json& j = *parsed;
  if (j.is_array()) {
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
  if (j.contains("media")) {
    auto media = media_value(j.at("media"));
    if (!media) return unexpected(media.error());
    meta.media = std::move(*media);
  }
  return meta;
}

std::optional<std::vector<std::uint8_t>> validate_seed_update(
    const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  std::vector<std::uint8_t> update(bytes->begin(), bytes->end());
  if (!ydoc::inspect_update_v1(update)) return std::nullopt;
  return update;
}

Result<void, MediaStoreError> copy_seed_media(const fs::path& office, std::string_view new_id,
                                              const std::vector<BoardMediaRef>& refs,
                                              std::vector<fs::path>& created) {
  using K = MediaStoreError::Kind;
  for (const BoardMediaRef& ref : refs) {
    const fs::path src_dir = board_media_kind_dir(office, ref.folder_id, ref.kind);
    const fs::path dst_dir = board_media_kind_dir(office, new_id, ref.kind);
    const auto stored = find_stored_file(src_dir, ref.id);
    if (!stored) {
      log::warn(kMediaLogTarget, "No stored file for {}/{}/{}", ref.folder_id,
                media_kind_word(ref.kind), ref.id);
      continue;
    }
    // Each directory level made here is remembered, so a clean-up can take back exactly these.
    {
      std::vector<fs::path> missing;
      for (fs::path p = dst_dir; !p.empty() && p != office; p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
      }
      std::error_code ec;
      fs::create_directories(dst_dir, ec);
      if (ec) return unexpected(MediaStoreError::of(K::write, io_of(ec)));
      created.insert(created.end(), missing.rbegin(), missing.rend());
    }
    for (const fs::path& file : {*stored, src_dir / rendition_file_name(ref.id)}) {
      const fs::path dest = dst_dir / file.filename();
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dest, ec))) continue;  // already there: not touched
      const auto size = fs::file_size(file, ec);
      if (ec) continue;  // a rendition that was never made, for one
      fs::create_hard_link(file, dest, ec);
      if (!ec) {
        created.push_back(dest);
        continue;
      }
      if (!has_room_for(office, size)) return unexpected(MediaStoreError::of(K::disk_full));
      fs::copy_file(file, dest, fs::copy_options::none, ec);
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
    auto guard = co_await (*room)->lock();
    store = guard->store;
    awareness = guard->awareness;
  }
  {
    auto doc = co_await awareness->write();
    auto tx = doc->doc.transact();
    if (auto applied = tx.apply_update_v1(update); !applied) {
      co_return unexpected(applied.error().message);
    }
    tx.commit();
  }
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
                                                        std::optional<std::string> body) {
  const auto boundary = content_type ? multipart_boundary(*content_type) : std::nullopt;
  if (!boundary) {
    MediaReply r;
    r.status = 400;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Invalid `boundary` for `multipart/form-data` request";
    co_return r;
  }

  SeedParts parts;
  {
    MemorySource source(body.value_or(std::string()));
    MultipartReader reader(source, *boundary);
    auto read = read_seed_parts(reader);
    if (!read) co_return api_failure(read.error(), 400);
    parts = std::move(*read);
  }
  if (!parts.meta) co_return api_failure("invalid_upload", 400);
  const SeedMeta& meta = *parts.meta;
  if (!is_seed_id(meta.id)) co_return api_failure("invalid_folder_id", 400);

  // The id must be free in the list and not being seeded by another request right now; both are
  // decided under the list's lock, so no other change of the list slips in between.
  Reservation reservation{meta.id};
  {
    auto guard = co_await folders->lock();
    auto list = co_await load_folders(*folders);
    if (!list) co_return api_failure("failed", 500, list.error().text());
    const bool listed =
        std::any_of(list->begin(), list->end(), [&](const Folder& f) { return f.id == meta.id; });
    if (listed || !reservations().reserve(meta.id)) co_return api_failure("id_taken", 409);
    reservation.held = true;
  }

  std::vector<BoardMediaRef> refs;
  for (const std::string& url : meta.media) {
    auto ref = parse_board_media_url(url);
    if (!ref) co_return api_failure("invalid_id", 400);
    refs.push_back(std::move(*ref));
  }
  auto update = validate_seed_update(parts.update);
  if (!update) co_return api_failure("invalid_update", 400);

  const fs::path board = board_dir(office, meta.id);
  std::error_code ec;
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
    co_await discard_room(sync->rooms, meta.id);
    auto clean_job = [board, board_existed, store_dir, store_existed, created] {
      clean_up(board, board_existed, store_dir, store_existed, created);
    };
    co_await runtime::spawn_blocking(std::move(clean_job));
    co_return std::move(*failure);
  }

  Folder folder{meta.id, meta.name, meta.color, now_ms(), false, false};
  bool taken = false;
  std::function<FolderChange(std::vector<Folder>&)> add = [&](std::vector<Folder>& list) {
    if (std::any_of(list.begin(), list.end(), [&](const Folder& f) { return f.id == folder.id; })) {
      taken = true;
      return FolderChange::keep;
    }
    list.push_back(folder);
    if (list.size() >= 2) {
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
