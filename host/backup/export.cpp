/*
 * Turns the stored CRDT state of a board or of the index into plain JSON records, and those into
 * Markdown text or a JSON document. decode_board and decode_index apply an update to a fresh
 * document and copy out what they need; the render functions work on those copies, not on the
 * document. Record fields are loosely typed, so readers such as json_text and json_whole_number
 * answer a missing or mistyped field with an empty string or zero instead of failing. To-do items,
 * sign-up slots, claims and card lines are sorted by time and then by id. Directory names for the
 * folders of a run are chosen separately, by backup_dir_names.
 */
#include "backup/export.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "media/media.hpp"
#include "office/fsx.hpp"
#include "office/office.hpp"

namespace vardel {
namespace {

constexpr std::uint64_t kYear10000Ms = 253402300800000ull;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The returned pointer goes into record, so it holds only while record lives unchanged. A record
// that is no object counts as having no members, which lets callers pass any JSON value.
const ExportJson* member(const ExportJson& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// is_number_integer is true for signed and unsigned values alike, so the unsigned case is settled
// first; reading a value above the signed maximum as int64_t would make it look negative.
bool is_non_negative_integer(const ExportJson& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// A double to an unsigned 64-bit integer by truncation toward zero, saturating at both ends.
std::uint64_t truncate_to_u64(double d) {
  // Casting a double outside the target range is undefined, so both ends are cut off before the
  // cast. The upper bound is 2^64 itself, as the largest uint64_t has no exact double. NaN needs
  // its own test because it fails d <= 0.
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, where only C3
// counts, which makes one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Stops at the lead byte of the character after the last wanted one, so the cut never falls inside
// a sequence; text with fewer characters comes back whole.
std::string first_code_points(std::string_view s, std::size_t count) {
  std::size_t n = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == count) break;
      ++n;
    }
  }
  return std::string(s.substr(0, i));
}

// Puts a blank line between blocks and drops blank ones, so an empty paragraph leaves no gap. Only
// the end is trimmed, because white space at the start of a block can be Markdown indentation.
void append_block(std::string& out, const std::string& block) {
  if (trim_white(block).empty()) return;
  if (!out.empty()) out += "\n\n";
  out += trim_white_end(block);
}

std::string render_list(const ydoc::XmlElementRef& list);

std::string render_children(const ydoc::XmlFragmentRef& node) {
  std::string out;
  for (const auto& child : node.children()) {
    if (const auto* text = child.as_xml_text()) {
      // Only the inserted strings are read, not the formatting that comes with them, so bold or
      // linked text is reduced to its words. Embedded values that are no strings are passed over.
      for (const auto& op : text->to_delta()) {
        const ydoc::Any* any = op.insert.as_any();
        if (any && any->as_string()) out += *any->as_string();
      }
      continue;
    }
    if (const auto* el = child.as_xml_element()) {
      std::string name = el->name();
      if (name == "hardBreak") {
        out += "  \n";
      } else if (name == "bulletList" || name == "orderedList") {
        append_block(out, render_list(*el));
      } else if (name == "horizontalRule") {
        append_block(out, "---");
      } else {
        append_block(out, render_children(*el));
      }
      continue;
    }
    if (child.as_xml_fragment()) continue;
    break;  // not an XML node: the walk ends
  }
  return out;
}

std::string render_list(const ydoc::XmlElementRef& list) {
  const bool ordered = list.name() == "orderedList";
  // The start attribute counts when it is a number or a BigInt; as a string, or when absent, it
  // leaves 1. A negative start becomes 0 either way.
  std::uint64_t start = 1;
  if (auto attr = list.get_attribute("start")) {
    if (const ydoc::Any* any = attr->as_any()) {
      if (const double* d = any->as_number()) {
        start = truncate_to_u64(*d);
      } else if (const ydoc::BigInt* b = any->as_bigint()) {
        start = b->value < 0 ? 0 : static_cast<std::uint64_t>(b->value);
      }
    }
  }
  std::vector<std::string> items;
  for (const auto& child : list.children()) {
    const auto* el = child.as_xml_element();
    if (!el) {
      if (child.as_xml_text() || child.as_xml_fragment()) continue;
      break;
    }
    // Numbers follow the items written, not the position among the children, so a skipped text
    // node leaves no hole.
    std::string marker =
        ordered ? fmt::format("{}. ", saturating_add(start, items.size())) : std::string("- ");
    // Lines after the first are indented by the marker's width, so Markdown keeps them in the
    // item: "9. " takes 3 spaces, "10. " takes 4. Empty lines stay empty. A bullet item with the
    // body "a", an empty line and "b" ends as "- a", an empty line and "  b".
    std::string indent(marker.size(), ' ');
    std::string body = render_children(*el);
    std::string joined;
    std::size_t at = 0;
    while (true) {
      auto nl = body.find('\n', at);
      std::string_view piece = std::string_view(body).substr(at, nl == std::string::npos ? nl : nl - at);
      if (!piece.empty()) joined += indent;
      joined += piece;
      if (nl == std::string::npos) break;
      joined += '\n';
      at = nl + 1;
    }
    // Leading white space goes: the first line's indent and any blank lines before it.
    std::u32string wide = decode_utf8_lossy(joined);
    std::size_t skip = 0;
    while (skip < wide.size() && is_unicode_white_space(wide[skip])) ++skip;
    items.push_back(marker + encode_utf8(std::u32string_view(wide).substr(skip)));
  }
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i];
  }
  return out;
}

template <class Compare>
void stable_sort_by(std::vector<Entry>& v, Compare cmp) {
  std::stable_sort(v.begin(), v.end(), cmp);
}

// Appends one board object to out according to its type; an unknown type adds nothing. media_file
// is the file name inside the media folder and rich_text the text already rendered. Null means
// there is none: pictures, videos and pin maps then read as missing media, and a text object falls
// back to its own content field.
void render_object_markdown(const ExportJson& record, const std::string* media_file,
                            const std::string* rich_text, std::string& out) {
  std::string kind = json_text(record, "type");
  std::string heading = json_trimmed_text(record, "heading");
  auto heading_or = [&](std::string_view fallback) {
    return heading.empty() ? std::string(fallback) : heading;
  };
  if (kind == "text") {
    if (!heading.empty()) out += fmt::format("### {}\n\n", heading);
    std::string body = rich_text ? *rich_text : json_text(record, "content");
    if (!trim_white(body).empty()) {
      out += body;
      out += "\n\n";
    }
  } else if (kind == "label") {
    out += fmt::format("## {}\n\n", json_trimmed_text(record, "content"));
  } else if (kind == "image" || kind == "video") {
    std::string caption = json_text(record, "caption");
    if (!media_file) {
      out += "(missing media)\n";
    } else if (kind == "image") {
      out += fmt::format("![{}](media/{})\n", caption, *media_file);
    } else {
      out += fmt::format("[Video: {}](media/{})\n", caption, *media_file);
    }
    if (!caption.empty()) out += fmt::format("\n_{}_\n", caption);
    out += "\n";
  } else if (kind == "pinMap") {
    std::string title = heading_or("Map");
    out += fmt::format("### {}\n\n", title);
    if (!media_file) {
      out += "(missing media)\n";
    } else {
      out += fmt::format("![{}](media/{})\n", title, *media_file);
    }
    std::size_t pins = 0;
    for (const auto& [key, value] : record.items())
      if (key.size() >= 4 && starts_with(key, "pin:") && value.is_object()) ++pins;
    if (pins > 0) out += fmt::format("\n_{} pin{}_\n", pins, pins == 1 ? "" : "s");
    out += "\n";
  } else if (kind == "document") {
    std::string file_name = json_text(record, "fileName");
    std::string title = !heading.empty() ? heading : !file_name.empty() ? file_name : "Document";
    out += fmt::format("### {}\n\n", title);
    std::string stored;
    if (const ExportJson* fp = member(record, "filePath"); fp && fp->is_string()) {
      std::string component = path_file_name(fp->get<std::string>());
      if (!component.empty()) stored = stored_file_name(component, file_name);
    }
    std::uint64_t size = json_whole_number(record, "size");
    std::string link = !file_name.empty() ? file_name : stored;
    out += fmt::format("- File: [{}](media/{}), {} bytes\n\n", link, stored, size);
  } else if (kind == "event") {
    out += fmt::format("### {}\n\n", heading_or("Event"));
    const ExportJson* et = member(record, "eventType");
    std::string et_text = et && et->is_string() ? et->get<std::string>() : std::string();
    std::string_view word = normalize_event_type(et && et->is_string() ? &et_text : nullptr);
    std::string label = word == "meeting"    ? "Meeting"
                        : word == "workshop" ? "Workshop"
                        : word == "deadline" ? "Deadline"
                                             : "Gathering";
    std::string date = json_text(record, "date");
    std::string when = date.empty() ? "(no date)" : date;
    std::string time = json_text(record, "time");
    if (!time.empty()) when += fmt::format(" at {}", time);
    const ExportJson* rp = member(record, "repeat");
    std::string repeat = rp && rp->is_string() ? rp->get<std::string>() : "none";
    if (repeat == "weekly") when += ", every week";
    if (repeat == "monthly") when += ", every month";
    if (repeat == "yearly") when += ", every year";
    out += fmt::format("- Kind: {}\n- When: {}\n", label, when);
    std::string description = json_trimmed_text(record, "content");
    if (!description.empty()) out += fmt::format("\n{}\n", description);
    out += "\n";
  } else if (kind == "todo") {
    out += fmt::format("### {}\n\n", heading_or("To-Do"));
    std::vector<Entry> items;
    for (const auto& [key, value] : record.items())
      if (key.size() >= 5 && starts_with(key, "item:") && value.is_object())
        items.emplace_back(key, &value);
    // Entries hold pointers into record, which stays untouched here, so sorting moves only keys
    // and pointers. The whole item: key serves as the id; the prefix is the same for all, so it
    // does not change the tie-break.
    stable_sort_by(items, compare_items_created_then_id);
    for (const auto& [key, item] : items) {
      const ExportJson* done = member(*item, "done");
      bool checked = done && done->is_boolean() && done->get<bool>();
      out += fmt::format("- [{}] {}\n", checked ? "x" : " ", json_text(*item, "text"));
    }
    out += "\n";
  } else if (kind == "poll") {
    out += fmt::format("### {}\n\n", heading_or("Poll"));
    auto options = poll_options(record);
    auto counts = count_poll_votes(record, options.size());
    out += "| Option | Votes |\n|---|---|\n";
    for (std::size_t i = 0; i < options.size(); ++i) {
      std::string cell;
      for (char c : options[i]) {
        // A bare | would end the table cell early, so it is escaped.
        if (c == '|') cell += '\\';
        cell += c;
      }
      out += fmt::format("| {} | {} |\n", cell, counts[i]);
    }
    out += "\n";
  } else if (kind == "contactCard") {
    out += fmt::format("### {}\n\n", json_trimmed_text(record, "name"));
    std::string role = json_trimmed_text(record, "role");
    if (!role.empty()) out += fmt::format("- Role: {}\n", role);
    out += "\n";
  } else if (kind == "folder") {
    out += fmt::format("- Folder reference: **{}**\n\n", json_text(record, "name"));
  } else if (kind == "signup") {
    out += fmt::format("### {}\n\n", heading_or("Sign-up sheet"));
    auto slots = prefixed_entries(record, "slot:");
    stable_sort_by(slots, compare_created);
    auto claims = prefixed_entries(record, "claim:");
    stable_sort_by(claims, compare_at);
    for (const auto& [slot_id, slot] : slots) {
      std::string label = json_trimmed_text(*slot, "label");
      std::string when = json_trimmed_text(*slot, "when");
      // A slot without a places number has one place, and the result always lies in 1 to 24. A
      // large unsigned value is cut to 24 before it becomes signed, where it could turn negative.
      // A double is rounded and bounded before the cast, so 2.5 gives 3 and 1e300 gives 24.
      std::int64_t places = 1;
      if (const ExportJson* p = member(*slot, "places")) {
        if (p->is_number_unsigned()) {
          places = static_cast<std::int64_t>(std::min<std::uint64_t>(p->get<std::uint64_t>(), 24));
        } else if (p->is_number_integer()) {
          places = p->get<std::int64_t>();
        } else if (p->is_number_float()) {
          double r = std::round(p->get<double>());
          places = r > 24 ? 24 : r < 1 ? 1 : static_cast<std::int64_t>(r);
        }
      }
      places = std::clamp<std::int64_t>(places, 1, 24);
      std::vector<std::string> names;
      for (const auto& [claim_id, claim] : claims) {
        const ExportJson* sid = member(*claim, "slotId");
        // slot_id has lost its slot: prefix in prefixed_entries, so it can be compared with slotId
        // directly.
        if (!sid || !sid->is_string() || sid->get<std::string>() != slot_id) continue;
        std::string name = json_trimmed_text(*claim, "name");
        if (!name.empty()) names.push_back(std::move(name));
      }
      // Claims come in order of their at time, so the earliest fill the places. With 2 places and
      // claims by A, B and C the heading says 2 of 2, A and B are numbered 1 and 2, and C follows
      // as a reserve. A claim with a blank name takes no place.
      std::size_t taken = std::min<std::size_t>(names.size(), static_cast<std::size_t>(places));
      out += fmt::format("**{}**{}, {} of {}\n\n", label, when.empty() ? "" : fmt::format(" ({})", when),
                         taken, places);
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i < taken) {
          out += fmt::format("{}. {}\n", i + 1, names[i]);
        } else {
          out += fmt::format("- Reserve: {}\n", names[i]);
        }
      }
      out += "\n";
    }
  }
}

void render_board_object(const BoardExport& board, const std::string& id, const ExportJson& record,
                         std::string& out) {
  auto media = board.media_files.find(id);
  auto rich = board.rich_text.find(id);
  render_object_markdown(record, media == board.media_files.end() ? nullptr : &media->second,
                         rich == board.rich_text.end() ? nullptr : &rich->second, out);
}

}  // namespace

// ---- Format ----------------------------------------------------------------------------------

Result<ExportFormat, std::string> parse_export_format(std::string_view text) {
  if (text == "markdown" || text == "md") return ExportFormat::markdown;
  if (text == "json") return ExportFormat::json;
  return unexpected(fmt::format("unknown export format: {}", text));
}

// ---- Shared routines -------------------------------------------------------------------------

std::string iso_timestamp(std::uint64_t ms) {
  if (ms >= kYear10000Ms) return {};
  using namespace std::chrono;
  // Traced for 90061001: one day of 86400000 leaves 3661001, which is 1 hour, 1 minute, 1 second
  // and 1 millisecond, so the text is 1970-01-02T01:01:01.001Z.
  auto days = static_cast<std::int64_t>(ms / 86400000ull);
  std::uint64_t rest = ms % 86400000ull;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     rest / 3600000, rest / 60000 % 60, rest / 1000 % 60, rest % 1000);
}

std::uint64_t export_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Maps a document value onto JSON, going down through arrays and maps. Undefined becomes null and
// bytes become an array of numbers, so the original kind of those values cannot be read back from
// the result.
ExportJson any_to_json(const ydoc::Any& v) {
  switch (v.kind()) {
    case ydoc::Any::Kind::Undefined:
    case ydoc::Any::Kind::Null:
      return nullptr;
    case ydoc::Any::Kind::Bool:
      return *v.as_bool();
    case ydoc::Any::Kind::Number: {
      double d = *v.as_number();
      // JSON has no way to write NaN or an infinity, so they become null.
      if (!std::isfinite(d)) return nullptr;
      // Whole doubles become integers, so 3.0 is written as 3 and passes the integer test of
      // json_whole_number. The upper bound is exclusive because 2^63 does not fit int64_t; larger
      // values and fractions stay doubles.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);  // -0.0 becomes 0
      return d;
    }
    case ydoc::Any::Kind::BigInt:
      return v.as_bigint()->value;
    case ydoc::Any::Kind::String:
      return *v.as_string();
    case ydoc::Any::Kind::Binary: {
      ExportJson a = ExportJson::array();
      for (auto b : *v.as_bytes()) a.push_back(static_cast<int>(b));
      return a;
    }
    case ydoc::Any::Kind::Array: {
      ExportJson a = ExportJson::array();
      for (const auto& e : *v.as_array()) a.push_back(any_to_json(e));
      return a;
    }
    case ydoc::Any::Kind::Map: {
      ExportJson o = ExportJson::object();
      for (const auto& [k, e] : *v.as_map()) o[k] = any_to_json(e);
      return o;
    }
  }
  return nullptr;
}

ExportJson document_value_to_json(const ydoc::Value& value) { return any_to_json(value.to_any()); }

// The false argument leaves non-ASCII text as UTF-8 instead of escaping it. The strict handler
// throws on invalid UTF-8, and the catch turns that into an error result, so the caller gets
// either the whole text or the reason.
Result<std::string, std::string> export_json_text(const ExportJson& value) {
  try {
    return value.dump(2, ' ', false, ExportJson::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string trim_white(std::string_view text) { return utf8_lossy(trim_white_space(text)); }

std::string trim_white_end(std::string_view text) { return utf8_lossy(trim_white_space_end(text)); }

// ---- Board -----------------------------------------------------------------------------------

std::string render_rich_text(const ydoc::XmlFragmentRef& node) { return render_children(node); }

// An empty update is a valid empty board. Other bytes are inspected first and applied only if they
// parse, and either failure ends the call, so a caller gets no partly filled board.
Result<BoardExport, std::string> decode_board(const ExportOffice& office, const Folder& folder,
                                              std::span<const std::uint8_t> update) {
  ydoc::Doc doc;
  if (!update.empty()) {
    if (auto info = ydoc::inspect_update_v1(update); !info)
      return unexpected(fmt::format("Invalid CRDT update bytes: {}", info.error().message));
    if (auto ok = doc.apply_update_v1(update); !ok)
      return unexpected(fmt::format("Failed to apply CRDT update: {}", ok.error().message));
  }
  BoardExport out;
  out.office_id = office.id;
  out.office_name = office.name;
  out.board_id = folder.id;
  out.board_name = folder.name;
  out.board_color = folder.color;
  out.created_at = iso_timestamp(folder.created_at);
  out.exported_at = iso_timestamp(export_now_ms());
  if (auto objects = doc.get_map("objects")) {
    for (const auto& [key, value] : objects->entries()) {
      ExportJson j = document_value_to_json(value);
      if (j.is_object()) {
        // The map key is the object's id and replaces any id field stored in the value, because
        // rich_text is filled under that key and render_board_markdown looks records up by it.
        j["id"] = key;
        const ExportJson* type = member(j, "type");
        if (type && type->is_string() && type->get<std::string>() == "text") {
          // A text object's body lives in a fragment of its own, named note: plus the id. When it
          // holds something, the record's content gets the XML, which the JSON output shows, and
          // rich_text gets the rendered text that the Markdown output prefers. An empty fragment
          // leaves the stored content as it was.
          if (auto note = doc.get_xml_fragment("note:" + key)) {
            std::string xml = note->to_xml_string();
            if (!xml.empty()) {
              j["content"] = xml;
              out.rich_text[key] = render_rich_text(*note);
            }
          }
        }
      }
      // Values that are not objects are kept too and show up in the JSON; the Markdown renderer
      // finds no type in them and writes nothing.
      out.objects.push_back(std::move(j));
    }
  }
  if (auto connections = doc.get_map("connections")) {
    for (const auto& [key, value] : connections->entries()) {
      ExportJson j = document_value_to_json(value);
      if (j.is_object()) j["id"] = key;
      out.connections.push_back(std::move(j));
    }
  }
  if (auto z = doc.get_array("zOrder")) {
    std::vector<std::string> ids;
    for (const auto& v : z->values()) {
      const ydoc::Any* any = v.as_any();
      if (any && any->as_string()) ids.push_back(*any->as_string());
    }
    // Each id keeps its last place: walk from the back and keep first sightings.
    std::set<std::string> seen;
    std::vector<std::string> kept;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      if (seen.insert(*it).second) kept.push_back(*it);
    // kept runs from back to front, so it is reversed again here: the ids a, b, a, c give kept as
    // c, a, b and the final order b, a, c.
    out.z_order.assign(kept.rbegin(), kept.rend());
  }
  return out;
}

std::string render_board_markdown(const BoardExport& board) {
  std::string out = fmt::format("# {}\n\n", board.board_name);
  out += fmt::format("_Exported {} from the {} office, folder id `{}`._\n\n", board.exported_at,
                     board.office_name, board.board_id);
  std::map<std::string, const ExportJson*> by_id;
  for (const auto& record : board.objects) {
    const ExportJson* id = member(record, "id");
    if (id && id->is_string()) by_id[id->get<std::string>()] = &record;
  }
  std::set<std::string> written;
  // First come the objects named in the z-order, in that order, then those it does not name, in
  // the order of the record list. written keeps the second pass from repeating the first, and an
  // id without a record is passed over.
  for (const auto& id : board.z_order) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    render_board_object(board, id, *it->second, out);
    written.insert(id);
  }
  for (const auto& record : board.objects) {
    std::string id = json_text(record, "id");
    if (written.count(id)) continue;
    render_board_object(board, id, record, out);
  }
  if (!board.connections.empty()) {
    out += "\n## Connections\n\n";
    for (const auto& thread : board.connections) {
      auto end = [&](std::string_view key) {
        const ExportJson* v = member(thread, key);
        return v && v->is_string() ? v->get<std::string>() : std::string("?");
      };
      out += fmt::format("- `{}` \u2192 `{}`\n", end("sourceObjectId"), end("targetObjectId"));
    }
  }
  return out;
}

ExportJson render_board_json(const BoardExport& board) {
  ExportJson doc = ExportJson::object();
  // updatedAt and timestamp below both carry exported_at, the moment of the export taken in
  // decode_board; updatedAt is therefore not the time of the board's last change.
  doc["appVersion"] = std::string(program_version());
  doc["board"] = ExportJson{{"color", board.board_color},
                            {"createdAt", board.created_at},
                            {"id", board.board_id},
                            {"name", board.board_name},
                            {"updatedAt", board.exported_at}};
  doc["connections"] = ExportJson::array();
  for (const auto& c : board.connections) doc["connections"].push_back(c);
  doc["objects"] = ExportJson::array();
  for (const auto& o : board.objects) doc["objects"].push_back(o);
  doc["office"] = ExportJson{{"id", board.office_id}, {"name", board.office_name}};
  doc["orderedObjectIds"] = ExportJson::array();
  for (const auto& id : board.z_order) doc["orderedObjectIds"].push_back(id);
  doc["timestamp"] = board.exported_at;
  return doc;
}

// ---- Record rules ----------------------------------------------------------------------------

std::string json_text(const ExportJson& record, std::string_view key) {
  const ExportJson* v = member(record, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string json_trimmed_text(const ExportJson& record, std::string_view key) {
  return trim_white(json_text(record, key));
}

// Strict about the type: a fraction, a negative number or a string gives 0. json_time differs in
// that it truncates a fraction: 12.7 gives 0 here and 12 there.
std::uint64_t json_whole_number(const ExportJson& record, std::string_view key) {
  const ExportJson* v = member(record, key);
  if (!v || !is_non_negative_integer(*v)) return 0;
  return v->is_number_unsigned() ? v->get<std::uint64_t>()
                                 : static_cast<std::uint64_t>(v->get<std::int64_t>());
}

std::uint64_t json_time(const ExportJson& record, std::string_view key) {
  const ExportJson* v = member(record, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return truncate_to_u64(v->get<double>());
}

// Gathers the members kept under prefix plus id, such as slot:a, and returns each id without its
// prefix and a pointer to the value. The pointers go into record, so it must outlive the list and
// stay unchanged.
std::vector<Entry> prefixed_entries(const ExportJson& record, std::string_view prefix) {
  std::vector<Entry> out;
  if (!record.is_object()) return out;
  for (const auto& [key, value] : record.items())
    if (starts_with(key, prefix) && value.is_object()) out.emplace_back(key.substr(prefix.size()), &value);
  return out;
}

// The id breaks ties, so entries with the same time come out in the same order on every run.
bool compare_created(const Entry& a, const Entry& b) {
  auto ta = json_time(*a.second, "createdAt"), tb = json_time(*b.second, "createdAt");
  return ta != tb ? ta < tb : a.first < b.first;
}

bool compare_at(const Entry& a, const Entry& b) {
  auto ta = json_time(*a.second, "at"), tb = json_time(*b.second, "at");
  return ta != tb ? ta < tb : a.first < b.first;
}

// Reads createdAt strictly, so a fractional time sorts as 0, unlike in compare_created.
bool compare_items_created_then_id(const Entry& a, const Entry& b) {
  auto ta = json_whole_number(*a.second, "createdAt"), tb = json_whole_number(*b.second, "createdAt");
  return ta != tb ? ta < tb : a.first < b.first;
}

std::vector<std::string> poll_options(const ExportJson& poll) {
  std::vector<std::string> out;
  const ExportJson* options = member(poll, "options");
  if (!options || !options->is_array()) return out;
  for (const auto& o : *options)
    if (o.is_string()) out.push_back(o.get<std::string>());
  return out;
}

// Counts one ballot per voter. The votes list is read first and the vote: members after it, so for
// a voter found in both the vote: member wins. Example with 3 options: votes holds [0] for x and
// vote:x holds [1, 1, 7]; 7 is out of range, the set folds the two 1s, and the counts are 0, 1, 0.
std::vector<std::uint64_t> count_poll_votes(const ExportJson& poll, std::size_t option_count) {
  auto selection_of = [&](const ExportJson& vote) {
    std::set<std::uint64_t> picked;
    const ExportJson* sel = member(vote, "selectedOptions");
    if (!sel || !sel->is_array()) return picked;
    for (const auto& e : *sel) {
      if (!is_non_negative_integer(e)) continue;
      auto i = e.is_number_unsigned() ? e.get<std::uint64_t>()
                                      : static_cast<std::uint64_t>(e.get<std::int64_t>());
      if (i < option_count) picked.insert(i);
    }
    return picked;
  };
  std::map<std::string, std::set<std::uint64_t>> ballots;  // the last ballot of a voter counts
  if (const ExportJson* legacy = member(poll, "votes"); legacy && (legacy->is_object() || legacy->is_array())) {
    for (const auto& vote : *legacy) {
      const ExportJson* client = member(vote, "clientId");
      if (!client || !client->is_string() || client->get<std::string>().empty()) continue;
      ballots.insert_or_assign(client->get<std::string>(), selection_of(vote));
    }
  }
  if (poll.is_object()) {
    for (const auto& [key, value] : poll.items()) {
      // A bare vote: key names no voter and is ignored. A value that is no object stores an empty
      // ballot, which wipes the voter's earlier one.
      if (key.size() <= 5 || !starts_with(key, "vote:")) continue;
      ballots.insert_or_assign(key.substr(5), value.is_object() ? selection_of(value)
                                                                : std::set<std::uint64_t>{});
    }
  }
  std::vector<std::uint64_t> counts(option_count, 0);
  for (const auto& [voter, picked] : ballots)
    for (auto i : picked) ++counts[i];
  return counts;
}

// Accepts work and open as other words for workshop and deadline; anything else, a null pointer
// included, is a gathering. The views point to literals, so they stay valid after the call.
std::string_view normalize_event_type(const std::string* text) {
  if (!text) return "gathering";
  if (*text == "workshop" || *text == "work") return "workshop";
  if (*text == "deadline" || *text == "open") return "deadline";
  if (*text == "meeting") return "meeting";
  return "gathering";
}

// Empty parts and "." are skipped, so "a/b/./" gives "b". A path with no part left, or whose last
// part is "..", has no file name and comes back whole: "/" and "a/.." are returned unchanged.
std::string path_file_name(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    std::string_view part = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::string(path);
  return std::string(parts.back());
}

// ---- Index -----------------------------------------------------------------------------------

bool compare_created_then_id(const ExportJson& a, const ExportJson& b) {
  auto ca = json_whole_number(a, "createdAt"), cb = json_whole_number(b, "createdAt");
  if (ca != cb) return ca < cb;
  return json_text(a, "id") < json_text(b, "id");
}

// Lower-cased names are compared byte by byte, not by the sorting rules of a language. Cards equal
// in name and time keep the order they had, as decode_index sorts stably.
bool compare_name_then_created(const ExportJson& a, const ExportJson& b) {
  std::string na = unicode_lower(json_text(a, "name")), nb = unicode_lower(json_text(b, "name"));
  if (na != nb) return na < nb;
  return json_whole_number(a, "createdAt") < json_whole_number(b, "createdAt");
}

Result<std::vector<ExportJson>, std::string> decode_index(std::span<const std::uint8_t> update) {
  ydoc::Doc doc;
  if (!update.empty()) {
    if (auto info = ydoc::inspect_update_v1(update); !info)
      return unexpected(fmt::format("Failed to decode index snapshot: {}", info.error().message));
    if (auto ok = doc.apply_update_v1(update); !ok)
      return unexpected(fmt::format("Failed to apply index snapshot: {}", ok.error().message));
  }
  std::vector<ExportJson> cards;
  auto root = doc.get_map("cards");
  if (!root) return cards;
  for (const auto& [key, value] : root->entries()) {
    ExportJson card = document_value_to_json(value);
    // Unlike in decode_board, values that are no objects are dropped, since each output card is
    // built field by field.
    if (!card.is_object()) continue;
    std::vector<ExportJson> lines;
    for (const auto& [k, v] : card.items()) {
      if (!starts_with(k, "line:") || !v.is_object()) continue;
      // The prefix is taken off as often as it stands there: line:line:a gives a. The id from the
      // key replaces one stored in the line.
      std::string_view id = k;
      while (starts_with(id, "line:")) id.remove_prefix(5);
      ExportJson line = v;
      line["id"] = std::string(id);
      lines.push_back(std::move(line));
    }
    std::stable_sort(lines.begin(), lines.end(), compare_created_then_id);
    // Builds a new card from a fixed set of fields, so other members are not exported, and missing
    // ones appear as an empty string or 0.
    ExportJson out = ExportJson::object();
    out["createdAt"] = json_whole_number(card, "createdAt");
    out["dept"] = json_text(card, "dept");
    out["id"] = key;
    out["lines"] = ExportJson(std::move(lines));
    out["name"] = json_text(card, "name");
    out["note"] = json_text(card, "note");
    out["org"] = json_text(card, "org");
    out["photoPath"] = json_text(card, "photoPath");
    out["role"] = json_text(card, "role");
    out["updatedAt"] = json_whole_number(card, "updatedAt");
    cards.push_back(std::move(out));
  }
  std::stable_sort(cards.begin(), cards.end(), compare_name_then_created);
  return cards;
}

std::string render_index_markdown(const ExportOffice& office, const std::vector<ExportJson>& cards,
                                  const std::map<std::string, std::string>& photo_files) {
  std::string out = "# The index\n\n";
  out += fmt::format("_Exported {} from the {} office._\n\n", iso_timestamp(export_now_ms()), office.name);
  for (const auto& card : cards) {
    std::string name = json_trimmed_text(card, "name");
    out += fmt::format("## {}\n", name.empty() ? "(no name)" : name);
    auto line = [&](std::string_view label, std::string_view key) {
      std::string v = json_trimmed_text(card, key);
      if (!v.empty()) out += fmt::format("- {}: {}\n", label, v);
    };
    line("Role", "role");
    line("Organization", "org");
    line("Department", "dept");
    if (const ExportJson* lines = member(card, "lines"); lines && lines->is_array()) {
      for (const auto& l : *lines) {
        if (!l.is_object() || l.empty()) continue;
        const ExportJson* k = member(l, "kind");
        // A line with no kind, or with one not listed below, is labelled Other; a line without a
        // value is left out.
        std::string kind = k && k->is_string() ? k->get<std::string>() : "other";
        std::string value = json_trimmed_text(l, "value");
        if (value.empty()) continue;
        std::string label = kind == "phone"     ? "Phone"
                            : kind == "signal"  ? "Signal"
                            : kind == "email"   ? "Email"
                            : kind == "address" ? "Address"
                            : kind == "handle"  ? "Handle"
                                                : "Other";
        out += fmt::format("- {}: {}\n", label, value);
      }
    }
    line("Note", "note");
    // There are three outcomes: no photoPath gives no line, a card with a file in photo_files
    // gives its place in index-media, and a card without one is marked as missing media.
    // photo_files is looked up by the card's id, not by the path.
    if (!json_trimmed_text(card, "photoPath").empty()) {
      auto found = photo_files.find(json_trimmed_text(card, "id"));
      if (found != photo_files.end()) {
        out += fmt::format("- Photograph: index-media/{}\n", found->second);
      } else {
        out += "- Photograph: (missing media)\n";
      }
    }
    out += "\n";
  }
  return out;
}

ExportJson index_json_document(const ExportOffice& office, const std::vector<ExportJson>& cards,
                               std::uint64_t now_ms) {
  ExportJson doc = ExportJson::object();
  doc["appVersion"] = std::string(program_version());
  doc["cards"] = ExportJson::array();
  for (const auto& c : cards) doc["cards"].push_back(c);
  doc["office"] = ExportJson{{"id", office.id}, {"name", office.name}};
  doc["timestamp"] = iso_timestamp(now_ms);
  return doc;
}

// ---- Backup folder names ---------------------------------------------------------------------

std::vector<std::string> backup_dir_names(const std::vector<Folder>& folders) {
  // taken holds lower-case names, because Plans and plans are one directory on a file system that
  // ignores case. It starts with the names the index uses, so no folder can claim them.
  std::set<std::string> taken = {"index.md", "index.json", "index-media"};
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& f : folders) {
    std::string name = safe_file_name(f.name, f.id);
    // The id suffix separates a clash; a second clash (a name that already carries that very
    // suffix) counts on with a number, so the names of one run always stay distinct.
    for (int attempt = 1; taken.count(unicode_lower(name)); ++attempt) {
      std::string suffix = attempt == 1 ? fmt::format(" ({})", f.id) : fmt::format(" ({} {})", f.id, attempt);
      // Head and suffix together stay within 64 characters. For the name Plans and the id f2 the
      // suffix " (f2)" has 5, so up to 59 remain for the head. If safe_file_name leaves these
      // names as they are, the second Plans becomes "Plans (f2)", or "Plans (f2 2)" when that is
      // taken too.
      std::size_t n = code_points(suffix);
      std::string base = safe_file_name(f.name, f.id);
      std::string head = n >= 64 ? std::string() : first_code_points(base, 64 - n);
      name = safe_file_name(head + suffix, f.id);
    }
    taken.insert(unicode_lower(name));
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace vardel
