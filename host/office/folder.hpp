// The office's cabinet of case files: `folders.json`, and the store that serialises every change
// to it.
//
// Ids read from `folders.json` are not checked on reading: a record is loaded as it stands, so
// every user that turns a `Folder`'s id into a path must test it with `is_valid_id` first
// (`folder_dir_of` does).
//
// Locking: a `FolderStore` owns one fair asynchronous mutex (waiters served in arrival order).
// Every change holds it from before its load until after its save; `list_folders` holds it for
// its load, so a read never sees the file between the two halves of a change. `load_folders` and
// `save_folders` take no lock themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "office/fsx.hpp"
#include "office/media_kind.hpp"
#include "runtime/lock.hpp"

namespace vardel {

struct Folder {
  std::string id;
  std::string name;
  std::string color;
  std::uint64_t created_at = 0;  // ms since the epoch
  bool archived = false;
  bool is_template = false;
  bool operator==(const Folder&) const = default;
};

// The record as JSON, the six keys always present, in file order.
Json folder_to_json(const Folder& folder);
// The record as one compact JSON object (the body of a case-file reply). Fails only for a text
// that is not valid UTF-8.
Result<std::string> render_folder_compact(const Folder& folder);
// The exact bytes of `folders.json` for the list, in the order given.
Result<std::string> render_folders(const std::vector<Folder>& folders);
// The records of a `folders.json` text, in file order (not sorted).
JsonResult<std::vector<Folder>> parse_folder_list(std::string_view text);

// The first case file of a new office.
Folder default_folder(std::uint64_t created_at);

// Blocking forms, for callers already on a blocking thread (or before a runtime exists).
// A missing file is an empty list; the list comes back sorted by createdAt (stable).
Result<std::vector<Folder>, ReadError> read_folders_file(const std::filesystem::path& file);
Result<void> write_folders_file(const std::filesystem::path& file,
                                const std::vector<Folder>& folders);
// Writes the default `folders.json` into the office when there is none. True when it wrote one.
// Meant for the host's start, before the store is handed out (it takes no lock).
Result<bool> ensure_folders_file(const std::filesystem::path& office);

// `boards/<id>` of a case file, or none when its id is not an accepted id.
std::optional<std::filesystem::path> folder_dir_of(const std::filesystem::path& office,
                                                   const Folder& folder);

// The path of one office's `folders.json` and the mutex that serialises its changes. Shared by
// the case-file handlers of one host run (hold it in a shared_ptr); not copyable.
class FolderStore {
 public:
  using Guard = runtime::Mutex<std::monostate>::Guard;

  explicit FolderStore(std::filesystem::path file) : file_(std::move(file)) {}
  // A store for `<office>/folders.json` with a fresh mutex.
  static std::shared_ptr<FolderStore> for_office(const std::filesystem::path& office);
  FolderStore(const FolderStore&) = delete;
  FolderStore& operator=(const FolderStore&) = delete;

  const std::filesystem::path& path() const { return file_; }
  // Waits for the store's mutex (cancellable; see runtime/lock.hpp).
  boost::asio::awaitable<Guard> lock() { return mutex_.lock(); }
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  std::filesystem::path file_;
  runtime::Mutex<std::monostate> mutex_;
};

// Reads the file on the blocking pool. Missing: an empty list, nothing created. A read failure
// is returned unchanged, a parse fault as `unexpected_eof` (empty or cut off) or `invalid_data`
// with the reader's message; a failed blocking task is an error of its own text. The list is
// sorted by createdAt, ascending and stable.
boost::asio::awaitable<Result<std::vector<Folder>, ReadError>> load_folders(
    std::filesystem::path file);
boost::asio::awaitable<Result<std::vector<Folder>, ReadError>> load_folders(
    const FolderStore& store);
// Renders the list (in the order given) in the calling task and replaces the file on the
// blocking pool. The caller holds the store's lock. If the awaiting task is cancelled, the write
// still runs to its end; `update_folders` keeps the lock until it has.
boost::asio::awaitable<Result<void>> save_folders(std::filesystem::path file,
                                                  std::vector<Folder> folders);
// Under the store's lock: load and return.
boost::asio::awaitable<Result<std::vector<Folder>, ReadError>> list_folders(FolderStore& store);

// The outcome of a change made by `update_folders`.
enum class FolderChange { save, keep };

struct FolderUpdateError {
  enum class Kind { load, save } kind;
  ReadError error;  // for `save`, kind io with the write's error
  std::string text() const { return error.text(); }
};

// One read-modify-write under the store's lock: loads the list, calls `change` (which may edit
// it and says whether to save), saves when asked, and releases the lock only once the file write
// has ended, even when the awaiting task is cancelled meanwhile. Returns the list as it now is.
boost::asio::awaitable<Result<std::vector<Folder>, FolderUpdateError>> update_folders(
    FolderStore& store, std::function<FolderChange(std::vector<Folder>&)> change);

// A case file's media file named by its URL "/media/folders/<folder>/<kind>/<id>".
struct BoardMediaRef {
  std::string folder_id;
  MediaKind kind;
  std::string id;
  bool operator==(const BoardMediaRef&) const = default;
};

// The reference named by `text` (query and fragment ignored), or none. Both ids must be accepted
// ids and the kind one of the three words, byte for byte; nothing is decoded.
std::optional<BoardMediaRef> parse_board_media_url(std::string_view text);

}  // namespace vardel
