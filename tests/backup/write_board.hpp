// Writes an update into a board's room of a started host, as a device's edit would arrive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/host.hpp"
#include "rooms/room.hpp"

namespace vardel::test {

inline boost::asio::awaitable<bool> write_board(HostServices& services, std::filesystem::path office,
                                                std::string id, std::vector<std::uint8_t> update) {
  RoomKind kind = RoomKind::board(id);
  auto room = co_await open_room(kind, services.sync->rooms, office, services.sync->degraded, false);
  if (!room) co_return false;
  SharedAwareness awareness;
  {
    auto state = co_await (*room)->lock();
    awareness = state->awareness;
  }
  auto doc = co_await awareness->write();
  co_return doc->doc.apply_update_v1(update).has_value();
}

}  // namespace vardel::test
