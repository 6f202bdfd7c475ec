/*
 * Reads, checks and rewrites the JSON file that lists the folders, and parses board media URLs.
 * Plain functions do the blocking work, and coroutines wrap them in pool jobs. load_folders and
 * save_folders take no lock, so a caller that reads and then writes must hold the store's lock
 * across both; update_folders does this for one change function. Writes replace the whole file,
 * built from the complete list.
 */
#include "office/folder.hpp"

#include <algorithm>

#include "office/office.hpp"
#include "runtime/blocking.hpp"
#include "sys/sys.hpp"

namespace vardel {
namespace fs = std::filesystem;
namespace {

// "archived" and "isTemplate" may be left out, but a present one must be a boolean: unlike the
// other optional members of the office's files, null is not read as absent here.
JsonResult<bool> flag(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (!it->is_boolean()) return unexpected(json_type_error(*it, "a boolean"));
  return it->get<bool>();
}

// Every member is checked before the folder is filled, and the first error wins. The id is taken
// as any string; whether it may name a directory is decided in folder_dir_of.
JsonResult<Folder> parse_folder(const Json& j) {
  if (!j.is_object()) return unexpected(json_type_error(j, "struct Folder"));
  Folder f;
  auto id = json_string(j, "id");
  if (!id) return unexpected(id.error());
  auto name = json_string(j, "name");
  if (!name) return unexpected(name.error());
  auto color = json_string(j, "color");
  if (!color) return unexpected(color.error());
  auto created = json_u64(j, "createdAt");
  if (!created) return unexpected(created.error());
  auto archived = flag(j, "archived");
  if (!archived) return unexpected(archived.error());
  auto is_template = flag(j, "isTemplate");
  if (!is_template) return unexpected(is_template.error());
  f.id = std::move(*id);
  f.name = std::move(*name);
  f.color = std::move(*color);
  f.created_at = *created;
  f.archived = *archived;
  f.is_template = *is_template;
  return f;
}

// Turns a pool task that did not complete into a read error, so callers handle one error type.
ReadError task_error(const runtime::TaskFailure& failure) {
  return ReadError::io(IoError::other(failure.text()));
}

}  // namespace

// The keys must match those in parse_folder. Both flags are written even when false, although the
// reader accepts a file without them.
Json folder_to_json(const Folder& f) {
  Json j = Json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["color"] = f.color;
  j["createdAt"] = f.created_at;
  j["archived"] = f.archived;
  j["isTemplate"] = f.is_template;
  return j;
}

Result<std::string> render_folder_compact(const Folder& folder) {
  auto out = write_json(folder_to_json(folder), JsonLayout::compact);
  if (!out) return unexpected(IoError::other(out.error().message));
  return std::move(*out);
}

// The list is laid out for reading as a file, unlike the compact single folder above; parsing
// accepts either layout.
Result<std::string> render_folders(const std::vector<Folder>& folders) {
  Json list = Json::array();
  for (const auto& f : folders) list.push_back(folder_to_json(f));
  auto out = write_json(list, JsonLayout::pretty);
  if (!out) return unexpected(IoError::other(out.error().message));
  return std::move(*out);
}

JsonResult<std::vector<Folder>> parse_folder_list(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return unexpected(parsed.error());
  if (!parsed->is_array()) return unexpected(json_type_error(*parsed, "a sequence"));
  std::vector<Folder> out;
  out.reserve(parsed->size());
  for (const Json& j : *parsed) {
    auto f = parse_folder(j);
    // One bad entry fails the whole list. Skipping it would be worse: the next update writes back
    // what was parsed, and the entry would be lost.
    if (!f) return unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

Folder default_folder(std::uint64_t created_at) {
  return Folder{std::string(kDefaultFolderId), "Default", "#f5d76e", created_at, false, false};
}

Result<std::vector<Folder>, ReadError> read_folders_file(const fs::path& file) {
  auto bytes = sys::read_file(file);
  if (!bytes) {
    // A missing file is an empty list, not an error; any other read failure is reported, so it
    // cannot be mistaken for having no folders.
    if (bytes.error().is_not_found()) return std::vector<Folder>{};
    return unexpected(ReadError::io(bytes.error()));
  }
  auto list = parse_folder_list(*bytes);
  if (!list) return unexpected(ReadError::from_json(list.error()));
  // Readers get the folders by creation time whatever the order in the file: 300, 100, 200 becomes
  // 100, 200, 300. Equal times keep their order from the file, as the sort is stable.
  std::stable_sort(list->begin(), list->end(),
                   [](const Folder& a, const Folder& b) { return a.created_at < b.created_at; });
  return std::move(*list);
}

Result<void> write_folders_file(const fs::path& file, const std::vector<Folder>& folders) {
  auto bytes = render_folders(folders);
  if (!bytes) return unexpected(bytes.error());
  return write_file_atomic(file, *bytes);
}

Result<bool> ensure_folders_file(const fs::path& office) {
  const fs::path file = office / kFoldersFile;
  // lstat does not follow links, so a dangling link at this name also counts as present and is not
  // replaced. False means the file was there, true that the default list was written now.
  auto st = sys::lstat(file);
  if (st) return false;
  if (!st.error().is_not_found()) return unexpected(st.error());
  if (auto w = write_folders_file(file, {default_folder(now_ms())}); !w)
    return unexpected(w.error());
  return true;
}

std::optional<fs::path> folder_dir_of(const fs::path& office, const Folder& folder) {
  // The list may hold any string as an id, so the check comes before the id becomes part of a
  // path.
  if (!is_valid_id(folder.id)) return std::nullopt;
  return board_dir(office, folder.id);
}

// Makes a new store on each call rather than looking up an earlier one for the same office.
std::shared_ptr<FolderStore> FolderStore::for_office(const fs::path& office) {
  return std::make_shared<FolderStore>(office / kFoldersFile);
}

boost::asio::awaitable<Result<std::vector<Folder>, ReadError>> load_folders(fs::path file) {
  // Arguments of a co_await'ed call are kept in named variables throughout this file: g++ 12
  // destroys a temporary inside a co_await expression twice.
  auto job = [file = std::move(file)] { return read_folders_file(file); };
  auto r = co_await runtime::spawn_blocking(std::move(job));
  // The task's own failure is checked first; only then is there a result of the read to pass on.
  if (!r) co_return unexpected(task_error(r.error()));
  co_return std::move(*r);
}

boost::asio::awaitable<Result<std::vector<Folder>, ReadError>> load_folders(
    const FolderStore& store) {
  // Only the path is taken from the store, not its lock, so this can be called while the caller
  // holds the guard.
  fs::path file = store.path();
  auto r = co_await load_folders(std::move(file));
  co_return r;
}

boost::asio::awaitable<Result<void>> save_folders(fs::path file, std::vector<Folder> folders) {
  // Rendering happens before the job starts, so a list that cannot be written as JSON leaves the
  // file untouched.
  auto bytes = render_folders(folders);
  if (!bytes) co_return unexpected(bytes.error());
  auto job = [file = std::move(file), bytes = std::move(*bytes)] {
    return write_file_atomic(file, bytes);
  };
  auto r = co_await runtime::spawn_blocking(std::move(job));
  if (!r) co_return unexpected(IoError::other(r.error().text()));
  co_return *r;
}

boost::asio::awaitable<Result<std::vector<Folder>, ReadError>> list_folders(FolderStore& store) {
  // The guard lives until the read is done, so a listing waits for an update in progress.
  auto guard = co_await store.lock();
  fs::path file = store.path();
  auto r = co_await load_folders(std::move(file));
  co_return r;
}

boost::asio::awaitable<Result<std::vector<Folder>, FolderUpdateError>> update_folders(
    FolderStore& store, std::function<FolderChange(std::vector<Folder>&)> change) {
  using Error = FolderUpdateError;
  // Shared between this frame and the write job. Taken before the load, it makes read, change and
  // write one step, so two updates cannot both start from the same old list and lose a change.
  auto guard = std::make_shared<FolderStore::Guard>(co_await store.lock());
  fs::path file = store.path();
  auto loaded = co_await load_folders(file);
  // The error kind tells the caller whether the list could not be read, with nothing changed, or
  // failed while being saved.
  if (!loaded) co_return unexpected(Error{Error::Kind::load, std::move(loaded.error())});
  std::vector<Folder> list = std::move(*loaded);
  // With keep nothing is written, and the list is returned as the change function left it. The
  // guard is released with the frame.
  if (change(list) == FolderChange::keep) co_return list;
  auto bytes = render_folders(list);
  if (!bytes) co_return unexpected(Error{Error::Kind::save, ReadError::io(bytes.error())});
  // The guard travels with the write: should this task be cancelled while the write runs on,
  // the next writer must still wait, or two writes would share one temporary file.
  auto job = [file = std::move(file), bytes = std::move(*bytes), guard]() {
    auto w = write_file_atomic(file, bytes);
    // Released as soon as the write is over, without waiting for the coroutine to resume and
    // finish.
    guard->release();
    return w;
  };
  auto r = co_await runtime::spawn_blocking(std::move(job));
  if (!r) co_return unexpected(Error{Error::Kind::save, task_error(r.error())});
  if (!*r) co_return unexpected(Error{Error::Kind::save, ReadError::io(r->error())});
  co_return list;
}

std::optional<BoardMediaRef> parse_board_media_url(std::string_view text) {
  // Query and fragment are cut first, so a slash inside them cannot be taken for a path separator.
  // Without either, find_first_of gives npos and the text stays whole.
  text = text.substr(0, text.find_first_of("?#"));
  constexpr std::string_view kPrefix = "/media/folders/";
  // The prefix has to stand at the very start, so a full URL with scheme and host is not accepted.
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  std::string_view parts[3];
  // The first two parts must be followed by a slash and the third must not contain one.
  // "/media/folders/a1/KIND/b2?x=1" gives a1, KIND and b2, while "a1/KIND" or "a1/KIND/b2/" after
  // the prefix gives none.
  for (int i = 0; i < 3; ++i) {
    auto slash = text.find('/');
    if (i < 2) {
      if (slash == std::string_view::npos) return std::nullopt;
      parts[i] = text.substr(0, slash);
      text.remove_prefix(slash + 1);
    } else {
      if (slash != std::string_view::npos) return std::nullopt;
      parts[i] = text;
    }
  }
  auto kind = parse_media_kind(parts[1]);
  // Both ids are checked because copy_seed_media builds file paths from them. Nothing is
  // percent-decoded, so the checks see the text exactly as sent.
  if (!is_valid_id(parts[0]) || !kind || !is_valid_id(parts[2])) return std::nullopt;
  return BoardMediaRef{std::string(parts[0]), *kind, std::string(parts[2])};
}

}  // namespace vardel
