/*
 * Reduces a requested room name to a RoomKind by checking the office part, then the board part,
 * and maps a kind to its store directory under the office.
 */
#include "rooms/room_kind.hpp"

#include "office/office.hpp"

namespace vardel {

std::optional<RoomKind> parse_room_name(std::string_view name, std::string_view office_id) {
  constexpr std::string_view kOffice = "office:";
  constexpr std::string_view kBoard = "board:";
  if (name.size() < kOffice.size() || name.substr(0, kOffice.size()) != kOffice) {
    return std::nullopt;
  }
  const auto slash = name.find('/', kOffice.size());
  if (slash == std::string_view::npos) return std::nullopt;
  // In "office:ab/board:x1" the slash is at 9, so the office part is the 9 - 7 = 2 characters from
  // 7, "ab".
  if (name.substr(kOffice.size(), slash - kOffice.size()) != office_id) return std::nullopt;
  const std::string_view rest = name.substr(slash + 1);
  if (rest == "index") return RoomKind::index();
  // The + 1 asks for at least one id character, so a bare "board:" is refused here.
  if (rest.size() < kBoard.size() + 1 || rest.substr(0, kBoard.size()) != kBoard) {
    return std::nullopt;
  }
  const std::string_view id = rest.substr(kBoard.size());
  if (!is_valid_id(id)) return std::nullopt;
  return RoomKind::board(std::string(id));
}

std::string display_room_kind(const RoomKind& kind) { return fmt::format("{}", kind); }

std::filesystem::path room_store_dir(const RoomKind& kind,
                                     const std::filesystem::path& office_dir) {
  if (kind.is_index()) return index_store_dir(office_dir);
  return board_store_dir(office_dir, kind.board_id);
}

}  // namespace vardel
