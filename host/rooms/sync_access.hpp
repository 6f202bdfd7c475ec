// The room store as the sync server sees it: SyncRoomAccess over the room table of one start of
// the sync server. Kept in a library of its own (vardel_rooms_sync) so that the room store itself
// does not depend on the WebSocket server.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rooms/room.hpp"
#include "sync/websocket.hpp"

namespace vardel {

class RoomStoreAccess final : public SyncRoomAccess {
 public:
  // `binding` is the office this start of the sync server serves; the handle keeps it.
  RoomStoreAccess(SharedRoomTable rooms, std::shared_ptr<const OfficeBinding> binding,
                  DegradedFlag degraded)
      : rooms_(std::move(rooms)), binding_(std::move(binding)), degraded_(std::move(degraded)) {}

  // Parses the name against the served office (RoomRefused), then opens and joins the room
  // (RoomOpenFailed with the room kind and the store's error text when that fails).
  boost::asio::awaitable<RoomChoice> open_and_join(std::string room_name) override;
  // Lowers the peer count; the last peer releases the room (compaction, then eviction).
  boost::asio::awaitable<void> leave(JoinedRoom& room) override;

 private:
  SharedRoomTable rooms_;
  std::shared_ptr<const OfficeBinding> binding_;
  DegradedFlag degraded_;
};

}  // namespace vardel
