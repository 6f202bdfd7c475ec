/*
 * Replaces files atomically, measures directory trees and free space, compares locations, and
 * cleans up names, numbers and UTF-8 text. The location checks build on each other:
 * `path_components` splits a path, `normalize_path` resolves as much of it as exists, and
 * `find_overlap` and `detect_cloud_sync` then look at the resulting names one by one. The trimming
 * functions return views into the caller's text, so that text must outlive the result. No state is
 * kept between calls; a result that depends on the disk or the clock holds only for the moment it
 * was taken.
 */
#include "office/fsx.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <deque>

#include <fmt/format.h>

#include "sys/sys.hpp"

namespace vardel {
namespace fs = std::filesystem;
namespace {

bool is_plain_name(const std::string& c) { return c != "/" && c != "." && c != ".."; }

// A leading "/" component makes the result absolute, because appending the later names to it keeps
// the root. A count of 0 gives an empty path, which callers must handle themselves.
fs::path join_components(const std::vector<std::string>& comps, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= comps[i];
  return out;
}

// The code point at `i` and its length; a byte that starts no valid sequence is returned as
// U+FFFFFFFF with length 1 (never white space).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The high bits of the first byte give the sequence length; a continuation byte matches no
  // pattern and gets 0.
  std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFFFFFF, 1};
  // The mask keeps the payload bits of the first byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  // E3 80 80 starts with 3 and gains six bits twice, giving U+3000.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// Bytes from 0x80 up pass through unchanged, so lowering a UTF-8 string byte by byte cannot damage
// its multi-byte characters.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_lowercase(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

// Expects a name already in lower case and without its extension, as `safe_file_name` prepares it.
bool is_reserved_device_name(const std::string& lower) {
  static constexpr std::string_view kFixed[] = {"con", "prn", "aux", "nul"};
  for (auto n : kFixed) {
    if (lower == n) return true;
  }
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt"))) {
    return lower[3] >= '1' && lower[3] <= '9';
  }
  return false;
}

}  // namespace

// "/a//b/./c/" gives "/", "a", "b", "c", while "./a" gives ".", "a". A ".." is kept as a
// component, since removing it by text alone would be wrong where the name before it is a symbolic
// link.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& s = path.native();
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string name = s.substr(i, j - i);
    if (!name.empty() && (name != "." || (first && out.empty()))) out.push_back(std::move(name));
    first = false;
    i = j + 1;
  }
  return out;
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes) {
  auto comps = path_components(target);
  if (comps.empty() || !is_plain_name(comps.back())) {
    return unexpected(IoError::other("a file to write needs a name"));
  }
  const fs::path dir = join_components(comps, comps.size() - 1);
  const fs::path final_path = dir / comps.back();
  // The temporary file sits in the target's own directory because a rename is atomic only within
  // one file system.
  const fs::path tmp = dir / (comps.back() + ".tmp");

  {
    // O_TRUNC clears whatever an earlier failed rename left under this name, so old bytes cannot
    // trail behind shorter new ones.
    auto fd = sys::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) {
      (void)sys::unlink(tmp);
      return unexpected(fd.error());
    }
    auto written = sys::write_all(fd->get(), bytes);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (written) written = sys::fsync(fd->get());
    if (!written) {
      fd->reset();
      (void)sys::unlink(tmp);
      return written;
    }
  }
  // The temporary file stays after a failed rename: it holds the only copy of the new bytes,
  // and the next write of this target truncates and reuses it.
  if (auto moved = sys::rename(tmp, final_path); !moved) return moved;

  // Without the directory sync a crash could forget the rename; the data itself is safe either
  // way, so a failure here does not undo a write that has already happened.
  if (auto d = sys::open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY)) {
    (void)sys::fsync(d->get());
  }
  return {};
}

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  auto d = t.time_since_epoch();
  // A negative count cast to unsigned would wrap round to a huge time.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

bool dir_has_entries(const fs::path& dir) {
  auto d = sys::Dir::open(dir);
  if (!d) return false;
  auto first = d->next();
  // A listing that fails on its first entry still shows the directory is not known empty.
  if (!first) return true;
  return first->has_value();
}

std::uint64_t dir_size(const fs::path& dir) {
  auto d = sys::Dir::open(dir);
  if (!d) return 0;
  std::uint64_t total = 0;
  for (;;) {
    auto ent = d->next();
    // The end of the listing and a read error both stop the loop, and what was counted so far is
    // kept.
    if (!ent || !ent->has_value()) break;
    const sys::DirEntry& e = **ent;
    fs::path p = dir / e.name;
    sys::EntryType type = e.type;
    std::optional<struct stat> st;
    // Some file systems do not report an entry's type in the listing, so it is looked up here. The
    // stat result is kept so that a regular file is not examined twice.
    if (type == sys::EntryType::unknown) {
      auto s = sys::lstat(p);
      if (!s) continue;
      st = *s;
      type = S_ISREG(s->st_mode)   ? sys::EntryType::regular
             : S_ISDIR(s->st_mode) ? sys::EntryType::directory
                                   : sys::EntryType::other;
    }
    if (type == sys::EntryType::regular) {
      if (!st) {
        auto s = sys::lstat(p);
        if (!s) continue;
        st = *s;
      }
      // lstat of an entry that raced into something else must not count a link's target.
      if (S_ISREG(st->st_mode)) total += static_cast<std::uint64_t>(st->st_size);
    } else if (type == sys::EntryType::directory) {
      total += dir_size(p);
    }
  }
  return total;
}

// Works on code points, so the limit of 64 counts characters and never splits one; the result can
// be up to four times as many bytes. For example " a/b?. " is trimmed to "a/b?.", becomes "a_b_."
// and ends as "a_b_".
std::string safe_file_name(std::string_view name, std::string_view fallback) {
  static constexpr std::u32string_view kForbidden = U"\"*/:<>?\\|";
  const std::u32string decoded = decode_utf8_lossy(name);
  std::u32string s(trim_white_space(std::u32string_view(decoded)));
  std::u32string out;
  for (char32_t c : s) {
    if (out.size() == 64) break;
    bool bad = is_control_char(c) || kForbidden.find(c) != std::u32string_view::npos;
    out.push_back(bad ? U'_' : c);
  }
  while (!out.empty() && (out.back() == U'.' || out.back() == U' ')) out.pop_back();
  if (out.empty()) return std::string(fallback);
  std::string text = encode_utf8(out);
  std::string stem = ascii_lowercase(text.substr(0, text.find('.')));
  if (is_reserved_device_name(stem)) text.push_back('_');
  return text;
}

std::string utc_stamp_at(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Years outside 0 to 9999 would break the fixed width of the stamp, so they take the millisecond
  // form too.
  if (gmtime_r(&secs, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return fmt::format("{}", ms_since_epoch(t));
  }
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_stamp() { return utc_stamp_at(std::chrono::system_clock::now()); }

std::uint64_t available_bytes(std::uint64_t blocks_available, std::uint64_t fragment_size,
                              std::uint64_t block_size) {
  // Block counts are in fragments; the block size stands in only when the fragment size is
  // reported as 0.
  std::uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
  std::uint64_t out;
  if (__builtin_mul_overflow(blocks_available, unit, &out)) return UINT64_MAX;
  return out;
}

// Exactly enough is enough: 1 GiB asked for needs 3 GiB available with the margin. On overflow the
// need becomes the largest value, so a huge request is refused instead of wrapping to a small one.
bool has_room(std::uint64_t available, std::uint64_t bytes) {
  std::uint64_t need;
  if (__builtin_add_overflow(bytes, FREE_SPACE_MARGIN, &need)) need = UINT64_MAX;
  return available >= need;
}

bool has_room_for(const fs::path& path, std::uint64_t bytes) {
  auto st = sys::statfs(path);
  // A volume that cannot be measured never blocks a write.
  if (!st) return true;
  return has_room(available_bytes(static_cast<std::uint64_t>(st->f_bavail),
                                  static_cast<std::uint64_t>(st->f_frsize),
                                  static_cast<std::uint64_t>(st->f_bsize)),
                  bytes);
}

// Tries the whole path, then drops names from the end until a leading part resolves. If only
// "/data" exists, "/data/new/x" fails twice, "new" and "x" collect in `tail`, and both are
// appended to the resolved "/data".
fs::path normalize_path(const fs::path& path) {
  const auto comps = path_components(path);
  std::deque<std::string> tail;
  std::size_t keep = comps.size();
  for (;;) {
    std::error_code ec;
    fs::path canon = keep == 0 ? fs::path() : fs::canonical(join_components(comps, keep), ec);
    if (keep > 0 && !ec) {
      for (const auto& name : tail) canon /= name;
      return canon;
    }
    // A ".." cannot move to the tail, because what it refers to is unknown while the name before
    // it does not resolve. "new/../x" with "new" missing therefore comes back as it stands.
    if (keep == 0 || !is_plain_name(comps[keep - 1])) break;
    tail.push_front(comps[keep - 1]);
    --keep;
  }
  fs::path out;
  for (const auto& c : comps) {
    if (c != ".") out /= c;
  }
  return out;
}

std::optional<fs::path> find_overlap(const fs::path& path, const std::vector<fs::path>& list) {
  const auto mine = path_components(normalize_path(path));
  for (const auto& entry : list) {
    fs::path norm = normalize_path(entry);
    const auto theirs = path_components(norm);
    if (theirs == mine) continue;
    // Comparing only the shorter length finds containment in either direction. "/a/b" overlaps
    // "/a/b/c" but not "/a/bc", because whole names are compared.
    std::size_t n = std::min(theirs.size(), mine.size());
    if (std::equal(theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(n), mine.begin())) {
      return norm;
    }
  }
  return std::nullopt;
}

std::optional<std::string> detect_cloud_sync(const fs::path& path) {
  // "Mobile Documents" counts only somewhere below a "Library" component, so the flag depends on
  // walking from the root down.
  bool after_library = false;
  for (const auto& c : path_components(normalize_path(path))) {
    if (!is_plain_name(c)) continue;
    std::string name = ascii_lowercase(utf8_lossy(c));
    if (name == "dropbox") return "Dropbox";
    if (name == "mobile documents" && after_library) return "iCloud Drive";
    // A prefix test, so that folder names with a suffix, such as "OneDrive - Team", match as well.
    if (name.starts_with("onedrive")) return "OneDrive";
    if (name == "my drive" || name == "googledrive" || name == "google drive") {
      return "Google Drive";
    }
    if (name == "icloud drive" || name.starts_with("com~apple~clouddocs")) return "iCloud Drive";
    if (name == "library") after_library = true;
  }
  return std::nullopt;
}

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A bad sequence consumes one byte, not its announced length, so valid text right after it
    // survives: E2 82 41 decodes to U+FFFD, U+FFFD, "A".
    if (len != 0 && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(U'\uFFFD');
      ++i;
    }
  }
  return out;
}

// Expects Unicode scalar values, as `decode_utf8_lossy` produces, and checks none of them. U+20AC,
// for example, becomes E2 82 AC.
std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return encode_utf8(decode_utf8_lossy(s));
}

std::u32string_view trim_white_space(std::u32string_view s) {
  while (!s.empty() && is_unicode_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_unicode_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_white_space_end(std::string_view text) {
  // Walks forward, so that multi-byte sequences are read whole.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = code_point_at(text, i);
    i += len;
    // `end` moves only past characters that are not white space, so inner spaces stay: for "a b  "
    // it stops at 3.
    if (!is_unicode_white_space(cp)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [cp, len] = code_point_at(text, start);
    if (!is_unicode_white_space(cp)) break;
    start += len;
  }
  return trim_white_space_end(text.substr(start));
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the product itself could wrap. With v at 1844674407370955161
    // a final 5 gives exactly the maximum and passes, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Zero-width characters such as U+200B and U+FEFF do not have this property, so trimming leaves
// them in place.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

ReadError ReadError::from_json(const JsonError& e) {
  return ReadError{
      e.kind == JsonErrorKind::eof ? ReadErrorKind::unexpected_eof : ReadErrorKind::invalid_data,
      IoError::other(e.message)};
}

}  // namespace vardel
