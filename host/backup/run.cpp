#include "backup/run.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "backup/schedule.hpp"
#include "common/log.hpp"
#include "media/media.hpp"
#include "office/folder.hpp"
#include "office/fsx.hpp"
#include "office/office.hpp"
#include "runtime/blocking.hpp"

namespace vardel {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace {

constexpr std::string_view kServeLogTarget = "vardel_host::server::serve";

std::string display(const fs::path& p) { return utf8_lossy(p.native()); }

// Runs a blocking step on the pool; a task that panicked reads as the I/O error text "background
// task failed". Every step owns what it works on (by value or shared): when the run is abandoned
// (a stop of the server, a restart) its wait ends at once while the step runs on to its end, and
// the run's frame is gone by then. An abandoned wait ends the run where it stands.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto r = co_await runtime::spawn_blocking(std::move(f));
  if (!r) {
    if (r.error().kind == runtime::TaskFailure::Kind::cancelled)
      throw boost::system::system_error(asio::error::operation_aborted);
    if constexpr (std::is_same_v<R, Result<void, std::string>> ||
                  std::is_same_v<R, Result<void>>) {
      if constexpr (std::is_same_v<R, Result<void>>) {
        co_return unexpected(IoError::other("background task failed"));
      } else {
        co_return unexpected(std::string("background task failed"));
      }
    } else {
      co_return R{};
    }
  }
  co_return std::move(*r);
}

// The stored file names of a board's pictures, videos and pin maps, by record id.
std::map<std::string, std::string> board_media_files(const BoardExport& board, const fs::path& office,
                                                     const std::string& folder_id) {
  std::map<std::string, std::string> out;
  for (const auto& object : board.objects) {
    std::string type = json_text(object, "type");
    if (type != "pinMap" && type != "image" && type != "video") continue;
    std::string address;
    if (auto it = object.find("filePath"); it != object.end() && it->is_string()) {
      address = it->get<std::string>();
    } else if (auto c = object.find("content"); c != object.end() && c->is_string()) {
      address = c->get<std::string>();
    }
    auto ref = parse_board_media_url(address);
    if (!ref || ref->folder_id != folder_id) continue;
    auto id = object.find("id");
    if (id == object.end() || !id->is_string()) continue;
    fs::path kind_dir = board_media_dir(office, folder_id) / std::string(media_kind_word(ref->kind));
    if (auto name = resolve_stored_file_name(kind_dir, ref->id)) out[id->get<std::string>()] = *name;
  }
  return out;
}

bool is_photo_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

std::map<std::string, std::string> index_photo_files(const std::vector<ExportJson>& cards, const fs::path& office) {
  std::map<std::string, std::string> out;
  fs::path images = index_media_kind_dir(office, MediaKind::images);
  for (const auto& card : cards) {
    auto photo = card.find("photoPath");
    if (photo == card.end() || !photo->is_string()) continue;
    std::string id = path_file_name(photo->get<std::string>());
    if (!is_photo_id(id)) continue;
    if (auto name = resolve_stored_file_name(images, id)) out[json_text(card, "id")] = *name;
  }
  return out;
}

// Writes the document of one case file or of the index; the failure texts name the format.
asio::awaitable<Result<void, std::string>> write_document(fs::path path, ExportFormat format,
                                                          std::string text) {
  auto job = [path = std::move(path), text = std::move(text)] { return write_backup_file(path, text); };
  auto written = co_await blocking(std::move(job));
  if (!written) {
    co_return unexpected(format == ExportFormat::markdown
                             ? fmt::format("Failed to write Markdown: {}", written.error().text())
                             : fmt::format("Failed to write JSON: {}", written.error().text()));
  }
  co_return Result<void, std::string>{};
}

Result<void> make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(IoError::from_errno(ec.value()));
  return {};
}

asio::awaitable<Result<void, std::string>> copy_media(fs::path source, fs::path target) {
  auto job = [source = std::move(source), target = std::move(target)] { return copy_media_dir(source, target); };
  co_return co_await blocking(std::move(job));
}

// One case file's turn: its directory, its board's snapshot, the document and the media. Gives
// whether the board loaded whole, or the message that costs the case file its place.
asio::awaitable<Result<bool, std::string>> back_up_folder(HostServices& services, const ExportOffice& office_info,
                                                          const Folder& folder, const fs::path& office,
                                                          const fs::path& dir, const fs::path& doc_path,
                                                          ExportFormat format) {
  auto make_dir = [dir] { return make_directories(dir); };
  auto dir_made = co_await blocking(std::move(make_dir));
  if (!dir_made) co_return unexpected(fmt::format("Failed to create target dir: {}", dir_made.error().text()));
  auto snap = co_await snapshot_folder_board(folder.id, services.sync);
  if (!snap) co_return unexpected(fmt::format("Failed to snapshot folder state: {}", snap.error()));
  const bool whole = snap->whole;
  auto decoded = decode_board(office_info, folder, snap->update);
  if (!decoded) co_return unexpected(decoded.error());
  // Shared with the lookup of its media files, which reads its records on the pool.
  auto board = std::make_shared<BoardExport>(std::move(*decoded));
  auto find_media = [board, office, id = folder.id] { return board_media_files(*board, office, id); };
  auto media = co_await blocking(std::move(find_media));
  board->media_files = std::move(media);
  std::string text;
  if (format == ExportFormat::markdown) {
    text = render_board_markdown(*board);
  } else {
    auto json = export_json_text(render_board_json(*board));
    if (!json) co_return unexpected(fmt::format("Failed to render JSON: {}", json.error()));
    text = std::move(*json);
  }
  auto written = co_await write_document(doc_path, format, std::move(text));
  if (!written) co_return unexpected(written.error());
  // The id passed the snapshot's check, so it is safe to join into a path here.
  auto copied = co_await copy_media(board_media_dir(office, folder.id), dir / "media");
  if (!copied) co_return unexpected(copied.error());
  co_return whole;
}

// The index's turn, after every case file; gives whether the index loaded whole.
asio::awaitable<Result<bool, std::string>> back_up_index(HostServices& services, const ExportOffice& office_info,
                                                         const fs::path& office, const fs::path& root,
                                                         const fs::path& index_path, ExportFormat format) {
  RoomKind index_kind = RoomKind::index();
  auto snap = co_await snapshot_room_state(services.sync, index_kind);
  if (!snap) co_return unexpected(fmt::format("Failed to snapshot the index: {}", snap.error()));
  const bool whole = snap->whole;
  auto cards = decode_index(snap->update);
  if (!cards) co_return unexpected(cards.error());
  std::string text;
  if (format == ExportFormat::markdown) {
    auto shared_cards = std::make_shared<std::vector<ExportJson>>(std::move(*cards));
    auto find_photos = [shared_cards, office] { return index_photo_files(*shared_cards, office); };
    auto photos = co_await blocking(std::move(find_photos));
    text = render_index_markdown(office_info, *shared_cards, photos);
  } else {
    auto json = export_json_text(index_json_document(office_info, *cards, export_now_ms()));
    if (!json) co_return unexpected(fmt::format("Failed to render JSON: {}", json.error()));
    text = std::move(*json);
  }
  auto written = co_await write_document(index_path, format, std::move(text));
  if (!written) co_return unexpected(written.error());
  auto copied = co_await copy_media(office / "index" / "media", root / "index-media");
  if (!copied) co_return unexpected(copied.error());
  co_return whole;
}

}  // namespace

asio::awaitable<Result<BackupResult, std::string>> backup_folders(HostServices& services, const HostFacts& facts,
                                                                  fs::path target, ExportFormat format) {
  const fs::path office = facts.office_dir;
  auto store = FolderStore::for_office(office);
  auto folders = co_await list_folders(*store);
  if (!folders) co_return unexpected(fmt::format("Cannot read the list of case files: {}", folders.error().text()));

  const OfficeManifest manifest = read_live_manifest(facts.manifest);
  const ExportOffice export_office{facts.office_id, manifest.name};
  const fs::path root = target / safe_file_name(manifest.name, facts.office_id);

  // A backup inside the office would be copied into the next backup, and one that holds the
  // office would write documents among its files: refuse both before writing anything.
  {
    fs::path n_root = normalize_path(root), n_office = normalize_path(office);
    if (n_root == n_office || find_overlap(root, {office}))
      co_return unexpected(fmt::format("Cannot back up into {}: that folder overlaps the office.", display(target)));
  }

  auto make_root = [root] { return make_directories(root); };
  auto made = co_await blocking(std::move(make_root));
  if (!made) co_return unexpected(fmt::format("Cannot create {}: {}", display(root), made.error().text()));

  BackupResult result;
  result.target_dir = display(root);
  const auto names = backup_dir_names(*folders);
  const char* ext = format == ExportFormat::markdown ? "md" : "json";

  for (std::size_t i = 0; i < folders->size(); ++i) {
    const Folder& folder = (*folders)[i];
    const std::string label = fmt::format("{} ({})", folder.name, folder.id);
    const fs::path dir = root / names[i];
    const fs::path doc_path = dir / fmt::format("{}.{}", names[i], ext);
    auto outcome = co_await back_up_folder(services, export_office, folder, office, dir, doc_path, format);
    if (!outcome) {
      log::warn(kBackupLogTarget, "Cannot back up {}: {}", label, outcome.error());
      result.skipped.push_back(label);
      continue;
    }
    if (!*outcome) {
      log::warn(kBackupLogTarget, "The host cannot read every change stored for {}. The backup holds the rest.", label);
      result.partial.push_back(label);
    }
    result.exported.push_back(ExportedFolder{display(doc_path), folder.id, folder.name});
  }

  const fs::path index_path = root / (format == ExportFormat::markdown ? "index.md" : "index.json");
  auto index_outcome = co_await back_up_index(services, export_office, office, root, index_path, format);
  if (!index_outcome) {
    log::warn(kBackupLogTarget, "Cannot back up the index: {}", index_outcome.error());
  } else {
    if (!*index_outcome) {
      log::warn(kBackupLogTarget, "The host cannot read every change stored for {}. The backup holds the rest.",
                "the index");
      result.index_partial = true;
    }
    result.index_path = display(index_path);
  }
  co_return result;
}

asio::awaitable<void> take_scheduled_backup(const BackupPlan& plan, HostServices& services, const HostFacts& facts) {
  const std::string stamp = utc_stamp();
  auto fail = [](const std::string& why) { log::error(kServeLogTarget, "The backup failed: {}", why); };
  // The leftovers of runs that never ended go first; then the office's size is weighed against
  // the free space. Both walk directories, so they run on the pool like the run's own steps.
  auto prepare = [dir = plan.dir, office = facts.office_dir] {
    for (const auto& leftover : list_backups(dir, ".partial")) remove_backup(leftover);
    return has_room_for(dir, dir_size(office));
  };
  const bool room_left = co_await blocking(std::move(prepare));
  if (!room_left) {
    fail(fmt::format("The disk that holds {} would have less than 2 GB free after another backup. Vardel took "
                     "none and kept the older ones.",
                     display(plan.dir)));
    co_return;
  }
  const fs::path partial = plan.dir / fmt::format("{}{}.partial", kBackupPrefix, stamp);
  auto result = co_await backup_folders(services, facts, partial, plan.format);
  if (!result) {
    fail(result.error());
    co_return;
  }
  const bool complete = result->complete();
  const fs::path final_dir = plan.dir / fmt::format("{}{}{}", kBackupPrefix, stamp, complete ? "" : ".incomplete");
  auto finish = [dir = plan.dir, partial, final_dir, keep = plan.keep]() -> Result<void> {
    std::error_code ec;
    fs::rename(partial, final_dir, ec);
    if (ec) return unexpected(IoError::from_errno(ec.value()));
    prune_backups(dir, final_dir, keep);
    return {};
  };
  auto finished = co_await blocking(std::move(finish));
  if (!finished) {
    fail(fmt::format("Cannot finish the backup {}: {}", display(final_dir), finished.error().text()));
    co_return;
  }
  result->target_dir = display(final_dir / fs::path(result->target_dir).filename());
  if (complete) {
    log::info(kServeLogTarget, "{}", backup_summary(*result));
  } else {
    log::warn(kServeLogTarget, "{}", backup_summary(*result));
  }
}

asio::awaitable<void> run_backup_schedule(BackupPlan plan, HostServices& services, HostFacts facts) {
  log::info(kServeLogTarget, "Backing up every {} s into {}, keeping {}", plan.every.count(), display(plan.dir),
            plan.keep);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Durations beyond what the clock can add are capped, so a huge interval never wraps into an
  // immediate or repeated run.
  auto sleep = [&](std::chrono::seconds d) -> asio::awaitable<void> {
    constexpr auto kMax = std::chrono::hours(24 * 365 * 100);
    timer.expires_after(d > kMax ? kMax : d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto first_delay = [dir = plan.dir, every = plan.every] {
    return first_backup_delay(dir, every, std::chrono::system_clock::now());
  };
  const std::chrono::seconds first = co_await blocking(std::move(first_delay));
  co_await sleep(first);
  while (true) {
    co_await take_scheduled_backup(plan, services, facts);
    co_await sleep(plan.every);
  }
}

}  // namespace vardel
