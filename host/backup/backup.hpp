// Backups: one run writes every case file of the open office (its board as Markdown or JSON,
// its media copied flat beside it) and then the index into a folder; the server keeps dated
// backup directories of such runs and prunes them.
//
// Log target: "vardel_host::backup".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/export.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace vardel {

inline constexpr std::string_view kBackupLogTarget = "vardel_host::backup";

struct ExportedFolder {
  std::string primary_path;
  std::string folder_id;
  std::string folder_name;
};

struct BackupResult {
  std::string target_dir;
  std::vector<ExportedFolder> exported;
  std::vector<std::string> skipped;
  std::vector<std::string> partial;
  std::optional<std::string> index_path;
  bool index_partial = false;

  // No skipped or partial case file, an index document, and a whole index.
  bool complete() const;
};

// {"targetDir", "exported": [{"primaryPath", "folderId", "folderName"}], "skipped", "partial",
// "indexPath" (null when none), "indexPartial"} in that order.
Json backup_result_json(const BackupResult& result);

// ---- Media copy ------------------------------------------------------------------------------

// "a.JPG" -> "a.jpg": the part after the last dot (not a leading one) in ASCII lower case.
std::string lowercase_extension(std::string_view name);

// Copies every regular file under `source` (kind directories and deeper ones walked, never
// recreated) directly into `target`, names through lowercase_extension. Symbolic links and
// special files are skipped, never followed; a target file is replaced without following a link
// that stands in its place. A missing source is success with nothing created. Fails with
// "Failed to read media dir: {}", "Failed to create media dir: {}", "Failed to stat {}: {}" or
// "Failed to copy media file: {}". Blocking.
Result<void, std::string> copy_media_dir(const std::filesystem::path& source,
                                         const std::filesystem::path& target);

// The name under which the stored file of `media_id` appears in a flat copy; none when there is
// no such file. Blocking.
std::optional<std::string> resolve_stored_file_name(const std::filesystem::path& kind_dir,
                                                    std::string_view media_id);

// Writes `content` as the whole file at `path`, replacing a regular file but never following a
// symbolic link standing there. Blocking.
Result<void> write_backup_file(const std::filesystem::path& path, std::string_view content);

// ---- Backup directories ----------------------------------------------------------------------

inline constexpr std::string_view kBackupPrefix = "vardel-backup-";

// 16 bytes: 8 digits, "T", 6 digits, "Z".
bool is_backup_stamp(std::string_view text);
// The real directories named prefix + stamp + suffix, in ascending path order. Empty when the
// directory cannot be listed.
std::vector<std::filesystem::path> list_backups(const std::filesystem::path& dir,
                                                std::string_view suffix);
// The next complete backup (no suffix) in listing order, or none.
std::optional<std::filesystem::path> next_complete_backup(std::filesystem::directory_iterator& it);
// The next complete or incomplete backup in listing order, or none; partial ones never count.
std::optional<std::filesystem::path> next_backup_any_state(std::filesystem::directory_iterator& it);
// Removes the directory tree; logs "Removed the backup {}" or "Cannot remove the backup {}: {}".
void remove_backup(const std::filesystem::path& path);
// "Backed up {} case files and the index to {}" or "The backup in {} is incomplete. It does not
// hold all of: {}".
std::string backup_summary(const BackupResult& result);

}  // namespace vardel
