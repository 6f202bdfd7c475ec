/*
 * Converts multicast DNS packets to Message values and back. parse_message drives a Reader, a
 * bounds-checked cursor over the whole packet, and stops at the first malformed field.
 * encode_message drives a Writer, which collects bytes, remembers where names were written so
 * later ones can point at them, and keeps the first error for a single check at the end. Record
 * data has one reader and one writer switch, read_record and write_rdata, and a type added to one
 * needs its counterpart in the other. canonical_rdata uses the same writer without compression.
 */
#include "mdns/dns_message.hpp"

#include <algorithm>
#include <map>

namespace vardel::mdns {
namespace {

// Counted as on the wire: one length byte for each label, its bytes, and the closing zero byte.
constexpr std::size_t kMaxName = 255;
constexpr int kMaxPointerHops = 32;
constexpr std::size_t kMaxPacket = 9000;

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 labels pass through
// untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool labels_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The integer reads are big-endian and, when too few bytes are left, return false without moving
// the cursor. A failed name read may leave the cursor moved, so callers give up on the packet.
// seek and bytes do no checking; their arguments must already be known to lie within the packet.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > p_.size()) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > p_.size()) return false;
    v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (pos_ + 4 > p_.size()) return false;
    // Each of the upper bytes is widened before its shift; a plain byte would be promoted to int,
    // and shifting it by 24 could reach the sign bit.
    v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) |
        (std::uint32_t{p_[pos_ + 2]} << 8) | p_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // Reads a possibly compressed name starting at the cursor.
  bool name(Name& out) {
    out.clear();
    // at walks the labels wherever pointers lead, while pos_ must end just behind the bytes the
    // name occupies in place.
    std::size_t at = pos_;
    // Starts at 1 for the closing zero byte.
    std::size_t total = 1;
    int hops = 0;
    bool jumped = false;
    std::size_t limit = pos_;  // a pointer must point before the name that uses it
    while (true) {
      if (at >= p_.size()) return false;
      std::uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return false;
        // The low 14 bits are an offset from the start of the packet: C0 0C points to byte 12,
        // right behind the header.
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[at + 1];
        // In place, the name ends with its first pointer; later pointers lie elsewhere and must
        // not move the cursor.
        if (!jumped) pos_ = at + 2;
        // Each target must lie strictly before the previous one, so pointers cannot form a loop.
        if (target >= limit || ++hops > kMaxPointerHops) return false;
        limit = target;
        at = target;
        jumped = true;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // the 0x40 and 0x80 label forms are obsolete
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return true;
      }
      // The top two bits are clear here, so len is at most 63.
      if (at + 1 + len > p_.size()) return false;
      total += len + 1u;
      if (total > kMaxName) return false;
      out.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1u + len;
    }
  }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  std::size_t size() const { return p_.size(); }
  std::span<const std::uint8_t> bytes(std::size_t from, std::size_t n) const {
    return p_.subspan(from, n);
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

bool read_record(Reader& r, Record& rec) {
  std::uint16_t klass, rdlen;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlen))
    return false;
  // A class field of 0x8001 gives cache_flush and class 1.
  rec.cache_flush = (klass & 0x8000) != 0;
  rec.klass = klass & 0x7FFF;
  std::size_t start = r.pos();
  // Must precede the switch, whose calls to bytes rely on the data lying inside the packet.
  if (start + rdlen > r.size()) return false;
  std::size_t end = start + rdlen;
  switch (rec.type) {
    case kTypeA:
      if (rdlen != 4) return false;
      std::copy_n(r.bytes(start, 4).begin(), 4, rec.a.begin());
      break;
    case kTypeAaaa:
      if (rdlen != 16) return false;
      std::copy_n(r.bytes(start, 16).begin(), 16, rec.aaaa.begin());
      break;
    case kTypePtr:
      // The name is read from the whole packet, since a pointer may lead to bytes before this
      // record. Only the part stored in place has to end within the record's data.
      if (!r.name(rec.target) || r.pos() > end) return false;
      break;
    case kTypeSrv:
      if (!r.u16(rec.priority) || !r.u16(rec.weight) || !r.u16(rec.port) || !r.name(rec.target) ||
          r.pos() > end)
        return false;
      break;
    case kTypeTxt: {
      std::size_t at = start;
      auto data = r.bytes(start, rdlen);
      while (at < end) {
        // Each string is a length byte and that many bytes. Data of length zero gives no strings,
        // while a single zero byte gives one empty string.
        std::size_t len = data[at - start];
        if (at + 1 + len > end) return false;
        rec.txt.emplace_back(reinterpret_cast<const char*>(data.data() + (at - start) + 1), len);
        at += 1 + len;
      }
      break;
    }
    default: {
      auto data = r.bytes(start, rdlen);
      rec.raw.assign(data.begin(), data.end());
      break;
    }
  }
  // Several cases never move the cursor, and a name may end before the data does, so the next
  // record is found from the stated length.
  r.seek(end);
  return true;
}

// After a failure the writer goes on, but its bytes are no longer a usable message; whoever takes
// them must look at error first.
class Writer {
 public:
  std::vector<std::uint8_t> out;
  std::string error;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Writes a name, pointing at an earlier copy of any suffix already written.
  void name(const Name& n, bool compress = true) {
    std::size_t total = 1;
    // The whole name is checked before its first byte is written, so a refused name leaves nothing
    // in out.
    for (const auto& l : n) {
      if (l.empty() || l.size() > 63) {
        fail("a label is empty or longer than 63 bytes");
        return;
      }
      total += l.size() + 1;
    }
    if (total > kMaxName) {
      fail("a name is longer than 255 bytes");
      return;
    }
    for (std::size_t i = 0; i < n.size(); ++i) {
      // Every suffix is looked up, longest first. If "host.local" was written at offset 12,
      // "local" is known at 17, and "pc.local" becomes the label "pc" followed by the pointer
      // 0xC011.
      std::string key = suffix_key(n, i);
      if (compress) {
        auto it = offsets_.find(key);
        if (it != offsets_.end()) {
          u16(static_cast<std::uint16_t>(0xC000 | it->second));
          return;
        }
        // A pointer has 14 bits for the offset, so names starting further on are written but not
        // remembered.
        if (out.size() < 0x3FFF) offsets_.emplace(key, out.size());
      }
      u8(static_cast<std::uint8_t>(n[i].size()));
      out.insert(out.end(), n[i].begin(), n[i].end());
    }
    u8(0);
  }
  void fail(std::string why) {
    // The first reason is kept, as later ones may only follow from it.
    if (error.empty()) error = std::move(why);
  }

 private:
  static std::string suffix_key(const Name& n, std::size_t from) {
    std::string k;
    for (std::size_t i = from; i < n.size(); ++i) {
      for (char c : n[i]) k.push_back(lower(c));
      // The terminator keeps label boundaries in the key, so "ab","c" and "a","bc" differ.
      // Lower-casing lets "Local" point at "local".
      k.push_back('\0');
    }
    return k;
  }
  std::map<std::string, std::size_t> offsets_;
};

void write_rdata(Writer& w, const Record& rec, bool compress) {
  switch (rec.type) {
    case kTypeA:
      w.out.insert(w.out.end(), rec.a.begin(), rec.a.end());
      break;
    case kTypeAaaa:
      w.out.insert(w.out.end(), rec.aaaa.begin(), rec.aaaa.end());
      break;
    case kTypePtr:
      w.name(rec.target, compress);
      break;
    case kTypeSrv:
      w.u16(rec.priority);
      w.u16(rec.weight);
      w.u16(rec.port);
      // RFC 2782: the SRV target is never compressed, for old resolvers' sake.
      w.name(rec.target, false);
      break;
    case kTypeTxt:
      if (rec.txt.empty()) w.u8(0);  // an empty TXT record is one empty string (RFC 6763 6.1)
      for (const auto& s : rec.txt) {
        if (s.size() > 255) {
          w.fail("a TXT string is longer than 255 bytes");
          return;
        }
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.out.insert(w.out.end(), s.begin(), s.end());
      }
      break;
    default:
      w.out.insert(w.out.end(), rec.raw.begin(), rec.raw.end());
      break;
  }
}

void write_record(Writer& w, const Record& rec) {
  w.name(rec.name);
  w.u16(rec.type);
  w.u16(static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? 0x8000 : 0)));
  w.u32(rec.ttl);
  std::size_t len_at = w.out.size();
  // The data length is unknown until compression has been applied, so two bytes are reserved here
  // and filled in below. The 2 subtracted from len is this field itself.
  w.u16(0);
  write_rdata(w, rec, true);
  std::size_t len = w.out.size() - len_at - 2;
  w.out[len_at] = static_cast<std::uint8_t>(len >> 8);
  w.out[len_at + 1] = static_cast<std::uint8_t>(len);
}

}  // namespace

Name name_from_text(std::string_view dotted) {
  Name n;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    // Empty labels are dropped, so a final dot changes nothing and "a..b" gives "a" and "b".
    if (!label.empty()) n.emplace_back(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return n;
}

std::string name_to_text(const Name& name) {
  if (name.empty()) return ".";
  std::string s;
  for (const auto& l : name) {
    s += l;
    s += '.';
  }
  return s;
}

bool names_equal(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!labels_equal(a[i], b[i])) return false;
  return true;
}

std::vector<std::uint8_t> Record::canonical_rdata() const {
  Writer w;
  // Works on a copy because the target is lowered in place. An empty TXT list and a list of one
  // empty string both give a single zero byte and so compare equal.
  Record copy = *this;
  for (auto& l : copy.target)
    for (auto& c : l) c = lower(c);
  write_rdata(w, copy, false);
  return std::move(w.out);
}

Result<Message, std::string> parse_message(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  Message m;
  std::uint16_t qd, an, ns, ar;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return unexpected(std::string("short header"));
  // Each question takes at least 5 bytes and each record 11: larger counts cannot be true.
  std::size_t left = packet.size() - r.pos();
  if (std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11 > left)
    return unexpected(std::string("counts larger than the packet"));
  // The resize comes after the count check, so a short packet cannot demand memory for thousands
  // of entries. Two questions and one record, for instance, need at least 21 bytes behind the
  // header.
  m.questions.resize(qd);
  for (auto& q : m.questions) {
    std::uint16_t klass;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass))
      return unexpected(std::string("malformed question"));
    q.unicast_response = (klass & 0x8000) != 0;
    q.klass = klass & 0x7FFF;
  }
  for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    std::uint16_t count = section == &m.answers ? an : section == &m.authorities ? ns : ar;
    section->resize(count);
    for (auto& rec : *section)
      if (!read_record(r, rec)) return unexpected(std::string("malformed record"));
  }
  // Bytes left over after the last record are ignored.
  return m;
}

Result<std::vector<std::uint8_t>, std::string> encode_message(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
  }
  // Sections follow in the order of the header's counts. One Writer serves them all, so a name in
  // any section can point back to an earlier one.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section) write_record(w, rec);
  if (!w.error.empty()) return unexpected(w.error);
  if (w.out.size() > kMaxPacket) return unexpected(std::string("the packet is too large"));
  return std::move(w.out);
}

}  // namespace vardel::mdns
