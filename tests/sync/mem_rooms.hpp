// An in-memory room store for the sync server's tests: rooms live while a peer is in them and
// keep nothing on disk. Room names are checked the way the host checks them:
// "office:<officeId>/board:<boardId>" or "office:<officeId>/index", ids of [0-9a-z]{1,64}.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sync/websocket.hpp"

namespace vardel::testing {

inline bool is_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// "board:<id>" or "index" for a room of `office_id`, none otherwise.
inline std::optional<std::string> parse_test_room(std::string_view name,
                                                  std::string_view office_id) {
  const std::string prefix = "office:" + std::string(office_id) + "/";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto rest = name.substr(prefix.size());
  if (rest == "index") return std::string(rest);
  if (rest.substr(0, 6) == "board:" && is_id(rest.substr(6))) return std::string(rest);
  return std::nullopt;
}

struct MemRoom {
  SharedAwareness awareness = std::make_shared<runtime::RwLock<RoomAwareness>>();
  RoomSender sender = make_room_sender();
  ydoc::Subscription doc_subscription;
  ydoc::Awareness::Subscription awareness_subscription;
  int peers = 0;

  MemRoom() {
    // A new lock is free: registering the observers cannot wait.
    auto guard = awareness->try_write();
    RoomSender tx = sender;
    doc_subscription = (*guard)->doc.observe_update_v1(
        [tx](std::span<const std::uint8_t> update) { broadcast_doc_update(tx, update); });
    awareness_subscription =
        (*guard)->awareness.observe([tx](const ydoc::Awareness& a, const ydoc::AwarenessChange& c) {
          encode_awareness_update(tx, a, c);
        });
  }
};

class MemRoomAccess final : public SyncRoomAccess {
 public:
  explicit MemRoomAccess(std::string office_id) : office_id_(std::move(office_id)) {}

  boost::asio::awaitable<RoomChoice> open_and_join(std::string room_name) override {
    auto kind = parse_test_room(room_name, office_id_);
    if (!kind) co_return RoomRefused{office_id_};
    if (*kind == fail_kind_) co_return RoomOpenFailed{*kind, "the test says no"};
    std::lock_guard lock(mutex_);
    auto& room = rooms_[*kind];
    if (!room) room = std::make_shared<MemRoom>();
    ++room->peers;
    co_return JoinedRoom{SessionRoom{room->awareness, room->sender}, *kind, room};
  }

  boost::asio::awaitable<void> leave(JoinedRoom& joined) override {
    std::lock_guard lock(mutex_);
    auto room = std::static_pointer_cast<MemRoom>(joined.handle);
    if (room->peers > 0) --room->peers;
    if (room->peers == 0) rooms_.erase(joined.kind_text);
    ++leaves_;
    co_return;
  }

  // A room kind whose open fails ("board:<id>" or "index").
  void fail_opening(std::string kind) { fail_kind_ = std::move(kind); }
  int leaves() const {
    std::lock_guard lock(mutex_);
    return leaves_;
  }
  std::shared_ptr<MemRoom> room(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(kind);
    return it == rooms_.end() ? nullptr : it->second;
  }

 private:
  std::string office_id_;
  std::string fail_kind_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MemRoom>> rooms_;
  int leaves_ = 0;
};

}  // namespace vardel::testing
