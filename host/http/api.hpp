// The JSON API of the host: session, health, the case-file list and its changes, deletion and
// statistics, and the router that puts them behind the gates.
//
// Every handler receives the `RouterState` of the host start that built the router; the facts in
// it are those of that start. Handlers never hold the `FolderStore` lock across room work or a
// directory removal.
//
// Log target "vardel_host::http_server".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "http/api_error.hpp"
#include "http/host.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "office/folder.hpp"
#include "rooms/room.hpp"

namespace vardel {

struct RouterState {
  HostFacts facts;
  std::shared_ptr<FolderStore> folders;
  std::shared_ptr<SyncServerState> sync;
  std::shared_ptr<DeferredRemovals> removals;
};

// A case file's directory whose removal waits until its board room has left memory: deleting a
// case file while devices still edit its board must not pull the room's database out from under
// the open room, nor let the room's last write bring the directory back.
//
// Thread safety: every member may be called from any thread.
class DeferredRemovals : public std::enable_shared_from_this<DeferredRemovals> {
 public:
  explicit DeferredRemovals(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)) {}
  // Removes `dir` once every handle of `room` is gone; checks every `period`. The object must be
  // owned by a shared_ptr (its watcher keeps it alive while directories wait).
  void add(std::weak_ptr<void> room, std::filesystem::path dir);
  // Removes the directories whose room is gone now (blocking); gives how many wait still.
  std::size_t sweep();
  std::size_t waiting() const;

  std::chrono::milliseconds period{2000};

 private:
  struct Entry {
    std::weak_ptr<void> room;
    std::filesystem::path dir;
  };
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool watching_ = false;
};

// --- handlers ---
boost::asio::awaitable<HttpResponse> get_session(const RouterState& state, HttpRequest& request);
HttpResponse get_health(const RouterState& state);
boost::asio::awaitable<HttpResponse> get_folders(const RouterState& state);
boost::asio::awaitable<HttpResponse> post_folder(const RouterState& state, HttpRequest& request);
boost::asio::awaitable<HttpResponse> patch_folder(const RouterState& state, HttpRequest& request);
boost::asio::awaitable<HttpResponse> delete_folder(const RouterState& state, HttpRequest& request);
boost::asio::awaitable<HttpResponse> get_folder_stats(const RouterState& state);

// 200 with the case file as a compact object, or the error's answer.
HttpResponse folder_reply(const Result<Folder, ApiError>& result);

// --- statistics ---
struct StatsEvent {
  std::string date;
  std::string repeat;
  std::string event_type;
  bool operator==(const StatsEvent&) const = default;
};

struct FolderStats {
  std::uint32_t object_count = 0;
  std::uint32_t note_count = 0;
  std::uint32_t media_count = 0;
  std::uint32_t pin_map_count = 0;
  std::uint32_t poll_count = 0;
  std::uint32_t todo_count = 0;
  std::uint32_t link_count = 0;
  std::uint32_t event_count = 0;
  std::uint32_t contact_count = 0;
  std::uint32_t signup_count = 0;
  std::uint32_t document_count = 0;
  std::uint32_t connection_count = 0;
  std::uint64_t last_updated_at = 0;
  std::vector<StatsEvent> events;
  bool operator==(const FolderStats&) const = default;
};

Json folder_stats_json(const FolderStats& stats);

// The counts of a board given as one whole-document update; never fails (an update that does
// not decode counts nothing).
FolderStats count_board_records(const std::vector<std::uint8_t>& update);

struct RoomSnapshot {
  std::vector<std::uint8_t> update;  // the whole document as one update (v1)
  bool whole = true;                 // false when the room's load met an unreadable change
};

// A room's whole document read through the running sync server without joining it; the room's
// release is scheduled RELEASE_DELAY later. Fails with "WebSocket server not started" or the
// room's opening error.
boost::asio::awaitable<Result<RoomSnapshot, std::string>> snapshot_room_state(
    std::shared_ptr<SyncServerState> sync, RoomKind kind);
// The same for a case file's board; "not a folder id" for an id that is not 1-64 of [0-9a-z].
boost::asio::awaitable<Result<RoomSnapshot, std::string>> snapshot_folder_board(
    std::string folder_id, std::shared_ptr<SyncServerState> sync);

inline constexpr std::chrono::milliseconds RELEASE_DELAY{60'000};

// --- the router ---
// Builds the route table around a new FolderStore for the office; does no I/O.
std::shared_ptr<Router> build_router(const HostFacts& facts, std::shared_ptr<SyncServerState> sync,
                                     std::shared_ptr<DeferredRemovals> removals,
                                     const HttpLimits& limits = {});

}  // namespace vardel
