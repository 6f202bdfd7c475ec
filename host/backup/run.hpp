// A backup run on the live host, and the server's schedule of runs.
//
// A run reads each board and the index from the running sync server (opening a closed room
// without joining it, so no device is disturbed), renders them, and writes them with their media
// into a folder. It runs in one task, one case file after another; every file-system step goes
// to the blocking pool. It fails as a whole only when the list of case files cannot be read, the
// root cannot be made, or the target overlaps the office; any other failure costs one case file
// or the index and is named in the result.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backup/backup.hpp"
#include "backup/export.hpp"
#include "http/api.hpp"
#include "http/host.hpp"
#include "rooms/room_kind.hpp"

namespace vardel {

// One run into `target` (the office's own folder is made inside it). Fails with "Cannot read the
// list of case files: {}", "Cannot create {}: {}", or "Cannot back up into {}: that folder
// overlaps the office." for a target that would place the backup inside the office or the
// office inside the backup.
boost::asio::awaitable<Result<BackupResult, std::string>> backup_folders(HostServices& services,
                                                                         const HostFacts& facts,
                                                                         std::filesystem::path target,
                                                                         ExportFormat format);

struct BackupPlan {
  std::filesystem::path dir;
  std::chrono::seconds every{86400};
  std::uint32_t keep = 7;
  ExportFormat format = ExportFormat::markdown;
};

// One scheduled run: leftovers removed, the free-space guard, the run into a ".partial"
// directory, the final name by completeness, pruning, and the outcome logged. Never fails.
boost::asio::awaitable<void> take_scheduled_backup(const BackupPlan& plan, HostServices& services,
                                                   const HostFacts& facts);
// Logs the start line, waits for the first delay, then runs forever with `every` between the end
// of one run and the start of the next. Ends only when its awaiting task is cancelled.
boost::asio::awaitable<void> run_backup_schedule(BackupPlan plan, HostServices& services, HostFacts facts);

}  // namespace vardel
