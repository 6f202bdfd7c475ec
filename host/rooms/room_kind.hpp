// Room names and room kinds.
//
// A device names the room it wants with `office:<officeId>/board:<boardId>` or
// `office:<officeId>/index`. Once its office part matches the served office the name reduces to a
// RoomKind, whose text form ("board:<id>" or "index") prefixes every key of the room's database
// and labels the room in log lines. Everything here is pure: no file, lock or network.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vardel {

// Which room: the board of one case file, or the index of people. A plain value, compared and
// hashed as a whole.
struct RoomKind {
  enum class Tag { board, index };
  Tag tag = Tag::index;
  std::string board_id;  // only for Tag::board: 1 to 64 of [0-9a-z]

  static RoomKind board(std::string id) { return RoomKind{Tag::board, std::move(id)}; }
  static RoomKind index() { return RoomKind{Tag::index, {}}; }
  bool is_index() const { return tag == Tag::index; }
  bool operator==(const RoomKind&) const = default;
};

// The kind, or none when the name is refused (wrong grammar, another office, a bad board id).
// Case-sensitive, byte for byte; nothing may follow "index" or the board id.
std::optional<RoomKind> parse_room_name(std::string_view room_name, std::string_view office_id);

// "index" or "board:<id>".
std::string display_room_kind(const RoomKind& kind);

// <office>/boards/<id>/yjs or <office>/index/yjs. Builds the path only.
std::filesystem::path room_store_dir(const RoomKind& kind, const std::filesystem::path& office_dir);

}  // namespace vardel

template <>
struct std::hash<vardel::RoomKind> {
  std::size_t operator()(const vardel::RoomKind& k) const noexcept {
    return k.tag == vardel::RoomKind::Tag::index ? 0x9e3779b97f4a7c15ULL
                                                 : std::hash<std::string>{}(k.board_id);
  }
};

template <>
struct fmt::formatter<vardel::RoomKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::RoomKind& k, Ctx& ctx) const {
    if (k.is_index()) return fmt::formatter<std::string_view>::format("index", ctx);
    return fmt::format_to(ctx.out(), "board:{}", k.board_id);
  }
};
