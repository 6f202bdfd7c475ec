// Seeded case files: POST /api/folders/seeded makes a new case file from records moved off a
// board, with the new board's first content (one Yjs v1 update) and copies of their media.
//
// The request is a multipart form with the parts "meta" (a SeedMeta as JSON) and "update" (raw
// update bytes); other parts are skipped. In order: the parts are read; the id is checked (ten
// of [0-9a-z]) and looked up in `folders.json`; the media URLs are parsed; the update is decoded;
// the media are copied (a hard link where the volume allows, else a copy after a free-space
// test); the board's room is seeded and its snapshot written; the case file is added to
// `folders.json`. The answer is the new Folder, or {"error":"<code>"}.
//
// While a request runs, its id is reserved in memory (taken under the FolderStore's lock, after
// the id was found free): a second request for the same id is refused `id_taken` and never
// writes into the same room or directory. When copying or seeding fails, the clean-up discards
// the room and removes only what this request made: the board directory when it did not exist
// before, otherwise the files and directories the request created inside it.
//
// Locks: the FolderStore's lock only inside the id check and the final list change, never across
// room work or file copies. File work runs on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "media/media.hpp"
#include "media/upload_bridge.hpp"
#include "office/folder.hpp"
#include "rooms/room.hpp"

namespace vardel {

inline constexpr std::size_t SEED_ID_LENGTH = 10;

struct SeedMeta {
  std::string id;
  std::string name;
  std::string color;
  std::vector<std::string> media;
  bool operator==(const SeedMeta&) const = default;
};

// The "meta" part: one JSON object (keys in any order, unknown keys skipped, a known key twice
// refused, `media` optional) or an array of 3 or 4 values in field order, then only white space.
// The error is the reader's text.
Result<SeedMeta, std::string> parse_seed_meta(std::string_view json);

// The update bytes when they decode as a Yjs v1 update, else none.
std::optional<std::vector<std::uint8_t>> validate_seed_update(
    std::optional<std::vector<std::uint8_t>> bytes);

// Copies each referenced media file (and its rendition, when there is one) from its case file into
// the new case file's kind directory under the same name: a hard link, or a copy when linking
// fails and the volume has room. A reference without a stored file is skipped with the warning
// "No stored file for {folder}/{kind}/{id}". Every path it creates is appended to `created`.
// Blocking.
Result<void, MediaStoreError> copy_seed_media(const std::filesystem::path& office,
                                              std::string_view new_id,
                                              const std::vector<BoardMediaRef>& refs,
                                              std::vector<std::filesystem::path>& created);

// Seeds the board room `board:<id>` with the update (without joining it), writes its snapshot and
// schedules its release a minute later. Fails with "WebSocket server not started", the room's own
// failure or the decoder's text.
boost::asio::awaitable<Result<void, std::string>> apply_seed_update(
    std::shared_ptr<SyncServerState> sync, std::string id, std::vector<std::uint8_t> update);

// The whole handler. The body is read through `read_some` (see upload_bridge.hpp) a chunk at a
// time, up to `body_limit` bytes; a reader failure, the limit included, reads as the end of the
// form. The "update" part is written to a temporary file in the office directory as it arrives
// and read back whole once, when the checks before it have passed; the file is removed when the
// request ends. Parsing, decoding and applying the update run on the blocking pool.
boost::asio::awaitable<MediaReply> create_seeded_folder(std::filesystem::path office,
                                                        std::shared_ptr<FolderStore> folders,
                                                        std::shared_ptr<SyncServerState> sync,
                                                        std::optional<std::string> content_type,
                                                        AsyncReadSome read_some,
                                                        std::uint64_t body_limit);

}  // namespace vardel
