// Exports of the shared documents: a case file's board and the office's index, read from one
// Yjs update into plain values and rendered as Markdown (for a person) or JSON (every record
// whole).
//
// Everything here is a pure function of its arguments apart from reading the wall clock for the
// export times; no file or network access, no shared state, any thread.
//
// JSON values of the exports are `nlohmann::json` (std::map objects): their members are held and
// written in ascending byte order of the keys, and an insert under an existing key replaces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <ydoc/ydoc.hpp>

#include "common/result.hpp"
#include "office/folder.hpp"

namespace vardel {

using ExportJson = nlohmann::json;

// ---- Format ----------------------------------------------------------------------------------

enum class ExportFormat { markdown, json };

// "markdown" or "md" give Markdown, "json" gives Json, byte for byte; anything else fails with
// "unknown export format: {}" holding the text unchanged.
Result<ExportFormat, std::string> parse_export_format(std::string_view text);

// ---- Shared routines -------------------------------------------------------------------------

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ"; empty from the year 10000 on.
std::string iso_timestamp(std::uint64_t ms);
// Milliseconds since the epoch now; 0 when the clock reads earlier.
std::uint64_t export_now_ms();
// A document value in plain JSON form (numbers: whole ones within the signed 64-bit range as
// integers, other finite ones as floats, NaN and infinities as null; bytes as arrays of 0..255).
ExportJson document_value_to_json(const ydoc::Value& value);
ExportJson any_to_json(const ydoc::Any& value);
// Pretty JSON (two spaces), no final line feed; fails only for text that is not UTF-8.
Result<std::string, std::string> export_json_text(const ExportJson& value);

// Unicode helpers of the exports: full lower-case mapping (final sigma included) and trimming
// of characters with the White_Space property.
std::string unicode_lower(std::string_view text);
std::string trim_white(std::string_view text);
std::string trim_white_end(std::string_view text);

// ---- Board -----------------------------------------------------------------------------------

struct ExportOffice {
  std::string id;
  std::string name;
};

struct BoardExport {
  std::string office_id;
  std::string office_name;
  std::string board_id;
  std::string board_name;
  std::string board_color;
  std::string created_at;
  std::string exported_at;
  std::vector<ExportJson> objects;
  std::vector<std::string> z_order;
  std::vector<ExportJson> connections;
  std::map<std::string, std::string> media_files;  // record id -> file name in media/
  std::map<std::string, std::string> rich_text;    // record id -> Markdown of its note
};

// Reads one board update (empty allowed). Fails with "Invalid CRDT update bytes: {}" or
// "Failed to apply CRDT update: {}".
Result<BoardExport, std::string> decode_board(const ExportOffice& office, const Folder& folder,
                                              std::span<const std::uint8_t> update);
// The Markdown of a rich-text node's children (untrimmed).
std::string render_rich_text(const ydoc::XmlFragmentRef& node);

std::string render_board_markdown(const BoardExport& board);
ExportJson render_board_json(const BoardExport& board);

// ---- Record rules ----------------------------------------------------------------------------

std::string json_text(const ExportJson& record, std::string_view key);
std::string json_trimmed_text(const ExportJson& record, std::string_view key);
std::uint64_t json_whole_number(const ExportJson& record, std::string_view key);
std::uint64_t json_time(const ExportJson& record, std::string_view key);

using Entry = std::pair<std::string, const ExportJson*>;
// Members whose key begins with `prefix` and whose value is an object, in key order, with the
// prefix cut off the id.
std::vector<Entry> prefixed_entries(const ExportJson& record, std::string_view prefix);
bool compare_created(const Entry& a, const Entry& b);
bool compare_at(const Entry& a, const Entry& b);
// To-do items keep their whole key ("item:<id>").
bool compare_items_created_then_id(const Entry& a, const Entry& b);
std::vector<std::string> poll_options(const ExportJson& poll);
// One count per option, after the last ballot of each voter replaced the earlier ones.
std::vector<std::uint64_t> count_poll_votes(const ExportJson& poll, std::size_t option_count);
// "gathering", "meeting", "workshop" or "deadline".
std::string_view normalize_event_type(const std::string* text);
std::string path_file_name(std::string_view path);

// ---- Index -----------------------------------------------------------------------------------

// The cards of the index, sorted by name (Unicode lower case) then creation time. Fails with
// "Failed to decode index snapshot: {}" or "Failed to apply index snapshot: {}".
Result<std::vector<ExportJson>, std::string> decode_index(std::span<const std::uint8_t> update);
bool compare_created_then_id(const ExportJson& a, const ExportJson& b);
bool compare_name_then_created(const ExportJson& a, const ExportJson& b);
std::string render_index_markdown(const ExportOffice& office, const std::vector<ExportJson>& cards,
                                  const std::map<std::string, std::string>& photo_files);
ExportJson index_json_document(const ExportOffice& office, const std::vector<ExportJson>& cards,
                               std::uint64_t now_ms);

// ---- Backup folder names ---------------------------------------------------------------------

// One directory name per case file, distinct in Unicode lower case from each other and from
// "index.md", "index.json" and "index-media".
std::vector<std::string> backup_dir_names(const std::vector<Folder>& folders);

}  // namespace vardel
