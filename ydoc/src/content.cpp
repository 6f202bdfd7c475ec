// Item contents: lengths, splitting, merging and the v1 byte layout of every content kind.
// Lengths of strings are UTF-16 code units because Yjs clocks count JavaScript string units.
#include <cstring>

#include "core.hpp"

namespace ydoc::detail {

namespace {
constexpr const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
}

std::uint64_t utf16_len(std::string_view s, bool& ascii) {
  std::uint64_t n = 0;
  ascii = true;
  for (unsigned char c : s) {
    if (c < 0x80) {
      ++n;
    } else {
      ascii = false;
      if ((c & 0xC0) == 0xC0) n += (c >= 0xF0) ? 2 : 1;  // lead bytes only
    }
  }
  return n;
}

std::size_t utf8_offset(std::string_view s, std::uint64_t u16, bool& mid_pair) {
  mid_pair = false;
  std::size_t i = 0;
  std::uint64_t n = 0;
  while (i < s.size() && n < u16) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t w = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint64_t units = w == 4 ? 2 : 1;
    if (n + units > u16) {
      mid_pair = true;
      return i;
    }
    n += units;
    i += w;
  }
  return i;
}

std::uint64_t content_length(const Content& c) {
  switch (c.kind) {
    case ContentKind::String: {
      bool a;
      return utf16_len(c.str(), a);
    }
    case ContentKind::Json:
    case ContentKind::Any:
      return c.extra() ? c.extra()->values.size() : 0;
    default:
      return 1;
  }
}

// The right part of a string split at a UTF-16 offset, as JavaScript's slice() followed by
// UTF-8 encoding gives it (a lone low surrogate becomes U+FFFD).
static std::string string_tail(std::string_view s, bool ascii, std::uint64_t offset) {
  if (ascii) return std::string(s.substr(static_cast<std::size_t>(offset)));
  bool mid = false;
  std::size_t b = utf8_offset(s, offset, mid);
  if (!mid) return std::string(s.substr(b));
  return std::string(kReplacement) + std::string(s.substr(b + 4));
}

Content content_splice(Content& c, std::uint64_t offset) {
  Content r;
  r.kind = c.kind;
  switch (c.kind) {
    case ContentKind::String: {
      std::string_view whole = c.str();
      if (c.ascii) {
        r.set_str(whole.substr(static_cast<std::size_t>(offset)));
        r.ascii = true;
        std::string left(whole.substr(0, static_cast<std::size_t>(offset)));
        c.set_str(left);
        c.ascii = true;
      } else {
        bool mid = false;
        std::size_t b = utf8_offset(whole, offset, mid);
        std::string left, right;
        if (mid) {
          // Yjs replaces both halves of a split surrogate pair with U+FFFD so that neither side
          // encodes an invalid string.
          right = std::string(kReplacement) + std::string(whole.substr(b + 4));
          left = std::string(whole.substr(0, b)) + kReplacement;
        } else {
          right = std::string(whole.substr(b));
          left = std::string(whole.substr(0, b));
        }
        r.set_str(right);
        c.set_str(left);
        utf16_len(c.str(), c.ascii);
        utf16_len(r.str(), r.ascii);
      }
      break;
    }
    case ContentKind::Json:
    case ContentKind::Any: {
      auto& v = c.x().values;
      auto& rv = r.x().values;
      rv.assign(std::make_move_iterator(v.begin() + static_cast<std::ptrdiff_t>(offset)),
                std::make_move_iterator(v.end()));
      v.resize(static_cast<std::size_t>(offset));
      break;
    }
    default:
      // Deleted content carries no payload (its length is the item's); the other kinds have
      // length 1 and are never split.
      break;
  }
  return r;
}

bool content_merge(Content& left, Content& right) {
  if (left.kind != right.kind) return false;
  switch (left.kind) {
    case ContentKind::Deleted:
      return true;
    case ContentKind::String: {
      bool a = left.ascii && right.ascii;
      left.append_str(right.str());
      left.ascii = a;
      return true;
    }
    case ContentKind::Json:
    case ContentKind::Any: {
      auto& lv = left.x().values;
      auto& rv = right.x().values;
      lv.insert(lv.end(), std::make_move_iterator(rv.begin()), std::make_move_iterator(rv.end()));
      return true;
    }
    default:
      return false;
  }
}

static bool js_truthy(const Any& a) {
  switch (a.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null:
      return false;
    case Any::Kind::Bool:
      return *a.as_bool();
    case Any::Kind::Number: {
      double d = *a.as_number();
      return d == d && d != 0;
    }
    case Any::Kind::BigInt:
      return a.as_bigint()->value != 0;
    case Any::Kind::String:
      return !a.as_string()->empty();
    default:
      return true;
  }
}

// The options Yjs writes for a sub-document: what survives making a Doc from the read options.
static Any doc_options(const Any& opts) {
  AnyMap out;
  if (const Any* g = opts.get("gc"); g && !g->is_undefined() && !js_truthy(*g))
    out.emplace_back("gc", false);
  if (const Any* a = opts.get("autoLoad"); a && js_truthy(*a)) out.emplace_back("autoLoad", true);
  if (const Any* m = opts.get("meta"); m && !m->is_undefined() && !m->is_null())
    out.emplace_back("meta", *m);
  return Any(std::move(out));
}

static std::string json_text(const Any& a) { return a.to_json(); }

void write_content(Encoder& e, const Item& item, std::uint64_t offset) {
  const Content& c = item.content;
  switch (c.kind) {
    case ContentKind::Deleted:
      e.write_var_uint(item.length - offset);
      return;
    case ContentKind::Json: {
      const auto& v = c.extra()->values;
      e.write_var_uint(v.size() - offset);
      for (std::size_t i = static_cast<std::size_t>(offset); i < v.size(); ++i)
        e.write_var_string(v[i].is_undefined() ? std::string("undefined") : json_text(v[i]));
      return;
    }
    case ContentKind::Binary:
      e.write_var_uint8_array(c.extra()->bytes);
      return;
    case ContentKind::String:
      if (offset == 0)
        e.write_var_string(c.str());
      else
        e.write_var_string(string_tail(c.str(), c.ascii, offset));
      return;
    case ContentKind::Embed:
      e.write_var_string(json_text(c.extra()->value));
      return;
    case ContentKind::Format:
      e.write_var_string(c.extra()->key);
      e.write_var_string(json_text(c.extra()->value));
      return;
    case ContentKind::Type:
      e.write_var_uint(static_cast<std::uint8_t>(c.type()->kind));
      if (c.type()->kind == TypeKind::XmlElement || c.type()->kind == TypeKind::XmlHook)
        e.write_var_string(c.type()->name);
      return;
    case ContentKind::Any: {
      const auto& v = c.extra()->values;
      e.write_var_uint(v.size() - offset);
      for (std::size_t i = static_cast<std::size_t>(offset); i < v.size(); ++i) e.write_any(v[i]);
      return;
    }
    case ContentKind::Doc:
      e.write_var_string(c.extra()->key);
      e.write_any(doc_options(c.extra()->value));
      return;
    case ContentKind::Gc:
    case ContentKind::Skip:
      return;
  }
}

#define YTRY(var, expr) \
  auto var = (expr);    \
  if (!var) return tl::unexpected(std::move(var.error()))

Result<Content> read_content(Decoder& d, std::uint8_t info, DocImpl* doc) {
  Content c;
  switch (info & 0x1F) {
    case 1: {
      c.kind = ContentKind::Deleted;
      return c;  // the caller reads the length
    }
    case 2: {
      c.kind = ContentKind::Json;
      YTRY(n, d.read_var_uint());
      if (*n > d.remaining()) return make_error(ErrorCode::EndOfBuffer, "JSON count beyond input");
      auto& v = c.x().values;
      v.reserve(static_cast<std::size_t>(*n));
      for (std::uint64_t i = 0; i < *n; ++i) {
        YTRY(s, d.read_var_string_view());
        if (*s == "undefined") {
          v.emplace_back(Undefined{});
        } else {
          Any a;
          if (!Any::parse_json(*s, a))
            return make_error(ErrorCode::InvalidJson, "bad JSON content");
          v.push_back(std::move(a));
        }
      }
      return c;
    }
    case 3: {
      c.kind = ContentKind::Binary;
      YTRY(b, d.read_var_uint8_array());
      c.x().bytes.assign(b->begin(), b->end());
      return c;
    }
    case 4: {
      YTRY(s, d.read_var_string_view());
      if (s->size() > 0xFFFFFFFFu)
        return make_error(ErrorCode::InvalidStruct, "string beyond 4 GiB");
      c.set_str(*s);
      for (unsigned char ch : *s)
        if (ch >= 0x80) {
          c.ascii = false;
          break;
        }
      return c;
    }
    case 5: {
      c.kind = ContentKind::Embed;
      YTRY(s, d.read_var_string_view());
      if (!Any::parse_json(*s, c.x().value))
        return make_error(ErrorCode::InvalidJson, "bad embed JSON");
      return c;
    }
    case 6: {
      c.kind = ContentKind::Format;
      YTRY(k, d.read_var_string());
      c.x().key = std::move(*k);
      YTRY(s, d.read_var_string_view());
      if (!Any::parse_json(*s, c.x().value))
        return make_error(ErrorCode::InvalidJson, "bad format JSON");
      return c;
    }
    case 7: {
      YTRY(ref, d.read_var_uint());
      if (*ref > 6) return make_error(ErrorCode::UnexpectedValue, "unknown type ref");
      auto kind = static_cast<TypeKind>(*ref);
      Type* t = doc->new_type(kind);
      if (kind == TypeKind::XmlElement || kind == TypeKind::XmlHook) {
        YTRY(name, d.read_var_string());
        t->name = std::move(*name);
      }
      c.set_type(t);
      return c;
    }
    case 8: {
      c.kind = ContentKind::Any;
      YTRY(n, d.read_var_uint());
      if (*n > d.remaining()) return make_error(ErrorCode::EndOfBuffer, "any count beyond input");
      auto& v = c.x().values;
      v.reserve(static_cast<std::size_t>(*n));
      for (std::uint64_t i = 0; i < *n; ++i) {
        YTRY(a, d.read_any());
        v.push_back(std::move(*a));
      }
      return c;
    }
    case 9: {
      c.kind = ContentKind::Doc;
      YTRY(g, d.read_var_string());
      c.x().key = std::move(*g);
      YTRY(o, d.read_any());
      c.x().value = std::move(*o);
      return c;
    }
    default:
      return make_error(ErrorCode::UnexpectedValue,
                        "unknown content ref " + std::to_string(info & 0x1F));
  }
}

void write_item(Encoder& e, const Item& s, std::uint64_t offset) {
  if (s.kind == StructKind::Gc) {
    e.write_u8(0);
    e.write_var_uint(s.length - offset);
    return;
  }
  if (s.kind == StructKind::Skip) {
    e.write_u8(10);
    e.write_var_uint(s.length - offset);
    return;
  }
  bool has_origin = offset > 0 || s.has_origin;
  Id origin = offset > 0 ? Id{s.id.client, s.id.clock + offset - 1} : s.origin;
  std::uint8_t info = static_cast<std::uint8_t>(static_cast<std::uint8_t>(s.content.kind) & 0x1F) |
                      (has_origin ? 0x80 : 0) | (s.has_right_origin ? 0x40 : 0) |
                      (s.parent_sub ? 0x20 : 0);
  e.write_u8(info);
  if (has_origin) {
    e.write_var_uint(origin.client);
    e.write_var_uint(origin.clock);
  }
  if (s.has_right_origin) {
    e.write_var_uint(s.right_origin.client);
    e.write_var_uint(s.right_origin.clock);
  }
  if (!has_origin && !s.has_right_origin) {
    if (s.parent && s.parent->is_root) {
      e.write_var_uint(1);
      e.write_var_string(s.parent->name);
    } else if (s.parent && s.parent->item) {
      e.write_var_uint(0);
      e.write_var_uint(s.parent->item->id.client);
      e.write_var_uint(s.parent->item->id.clock);
    } else {
      // Not yet integrated: the parent is still the decoded id.
      e.write_var_uint(0);
      e.write_var_uint(s.origin.client);
      e.write_var_uint(s.origin.clock);
    }
    if (s.parent_sub) e.write_var_string(*s.parent_sub);
  }
  write_content(e, s, offset);
}

}  // namespace ydoc::detail
