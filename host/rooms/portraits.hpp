// The index's photographs list: which card names each photograph kept under index/media, and
// since when none does. The room store keeps it inside the index room (read when the room opens,
// marked after every update, reconciled and stored with every snapshot); photographs that no card
// has named for 30 days, or whose card was deleted, are removed after a committed snapshot.
//
// Log target of this module: "vardel_host::portraits".
//
// Thread safety: the map lives in IndexPortraits behind a blocking mutex. Functions that take a
// PortraitMap by reference expect the caller to hold that mutex; `delete_doomed_photographs`
// takes it itself. Lock order: the room's document lock first, then this mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

#include <ydoc/any.hpp>

namespace ydoc {
class Doc;
class Value;
}  // namespace ydoc

namespace vardel {

// Grace period of a photograph that no card names.
inline constexpr std::uint64_t kPortraitGraceMs = 2'592'000'000;

struct Portrait {
  std::optional<std::string> card;             // the card that last named it
  std::optional<std::uint64_t> unnamed_since;  // ms since the epoch since no card names it
  bool operator==(const Portrait&) const = default;
};

// Photo id -> record, in ascending byte order of photo id.
using PortraitMap = std::map<std::string, Portrait>;

// The index room's photographs record: the office directory whose index/media it lists, and the
// map behind its own mutex.
struct IndexPortraits {
  std::filesystem::path office_dir;
  std::mutex mutex;
  PortraitMap map;
};

// One live card of the index document.
struct CardPhoto {
  std::string card_id;
  std::optional<std::string> photo_id;
  std::uint64_t created_at = 0;
  bool operator==(const CardPhoto&) const = default;
};

// One photograph found on disk: its files in listing order and the earliest modification time.
struct PhotoFiles {
  std::vector<std::filesystem::path> paths;
  std::uint64_t modified_ms = 0;
};
using PhotoListing = std::map<std::string, PhotoFiles>;

struct DoomedPhoto {
  std::string id;
  PhotoFiles files;
};

// The photo id a path, URL or file name names: cut at the first "?" or "#", last "/"-segment,
// cut before the first "."; a photo id only when exactly ten of [0-9a-z].
std::optional<std::string> photo_id_of(std::string_view text);

// The map in its stored form: compact JSON, members in ascending photo id, each
// {"card":<string|null>,"unnamedSince":<integer|null>}; `{}` when empty.
std::string encode_portraits(const PortraitMap& map);
// The stored form read back (see the module's reading rules); the error is the reader's text.
Result<PortraitMap, std::string> decode_portraits(std::string_view text);

// Milliseconds under `key` of a plain map value: an integer as it is (a negative one 0), a
// positive float truncated (saturating), any other kind or a missing key 0.
std::uint64_t read_created_at(const ydoc::Any& map, std::string_view key);

// The card's photograph and creation time from its entry in the "cards" map.
CardPhoto read_card_photo(std::string card_id, const ydoc::Value& value);
// One CardPhoto per live entry of the document's "cards" map, in the map's order; empty without
// a "cards" map. The caller holds the document's lock.
std::vector<CardPhoto> collect_card_photos(const ydoc::Doc& doc);

// Marks each named photograph: its entry (made when missing) gets card = the naming card and
// unnamedSince = none; a later card in the list wins. Caller holds the map's mutex.
void record_card_names(PortraitMap& map, const std::vector<CardPhoto>& cards);
// True when some entry's card is set and is no card of the list (the card was deleted).
bool has_orphaned_portrait(const PortraitMap& map, const std::vector<CardPhoto>& cards);

// Builds the record kept for a freshly loaded index room: the stored list (or empty; an
// unreadable one is logged "Cannot read the photographs' list: {}" and left out), then marked by
// the document's cards. Never fails. The caller holds the document's lock.
std::unique_ptr<IndexPortraits> read_photographs(const std::filesystem::path& office_dir,
                                                 const std::optional<std::string>& stored,
                                                 const ydoc::Doc& doc);

// What index/media/{images,videos,files} hold, by photo id; none (after logging "Cannot list the
// index's photographs: {}") when a directory cannot be read. Blocks on the disk.
std::optional<PhotoListing> list_index_photographs(const std::filesystem::path& office_dir);

// Brings the map in step with the cards and the disk, in place; returns the doomed photo ids in
// ascending order. With `complete` false nothing on disk is adopted and nothing is doomed for its
// age. Caller holds the map's mutex. Never fails.
std::vector<std::string> update_portraits(PortraitMap& map, const std::vector<CardPhoto>& cards,
                                          bool complete, const PhotoListing& listing,
                                          std::uint64_t now);

// Deletes the doomed photographs' files and drops their entries, holding the map's mutex for the
// whole run; a photograph named again since it was judged is left. Logs each deletion and failure.
void delete_doomed_photographs(IndexPortraits& portraits, const std::vector<DoomedPhoto>& doomed);

}  // namespace vardel
