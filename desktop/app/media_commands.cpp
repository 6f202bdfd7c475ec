/*
 * Carries out the page's media commands: two imports into the office's store and one copy back out
 * of it. Both imports settle on a MediaScope and meet in import_into. The file work runs as a job
 * on the blocking pool, which holds its own copies of what it needs and returns failures as values
 * for the coroutine to turn into the answer.
 */
#include "app/media_commands.hpp"

#include <fmt/format.h>

#include "app/copy_out.hpp"
#include "common/log.hpp"
#include "media/media.hpp"
#include "office/folder.hpp"
#include "runtime/runtime.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;

CommandOutcome refuse(std::string_view sentence) { return tl::unexpected(std::string(sentence)); }

// Parsing the finished JSON text leaves stored_media_json as the one place that decides the
// record's fields.
json media_record(const StoredMedia& media) { return json::parse(stored_media_json(media)); }

boost::asio::awaitable<CommandOutcome> import_into(const HostServices& host, MediaScope scope,
                                                   std::string file_path) {
  log::info(kMediaLogTarget, "import_media request scope={} file_path={}", scope.debug_text(), file_path);
  std::optional<HostFacts> facts = running_host_facts(host);
  if (!facts) co_return refuse(kHostNotStarted);
  // file_path is copied into the job, not moved, because the failure log below still reads it.
  auto job = [office = facts->office_dir, scope, file_path]() -> Result<StoredMedia, std::string> {
    const std::filesystem::path source(file_path);
    // The page's dialogs give absolute paths; a relative one would be read from wherever the
    // program happens to run.
    if (!source.is_absolute()) return unexpected(std::string("Cannot read the file: not an absolute path"));
    auto stored = import_media_file(office, scope, source);
    if (!stored) return unexpected(stored.error().text());
    return std::move(*stored);
  };
  auto done = co_await runtime::spawn_blocking(job);
  // Two failures are folded into one here: the outer one means the pool's task failed, the inner
  // one is the import's own. Both are then logged and answered by the same branch.
  Result<StoredMedia, std::string> outcome =
      done ? std::move(*done) : Result<StoredMedia, std::string>(unexpected(done.error().text()));
  if (!outcome) {
    log::error(kMediaLogTarget, "import_media failed src={} err={}", file_path, outcome.error());
    co_return refuse(outcome.error());
  }
  co_return media_record(*outcome);
}

}  // namespace

boost::asio::awaitable<CommandOutcome> save_media_copy(const HostServices& host, std::string media_path,
                                                       std::string destination) {
  std::optional<HostFacts> facts = running_host_facts(host);
  if (!facts) co_return refuse(kHostNotStarted);
  std::optional<BoardMediaRef> ref = parse_board_media_url(media_path);
  std::optional<SegmentId> folder = ref ? SegmentId::parse(ref->folder_id) : std::nullopt;
  // A path that does not parse and a folder id that is not a valid SegmentId get the same refusal;
  // past this line both optionals may be dereferenced.
  if (!ref || !folder) co_return refuse(kNotBoardFile);
  // The directory is worked out here, from the parsed parts, so the job needs neither the host nor
  // the reference.
  auto job = [dir = scope_media_dir(MediaScope::folder(*folder), facts->office_dir, ref->kind), id = ref->id,
              destination]() -> Result<void, std::string> {
    // Always the file as it was stored, never the picture's rendition beside it.
    std::optional<std::filesystem::path> stored = find_stored_file(dir, id);
    if (!stored) return unexpected(std::string(kFileGone));
    return copy_out(*stored, destination, CopyMode::destination);
  };
  auto done = co_await runtime::spawn_blocking(job);
  if (!done) co_return refuse(fmt::format("Cannot write {}: background task failed", destination));
  // Passed on unchanged, since copy_out's sentence already names the destination.
  if (!*done) co_return refuse(done->error());
  co_return json(nullptr);
}

boost::asio::awaitable<CommandOutcome> import_media(const HostServices& host, std::string folder_id,
                                                    std::string file_path) {
  // Checked before the host is, so a malformed id gets kNoSuchCaseFile even when no host runs;
  // save_media_copy asks for the host first.
  std::optional<SegmentId> id = SegmentId::parse(folder_id);
  if (!id) co_return refuse(kNoSuchCaseFile);
  // Named first: g++ 12 destroys temporaries in a co_await's arguments twice.
  MediaScope scope = MediaScope::folder(std::move(*id));
  co_return co_await import_into(host, std::move(scope), std::move(file_path));
}

boost::asio::awaitable<CommandOutcome> import_index_media(const HostServices& host, std::string file_path) {
  MediaScope scope = MediaScope::index();
  co_return co_await import_into(host, std::move(scope), std::move(file_path));
}

void install_media_commands(Dispatcher& dispatcher, ServerState& state) {
  // The keys read in these bodies must match the schemas in commands.cpp. A key the schema lacks
  // would read as null, get would throw, and the exception's text would become the page's answer.
  dispatcher.set_body("save_media_copy", [&state](json args) {
    return save_media_copy(state.host, args["mediaPath"].get<std::string>(), args["destination"].get<std::string>());
  });
  dispatcher.set_body("import_media", [&state](json args) {
    return import_media(state.host, args["folderId"].get<std::string>(), args["filePath"].get<std::string>());
  });
  dispatcher.set_body("import_index_media", [&state](json args) {
    return import_index_media(state.host, args["filePath"].get<std::string>());
  });
}

}  // namespace vardel::desktop
