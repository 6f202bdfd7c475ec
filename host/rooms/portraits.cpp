/*
 * Tracks which card names each photograph and decides which files may go. `read_photographs`
 * builds the map from the stored list and the document's cards, and `record_card_names` refreshes
 * it as the document changes. For a snapshot, `list_index_photographs` scans the disk,
 * `update_portraits` reconciles map, cards and files and returns the doomed ids, and
 * `encode_portraits` gives the text to store. `delete_doomed_photographs` comes last, after that
 * text is committed, and checks each entry again because a card may have named the photograph
 * meanwhile.
 */
#include "rooms/portraits.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <ydoc/ydoc.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "office/media_kind.hpp"
#include "office/office.hpp"

namespace vardel {

namespace {

constexpr std::string_view kTarget = "vardel_host::portraits";

// Plain range tests keep the locale out of the decision; an upper-case letter makes the text no
// id.
bool is_photo_id(std::string_view s) {
  if (s.size() != 10) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}


}  // namespace

std::optional<std::string> photo_id_of(std::string_view text) {
  // The query goes first because it may itself hold slashes: `/images/ab12cd34ef.webp?from=a/b`
  // becomes `/images/ab12cd34ef.webp`, then `ab12cd34ef.webp`, then `ab12cd34ef`.
  if (auto cut = text.find_first_of("?#"); cut != std::string_view::npos) {
    text = text.substr(0, cut);
  }
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
    text = text.substr(slash + 1);
  }
  // Cutting at the first dot gives `ab12cd34ef.webp` and `ab12cd34ef.webp.tmp` the same id, one
  // way a photograph comes to have several files.
  if (auto dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  if (!is_photo_id(text)) return std::nullopt;
  return std::string(text);
}

std::string encode_portraits(const PortraitMap& map) {
  // The map iterates in ascending byte order of photo id, which is the stored order.
  Json j = Json::object();
  for (const auto& [id, p] : map) {
    // Each inner pair starts with a string, so the JSON library builds an object from these braces
    // and not an array.
    j[id] = Json{{"card", p.card ? Json(*p.card) : Json(nullptr)},
                 {"unnamedSince", p.unnamed_since ? Json(*p.unnamed_since) : Json(nullptr)}};
  }
  auto text = write_json(j, JsonLayout::compact);
  // Ids and card keys come from documents, which hold only valid UTF-8.
  return text ? *text : j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Works in two passes: the parser callback watches for repeated keys, which the finished value no
// longer shows, then the records are converted. Any fault rejects the whole list.
Result<PortraitMap, std::string> decode_portraits(std::string_view text) {
  using json = nlohmann::json;
  // The top-level object may name a photo id twice (the later one wins, as a plain parser
  // gives it); inside one record a key given twice makes the list unreadable.
  std::vector<std::set<std::string>> keys_by_depth;
  bool duplicate_field = false;
  json parsed;
  try {
    parsed = json::parse(
        text.begin(), text.end(), [&](int depth, json::parse_event_t event, json& parsed_value) {
          switch (event) {
            case json::parse_event_t::object_start:
              // One set per open object, dropped again at its end, so `card` in two different
              // records does not count as a repeat.
              keys_by_depth.emplace_back();
              break;
            case json::parse_event_t::object_end:
              if (!keys_by_depth.empty()) keys_by_depth.pop_back();
              break;
            case json::parse_event_t::key:
              // Keys of the top-level object arrive with depth 1 and those of a record with depth
              // 2, so only repeats inside a record are caught.
              if (depth >= 2 && !keys_by_depth.empty() &&
                  !keys_by_depth.back().insert(parsed_value.get<std::string>()).second) {
                duplicate_field = true;
              }
              break;
            case json::parse_event_t::array_start:
            case json::parse_event_t::array_end:
            case json::parse_event_t::value:
              break;
          }
          // Returning false would drop the value from the result; the callback only observes.
          return true;
        });
  } catch (const json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  if (duplicate_field) return tl::unexpected(std::string("a record gives a field twice"));
  if (!parsed.is_object()) return tl::unexpected(std::string("the list is not a JSON object"));

  PortraitMap map;
  // Keys are not checked to be photo ids. One that is not can match neither a card nor a file, so
  // `update_portraits` drops it.
  for (auto& [id, v] : parsed.items()) {
    // A null pointer means the key is absent, which is treated like an explicit null.
    const json* card = nullptr;
    const json* since = nullptr;
    if (v.is_object()) {
      if (auto it = v.find("card"); it != v.end()) card = &*it;
      if (auto it = v.find("unnamedSince"); it != v.end()) since = &*it;
    } else if (v.is_array()) {
      // A record may also be positional, card first and then the time, as in `["c1",null]`.
      if (v.size() != 2) {
        return tl::unexpected(
            fmt::format("the record of {} is an array of {} elements", id, v.size()));
      }
      card = &v[0];
      since = &v[1];
    } else {
      return tl::unexpected(fmt::format("the record of {} is not an object", id));
    }
    Portrait p;
    if (card != nullptr && !card->is_null()) {
      if (!card->is_string()) return tl::unexpected(fmt::format("the card of {} is not text", id));
      p.card = card->get<std::string>();
    }
    if (since != nullptr && !since->is_null()) {
      // The parser stores a non-negative integer as unsigned, so -1 and 5.0 are both refused here.
      if (!since->is_number_unsigned()) {
        return tl::unexpected(fmt::format("unnamedSince of {} is not an unsigned integer", id));
      }
      p.unnamed_since = since->get<std::uint64_t>();
    }
    map[id] = std::move(p);
  }
  return map;
}

// Zero also stands for an unknown time, and `update_portraits` leaves such cards out when it looks
// for the earliest one.
std::uint64_t read_created_at(const ydoc::Any& map, std::string_view key) {
  const ydoc::Any* v = map.get(key);
  if (v == nullptr) return 0;
  if (const auto* b = v->as_bigint())
    return b->value < 0 ? 0 : static_cast<std::uint64_t>(b->value);
  if (const auto* d = v->as_number()) {
    if (!(*d > 0)) return 0;  // NaN too
    // The bound is 2^64. Casting a double that large to a 64-bit integer is undefined, so it is
    // capped first.
    if (*d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*d);
  }
  return 0;
}

CardPhoto read_card_photo(std::string card_id, const ydoc::Value& value) {
  CardPhoto c;
  c.card_id = std::move(card_id);
  ydoc::Any plain = value.to_any();
  // An entry that is not a map still yields a card, with no photograph and time 0, so that its id
  // counts as live.
  if (!plain.as_map()) plain = ydoc::Any(ydoc::AnyMap{});
  if (const ydoc::Any* path = plain.get("photoPath")) {
    if (const auto* s = path->as_string()) c.photo_id = photo_id_of(*s);
  }
  c.created_at = read_created_at(plain, "createdAt");
  return c;
}

std::vector<CardPhoto> collect_card_photos(const ydoc::Doc& doc) {
  std::vector<CardPhoto> out;
  auto cards = doc.get_map("cards");
  if (!cards) return out;
  // Cards without a photograph are kept too: their ids show that the card still exists.
  for (auto& [key, value] : cards->entries()) out.push_back(read_card_photo(key, value));
  return out;
}

void record_card_names(PortraitMap& map, const std::vector<CardPhoto>& cards) {
  for (const auto& c : cards) {
    // A card that stops naming a photograph leaves the old entry's `card` in place. That is how a
    // photograph removed from a living card, which gets the grace period, is told from one whose
    // card was deleted.
    if (!c.photo_id) continue;
    auto& p = map[*c.photo_id];
    p.card = c.card_id;
    p.unnamed_since.reset();
  }
}

// Call `record_card_names` first; otherwise a photograph taken over by another card still points
// to its former, deleted one.
bool has_orphaned_portrait(const PortraitMap& map, const std::vector<CardPhoto>& cards) {
  std::set<std::string_view> ids;
  for (const auto& c : cards) ids.insert(c.card_id);
  for (const auto& [id, p] : map) {
    if (p.card && !ids.contains(*p.card)) return true;
  }
  return false;
}

std::unique_ptr<IndexPortraits> read_photographs(const std::filesystem::path& office_dir,
                                                 const std::optional<std::string>& stored,
                                                 const ydoc::Doc& doc) {
  auto out = std::make_unique<IndexPortraits>();
  out->office_dir = office_dir;
  // Nobody else can reach the object yet, so this never waits; it keeps to the rule that the map
  // is touched under its mutex.
  std::lock_guard lk(out->mutex);
  if (stored) {
    auto m = decode_portraits(*stored);
    if (m) {
      out->map = std::move(*m);
    } else {
      log::warn(kTarget, "Cannot read the photographs' list: {}", m.error());
    }
  }
  // Comes after the stored list is in place, so what the document says now overrides it and clears
  // the unnamed time of named photographs.
  record_card_names(out->map, collect_card_photos(doc));
  return out;
}

std::optional<PhotoListing> list_index_photographs(const std::filesystem::path& office_dir) {
  PhotoListing listing;
  for (MediaKind kind : kMediaKinds) {
    const auto dir = index_media_kind_dir(office_dir, kind);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      // A missing directory just holds no files. Other failures give up the whole listing, because
      // `update_portraits` would drop unnamed entries whose files were not seen, and their grace
      // period would start again.
      if (errno == ENOENT) continue;
      log::warn(kTarget, "Cannot list the index's photographs: {}", IoError::last().text());
      return std::nullopt;
    }
    for (;;) {
      // `readdir` returns null both at the end and on failure; only `errno` tells them apart, so
      // it is cleared before each call.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          // Taken before `closedir`, which may change `errno`.
          const auto err = IoError::last();
          ::closedir(d);
          log::warn(kTarget, "Cannot list the index's photographs: {}", err.text());
          return std::nullopt;
        }
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!is_valid_utf8(name)) continue;
      auto id = photo_id_of(name);
      if (!id) continue;
      const auto path = dir / std::string(name);
      struct stat st {};
      // `lstat` does not follow symbolic links, so the regular-file test below skips links as well
      // as directories.
      if (::lstat(path.c_str(), &st) != 0) {
        const auto err = IoError::last();
        ::closedir(d);
        log::warn(kTarget, "Cannot list the index's photographs: {}", err.text());
        return std::nullopt;
      }
      if (!S_ISREG(st.st_mode)) continue;
      std::uint64_t ms = 0;
      // A time before 1970 becomes 0, since the cast would turn a negative one into a huge value.
      // 1700000000 s and 250000000 ns give 1700000000250.
      if (st.st_mtim.tv_sec >= 0) {
        ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
      }
      auto [it, fresh] = listing.try_emplace(*id);
      it->second.paths.push_back(path);
      // A new record starts at 0, which would win every minimum, so the first file sets the time
      // outright.
      it->second.modified_ms = fresh ? ms : std::min(it->second.modified_ms, ms);
    }
    ::closedir(d);
  }
  return listing;
}

std::vector<std::string> update_portraits(PortraitMap& map, const std::vector<CardPhoto>& cards,
                                          bool complete, const PhotoListing& listing,
                                          std::uint64_t now) {
  record_card_names(map, cards);
  std::set<std::string_view> card_ids;
  std::set<std::string> named;
  for (const auto& c : cards) {
    card_ids.insert(c.card_id);
    if (c.photo_id) named.insert(*c.photo_id);
  }
  // Forgets photographs with neither a card nor a file; there is nothing left to delete for them.
  std::erase_if(
      map, [&](const auto& e) { return !named.contains(e.first) && !listing.contains(e.first); });
  // An incomplete document may lack the very card that names a file, so files are adopted only
  // from a complete one.
  if (complete) {
    std::uint64_t t0 = 0;
    for (const auto& c : cards) {
      if (c.created_at != 0 && (t0 == 0 || c.created_at < t0)) t0 = c.created_at;
    }
    if (t0 != 0) {
      for (const auto& [id, files] : listing) {
        // Only files newer than the earliest known card are adopted: with `t0` 1000, a file at
        // 1500 gets an entry and one at 1000 is left alone. Adopted entries have no card, so they
        // can only go by age.
        if (files.modified_ms > t0 && !map.contains(id)) map.emplace(id, Portrait{});
      }
    }
  }
  std::vector<std::string> doomed;
  std::size_t newly_unnamed = 0;
  for (auto& [id, p] : map) {
    if (named.contains(id)) continue;
    const bool card_gone = p.card && !card_ids.contains(*p.card);
    // A recorded card that is missing from the list dooms its photograph at once, even when
    // `complete` is false; age counts only when it is true.
    if (!card_gone && !complete) continue;
    // Set once and kept by later runs, so the grace period runs from the first sighting until
    // `record_card_names` clears it.
    if (!p.unnamed_since) p.unnamed_since = now;
    // If the clock was set back, the unsigned subtraction would wrap and doom the photograph at
    // once; it counts as 0 instead.
    const std::uint64_t elapsed = *p.unnamed_since > now ? 0 : now - *p.unnamed_since;
    if (card_gone || elapsed >= kPortraitGraceMs) {
      // The entry stays in the map until its files are gone, so a failed deletion is tried again
      // after a later snapshot.
      doomed.push_back(id);
    } else if (*p.unnamed_since == now) {
      ++newly_unnamed;
    }
  }
  if (newly_unnamed > 0) {
    log::info(kTarget,
              "The index has {} more photograph(s) that no card names. The host deletes each one "
              "in 30 days unless a card names it first.",
              newly_unnamed);
  }
  return doomed;
}

void delete_doomed_photographs(IndexPortraits& portraits, const std::vector<DoomedPhoto>& doomed) {
  std::lock_guard lk(portraits.mutex);
  for (const auto& d : doomed) {
    auto it = portraits.map.find(d.id);
    // `record_card_names` clears `unnamed_since`, so an empty one means that a card has named the
    // photograph since it was judged.
    if (it == portraits.map.end() || !it->second.unnamed_since) continue;
    bool all_gone = true;
    for (const auto& path : d.files.paths) {
      if (::unlink(path.c_str()) != 0) {
        log::warn(kTarget, "Cannot delete the photograph {} from the index: {}", d.id,
                  IoError::last().text());
        // The entry is kept, and the next listing holds only the files that remain. A file that
        // had already vanished ends up here too.
        all_gone = false;
        break;
      }
    }
    if (!all_gone) continue;
    log::info(kTarget, "Deleted the photograph {} from the index: no card names it.", d.id);
    // Changes only the map in memory. The list stored before the deletion still has the entry, and
    // a later `update_portraits` drops it if neither a card nor a file has the id.
    portraits.map.erase(it);
  }
}

}  // namespace vardel
