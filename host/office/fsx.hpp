// File-system and clock helpers shared by the whole host, and the location checks made before an
// office is created, opened, imported or backed up.
//
// None of these functions keeps state or takes a lock. All of them block: asynchronous callers
// run the slow ones (an atomic write, a directory walk) on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace vardel {

// The space `has_room_for` keeps free beyond the bytes asked for: 2^31 bytes (2 GiB).
inline constexpr std::uint64_t FREE_SPACE_MARGIN = std::uint64_t{1} << 31;

// Replaces `target` with `bytes` so that a reader sees the old content or the new, never a mix:
// writes `<name>.tmp` beside it (mode 0666 before the umask), syncs it, renames it over the
// target and syncs the directory (a failure of that last sync is ignored).
// Fails with the operating system's error of the failing step; a temporary file whose open,
// write or sync failed is removed, one whose rename failed stays (the next write reuses it).
// A target without a final name (empty, a root, ending in "..") fails with "a file to write
// needs a name" and touches nothing. After any failure the target is unchanged.
// Two calls for the same target share the temporary name: callers serialise their own writes.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Milliseconds since the Unix epoch by the wall clock, truncated; 0 for a clock before 1970.
std::uint64_t now_ms();
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// True when `dir` can be listed and holds at least one entry (also when reading the first entry
// fails); false for an empty directory, a regular file or a missing path.
bool dir_has_entries(const std::filesystem::path& dir);

// The apparent size of every regular file in the tree; symbolic links count 0 and are never
// followed; whatever cannot be listed or examined counts 0. Never fails.
std::uint64_t dir_size(const std::filesystem::path& dir);

// A file or directory name made from a display name: trimmed, the characters " * / : < > ? \ |
// and control characters turned into "_", cut to 64 characters, trailing dots and spaces
// removed, a reserved device name (con, prn, aux, nul, com1-9, lpt1-9 before the first dot, in
// any case) given a trailing "_". `fallback`, unchanged, when nothing is left.
std::string safe_file_name(std::string_view name, std::string_view fallback);

// The current UTC time as YYYYMMDDTHHMMSSZ (16 characters), or `now_ms` in decimal when the
// time cannot be formatted.
std::string utc_stamp();
std::string utc_stamp_at(std::chrono::system_clock::time_point t);

// True when the volume holding `path` has `bytes` + FREE_SPACE_MARGIN available to unprivileged
// users (saturating arithmetic), and also when the volume cannot be queried.
bool has_room_for(const std::filesystem::path& path, std::uint64_t bytes);
// The arithmetic of `has_room_for`, given what statfs reported.
std::uint64_t available_bytes(std::uint64_t blocks_available, std::uint64_t fragment_size,
                              std::uint64_t block_size);
bool has_room(std::uint64_t available, std::uint64_t bytes);

// An absolute form of `path` without symbolic links, "." or "..", which need not exist: the
// longest existing leading part is canonicalised and the missing names appended. A path whose
// missing part holds a "..", or a relative one none of whose leading parts exist, comes back as
// its own components without "." parts. Never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// The normalised form of the first listed path that contains `path` or lies inside it, compared
// whole component by whole component; a listed path equal to `path` does not count.
std::optional<std::filesystem::path> find_overlap(const std::filesystem::path& path,
                                                  const std::vector<std::filesystem::path>& list);

// The display name of the file-sync service whose folder `path` lies in ("Dropbox", "OneDrive",
// "Google Drive", "iCloud Drive"), or none.
std::optional<std::string> detect_cloud_sync(const std::filesystem::path& path);

// The components of a path as the location checks compare them: the root ("/") first for an
// absolute path, then each name; empty names and "." inside the path are left out, a leading "."
// of a relative path is kept.
std::vector<std::string> path_components(const std::filesystem::path& path);

// Text helpers. Bytes that are not valid UTF-8 decode to U+FFFD.
std::u32string decode_utf8_lossy(std::string_view s);
std::string encode_utf8(std::u32string_view s);
std::string utf8_lossy(std::string_view s);
// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// `text` without the characters of the Unicode White_Space property at either end (or at its
// end only). Bytes that are not valid UTF-8 are kept as they are and never count as white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::u32string_view trim_white_space(std::u32string_view text);
// A decimal unsigned 64-bit number: one or more ASCII digits and nothing else (no sign, no white
// space); none on anything else or on overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits);
// U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The failure of reading a file in one of the office's JSON formats: the operating system's
// error, or a parse fault that ended early (`unexpected_eof`: an empty or cut-off file) or met
// something that is not the record (`invalid_data`). `text()` is what a person reads.
enum class ReadErrorKind { io, unexpected_eof, invalid_data };

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::io;
  IoError error;

  static ReadError io(IoError e) { return ReadError{ReadErrorKind::io, std::move(e)}; }
  static ReadError from_json(const JsonError& e);
  std::string text() const { return error.text(); }
  bool operator==(const ReadError&) const = default;
};

}  // namespace vardel
