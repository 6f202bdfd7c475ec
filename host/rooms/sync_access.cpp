/*
 * Joins a peer to the room its name selects and later gives that place back, the handle in
 * JoinedRoom carrying the room from one call to the other.
 */
#include "rooms/sync_access.hpp"

#include <optional>

namespace vardel {

boost::asio::awaitable<RoomChoice> RoomStoreAccess::open_and_join(std::string room_name) {
  auto kind = parse_room_name(room_name, binding_->office_id);
  if (!kind) co_return RoomChoice(RoomRefused{binding_->office_id});
  auto room = co_await open_room(*kind, rooms_, binding_->office_dir, degraded_, true);
  if (!room) co_return RoomChoice(RoomOpenFailed{display_room_kind(*kind), room.error()});
  std::optional<SessionRoom> session;
  {
    auto g = co_await (*room)->lock();
    session.emplace(SessionRoom{g->awareness, g->broadcast->sender});
  }
  co_return RoomChoice(JoinedRoom{std::move(*session), display_room_kind(*kind), *room});
}

boost::asio::awaitable<void> RoomStoreAccess::leave(JoinedRoom& joined) {
  auto room = std::static_pointer_cast<runtime::Mutex<RoomState>>(joined.handle);
  if (!room) co_return;
  // Emptied before the wait, so a second leave of the same JoinedRoom finds null and does not
  // count the peer out twice.
  joined.handle.reset();
  co_await leave_room(rooms_, std::move(room));
}

}  // namespace vardel
