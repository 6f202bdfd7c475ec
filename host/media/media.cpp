/*
 * Stores uploaded and imported media under an office directory and answers the HTTP requests that
 * fetch it back. Both ways in end in MediaWriter, which copies into a dot-named partial file,
 * renames it once complete and, for pictures, tries to add a smaller JPEG beside it. Uploads reach
 * it through UploadSteps, a resumable sequence of checks, search for the file part and copying;
 * imports reach it through store_media_stream. Serving keeps no record of stored files: it finds
 * one again by id and name pattern in its directory and takes the content type from the extension.
 * The naming rules and the lookup therefore depend on each other and must change together.
 */
#include "media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/json.hpp"
#include "common/log.hpp"
#include "media/image.hpp"
#include "media/jpeg_writer.hpp"
#include "media/resample.hpp"
#include "office/fsx.hpp"
#include "office/office.hpp"
#include "sys/sys.hpp"

namespace vardel {
namespace fs = std::filesystem;
namespace {

bool is_id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The last component of a "/"-separated name, skipping empty and "." components; none when
// there is none or it is "..".
std::optional<std::string_view> final_component(std::string_view name) {
  // The loop runs while i <= size, so a name ending in "/" gets one last empty part, which is
  // skipped: "a/b/./" gives "b". Only the last kept component is tested for "..", so "../a" gives
  // "a" while "a/.." gives none.
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// The text after the last "." of a component, none when that "." leads it or there is none.
std::optional<std::string_view> raw_extension(std::string_view component) {
  // "photo." yields an empty extension rather than none, so callers that need a real one must test
  // for empty too. ".png" yields none because its dot comes first.
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return component.substr(dot + 1);
}

std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// A MIME type up to its first ";", white space trimmed.
std::string essence_of(std::string_view mime) {
  // Without a ";" the find gives npos and the whole string is taken. Letter case is kept, so
  // comparisons with the result are case-sensitive.
  const std::u32string cps = decode_utf8_lossy(mime.substr(0, mime.find(';')));
  return encode_utf8(trim_white_space(std::u32string_view(cps)));
}

// ---- Files -------------------------------------------------------------------------------------

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw; a failure shows only in the returned type. Links are
  // followed, so a dangling one counts as absent, while a directory counts as present.
  const fs::file_status st = fs::status(p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// The result is dropped on purpose: this runs while another error is being reported, and that
// error is the one the caller needs.
void remove_quietly(const fs::path& p) { (void)sys::unlink(p); }

fs::path temp_sibling(const fs::path& dir, std::string_view name, std::string_view suffix) {
  // A leading dot: never `<id>` nor `<id>.*`, so neither the media routes nor the index's
  // photographs can take a file in progress for a stored one.
  return dir / (std::string(".") + std::string(name) + std::string(suffix));
}

// Writes beside the target and renames, so a reader sees either no file or the whole one under the
// final name. The temporary file shares the target's directory because a rename cannot cross file
// systems. Each failure after the open removes it again.
Result<void> write_new_file(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = temp_sibling(target.parent_path(), target.filename().native(), ".tmp");
  auto fd = sys::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return unexpected(fd.error());
  if (auto w = sys::write_all(fd->get(), bytes); !w) {
    fd->reset();
    remove_quietly(tmp);
    return unexpected(w.error());
  }
  fd->reset();
  if (auto r = sys::rename(tmp, target); !r) {
    remove_quietly(tmp);
    return unexpected(r.error());
  }
  return {};
}

// ---- The MIME table ----------------------------------------------------------------------------

struct MimeEntry {
  std::string_view ext;
  std::string_view mime;
};
// Keys are lower case and without a dot, since mime_for_extension lowers its input and compares
// exactly. The array size must equal the number of rows: a spare entry would have an empty key and
// give an empty type for an empty extension.
constexpr std::array<MimeEntry, 28> kMimeTable = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"ogg", "video/ogg"},
    {"ogv", "video/ogg"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"rtf", "application/rtf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"zip", "application/zip"},
}};

// The fallback for an unknown type. is_inline_safe_mime refuses it, so documents with this type
// are offered as downloads.
constexpr std::string_view kOctetStream = "application/octet-stream";

// ---- Query strings -----------------------------------------------------------------------------

int hex_value(char c) {
  // Gives 0 to 15, or -1 for a character that is not a hex digit; form_decode tests for the -1
  // before combining two digits.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never rescans its output, so "%2B" becomes a plus sign and not a space.
// A broken escape such as "%4" or "%zz" is kept as written. UTF-8 is repaired only at the end,
// because one character may span several escapes: "%C3%A9" is two bytes but one letter.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return utf8_lossy(out);
}

// Used for the refusals without a body, which carry nosniff just as the served files do.
MediaReply empty_reply(int status) {
  MediaReply r;
  r.status = status;
  r.always_headers = {{"X-Content-Type-Options", "nosniff"}};
  return r;
}

MediaReply json_reply(int status, std::string body) {
  MediaReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// One leading "+" is accepted, so "+12" reads as 12. On failure out is left untouched, and the
// caller must look at the return value first.
bool parse_content_length(std::string_view v, std::uint64_t& out) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  const auto n = parse_decimal_u64(v);
  if (!n) return false;
  out = *n;
  return true;
}

// Passing io marks a failure of the host itself, which upload_response logs; refusals caused by
// the request leave it empty.
UploadFailure failure(std::string_view code, int status, std::optional<IoError> io = {}) {
  return UploadFailure{code, status, std::move(io)};
}

}  // namespace

// ---- Names and layout --------------------------------------------------------------------------

bool is_segment_id(std::string_view text) {
  // Accepts 1 to 64 characters from 0-9 and a-z. Leaving out "/" and "." keeps an id to a single
  // path component and lets find_stored_file take the first dot after an id as the start of the
  // extension.
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), is_id_char);
}

// The check happens here once, so code that receives a SegmentId can build paths from it without
// testing the text again.
std::optional<SegmentId> SegmentId::parse(std::string_view text) {
  if (!is_segment_id(text)) return std::nullopt;
  return SegmentId(std::string(text));
}

// The id can go between the quotes unescaped, because an accepted id holds only digits and
// lower-case letters. The index case must come first, as it has no folder to dereference.
std::string MediaScope::debug_text() const {
  if (is_index()) return "Index";
  return "Folder(SegmentId(\"" + folder_->str() + "\"))";
}

std::uint32_t MediaScope::rendition_max_side() const {
  return is_index() ? INDEX_RENDITION_MAX_SIDE : BOARD_RENDITION_MAX_SIDE;
}

// The name and type can come from a client in any bytes, so both are made valid UTF-8 before they
// enter the JSON. If writing still fails, the reply body is an empty object.
std::string stored_media_json(const StoredMedia& m) {
  Json j;
  j["id"] = m.id;
  j["kind"] = std::string(media_kind_word(m.kind));
  j["fileName"] = utf8_lossy(m.file_name);
  j["mime"] = utf8_lossy(m.mime);
  j["size"] = m.size;
  auto text = write_json(j, JsonLayout::compact);
  return text ? *text : std::string("{}");
}

// Decides the directory a file is stored in, and so the kind a later request must name. The
// prefixes are matched case-sensitively; SVG counts as an image here, and whatever is neither
// video nor image becomes a document.
MediaKind media_kind_for_mime(std::string_view mime) {
  if (starts_with(mime, "video/")) return MediaKind::videos;
  if (starts_with(mime, "image/")) return MediaKind::images;
  return MediaKind::files;
}

fs::path scope_media_dir(const MediaScope& scope, const fs::path& office, MediaKind kind) {
  // A SegmentId is always an accepted id, so the office's path builders apply.
  if (scope.is_index()) return index_media_kind_dir(office, kind);
  return board_media_kind_dir(office, scope.folder_id().str(), kind);
}

// The result becomes part of a name on disk, so only 1 to 12 ASCII letters and digits pass,
// lowered; anything else gives an empty string. "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz" and
// "x.c++" gives nothing.
std::string file_extension(std::string_view file_name) {
  const auto component = final_component(file_name);
  if (!component) return {};
  const auto ext = raw_extension(*component);
  if (!ext || ext->empty() || ext->size() > 12) return {};
  for (char c : *ext) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return {};
  }
  return lower_copy(*ext);
}

// The client's own name contributes only its extension: id "ab1" with "Cat.PNG" is stored as
// "ab1.png", and without a usable extension as "ab1". find_stored_file looks for exactly these two
// forms.
std::string stored_file_name(std::string_view media_id, std::string_view file_name) {
  const std::string ext = file_extension(file_name);
  return ext.empty() ? std::string(media_id) : std::string(media_id) + "." + ext;
}

// This name also begins with the id and a dot, so find_stored_file has to skip it by name. It
// cannot collide with a stored original, whose extension never contains a dot.
std::string rendition_file_name(std::string_view media_id) {
  return std::string(media_id) + ".board.jpg";
}

// ---- Renditions --------------------------------------------------------------------------------

bool make_board_rendition(const fs::path& kind_dir, std::string_view media_id,
                          const fs::path& stored, std::uint32_t longest_side) {
  // The format comes from the name alone: a file is never sniffed, so a PNG named .jpg fails
  // the JPEG decoder and gets no rendition.
  const auto component = final_component(stored.native());
  // False means only that there is no rendition, whatever the reason: an unsupported extension, a
  // failed decode, a picture already small enough or a failed write. The stored original stays
  // valid in each case.
  if (!component) return false;
  const auto ext = raw_extension(*component);
  if (!ext) return false;
  const auto format = image::format_for_extension(lower_copy(*ext));
  if (!format) return false;

  auto decoded = image::decode_file(stored, *format, RENDITION_DECODE_LIMIT);
  if (!decoded) return false;
  image::Picture& pic = decoded->picture;
  if (pic.width == 0 || pic.height == 0) return false;
  // A picture exactly at the limit is left alone. With a limit of 1000, 1000 x 800 gets no
  // rendition and is later served as stored.
  if (std::max(pic.width, pic.height) <= longest_side) return false;

  // Shrinking comes before turning, so the orientation step handles far fewer samples. The order
  // does not affect the limit, because the longest side is the same before and after a quarter
  // turn.
  const auto [w, h] = image::fit_within(pic.width, pic.height, longest_side);
  image::Picture shrunk = image::resize_triangle(pic, w, h);
  pic = image::Picture{};  // the full picture is the bulk of the memory; let it go early
  shrunk = image::apply_orientation(std::move(shrunk), decoded->orientation);
  // Read after the orientation step, since Exif values 5 to 8 swap the sides: 1000 x 750 becomes
  // 750 x 1000. They must also be read before the move below gives the picture away.
  const std::uint32_t out_w = shrunk.width;
  const std::uint32_t out_h = shrunk.height;
  const std::vector<std::uint8_t> rgb = image::to_rgb8(std::move(shrunk));
  const auto jpeg = image::encode_jpeg(rgb, out_w, out_h, RENDITION_JPEG_QUALITY);
  if (!jpeg) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
  return write_new_file(kind_dir / rendition_file_name(media_id), bytes).has_value();
}

// ---- Storing -----------------------------------------------------------------------------------

std::string MediaStoreError::text() const {
  // Only the read and write texts quote io, since the other two kinds are raised without a system
  // error. The return after the switch answers for a value that matches no case.
  switch (kind) {
    case Kind::too_large:
      return "The file is larger than the host takes.";
    case Kind::disk_full:
      return "The host's disk is nearly full.";
    case Kind::read:
      return "Cannot read the file: " + io.text();
    case Kind::write:
      return "Cannot write the copy: " + io.text();
  }
  return "Cannot write the copy: " + io.text();
}

// Prepares the whole target before any byte arrives: kind from the MIME type, directory from scope
// and kind, name from a new id plus the extension. An error return leaves fd_ unset, so the
// destructor then has nothing to remove. A limit of none means the size is not bounded.
Result<MediaWriter, MediaStoreError> MediaWriter::create(const MediaScope& scope,
                                                        const fs::path& office,
                                                        std::string_view file_name,
                                                        std::string_view mime,
                                                        std::optional<std::uint64_t> limit) {
  using K = MediaStoreError::Kind;
  MediaWriter w;
  w.media_.kind = media_kind_for_mime(mime);
  w.media_.id = new_id();
  w.media_.file_name = std::string(file_name);
  w.media_.mime = std::string(mime);
  w.limit_ = limit;
  w.rendition_side_ = scope.rendition_max_side();
  w.dir_ = scope_media_dir(scope, office, w.media_.kind);
  if (auto made = sys::create_dir_all(w.dir_, 0777); !made) {
    return unexpected(MediaStoreError::of(K::write, made.error()));
  }
  const std::string name = stored_file_name(w.media_.id, file_name);
  w.path_ = w.dir_ / name;
  // The partial file lies in the target's own directory, so that finish() can rename it into
  // place.
  w.part_ = temp_sibling(w.dir_, name, ".part");
  auto fd = sys::open(w.part_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return unexpected(MediaStoreError::of(K::write, fd.error()));
  w.fd_ = std::move(*fd);
  return w;
}

// An open fd_ is the mark of a copy in progress. finish() and abandon() both close it, so
// destruction after either does nothing, while a writer dropped midway deletes its partial file.
MediaWriter::~MediaWriter() { abandon(); }

void MediaWriter::abandon() {
  // Whatever stops the copy, the partial file goes: nothing half written stays in a media
  // directory, whether the client dropped the connection, passed the limit or the disk filled.
  if (!fd_.valid()) return;
  fd_.reset();
  remove_quietly(part_);
}

Result<void, MediaStoreError> MediaWriter::write(std::span<const char> bytes) {
  using K = MediaStoreError::Kind;
  // The size is added and tested before writing, so a chunk that passes the limit never reaches
  // the disk; a total equal to the limit is accepted. After an error the partial file is gone and
  // the writer must not be used again.
  media_.size += bytes.size();
  if (limit_ && media_.size > *limit_) {
    abandon();
    return unexpected(MediaStoreError::of(K::too_large));
  }
  if (auto w = sys::write_all(fd_.get(), {bytes.data(), bytes.size()}); !w) {
    abandon();
    return unexpected(MediaStoreError::of(K::write, w.error()));
  }
  return {};
}

Result<StoredMedia, MediaStoreError> MediaWriter::finish() {
  // Closing fd_ first turns the destructor's abandon() into a no-op, which is why a failed rename
  // has to delete the partial file itself. Call this once: the description is moved out at the
  // end.
  fd_.reset();
  if (auto r = sys::rename(part_, path_); !r) {
    remove_quietly(part_);
    return unexpected(MediaStoreError::of(MediaStoreError::Kind::write, r.error()));
  }
  // Must follow the rename: the rendition reads the file at path_ and picks its decoder from that
  // name's extension, which the partial name hides behind ".part". Its result is ignored, because
  // serving falls back to the original.
  if (media_.kind == MediaKind::images) {
    (void)make_board_rendition(dir_, media_.id, path_, rendition_side_);
  }
  return std::move(media_);
}

Result<StoredMedia, MediaStoreError> store_media_stream(const MediaScope& scope,
                                                        const fs::path& office,
                                                        std::string_view file_name,
                                                        std::string_view mime, ByteSource& source,
                                                        std::optional<std::uint64_t> limit) {
  // The early returns below need no cleanup of their own: the writer's destructor removes the
  // partial file when reading fails midway.
  auto writer = MediaWriter::create(scope, office, file_name, mime, limit);
  if (!writer) return unexpected(std::move(writer.error()));
  std::vector<char> buf(COPY_CHUNK_BYTES, 0);
  for (;;) {
    auto n = source.read(buf);
    if (!n) return unexpected(MediaStoreError::of(MediaStoreError::Kind::read, n.error()));
    // A read of zero bytes is the end of the source, so an empty source still gives a stored file
    // of size 0.
    if (*n == 0) break;
    if (auto w = writer->write({buf.data(), *n}); !w) return unexpected(std::move(w.error()));
  }
  return writer->finish();
}

Result<StoredMedia, MediaStoreError> import_media_file(const fs::path& office,
                                                       const MediaScope& scope,
                                                       const fs::path& source) {
  using K = MediaStoreError::Kind;
  const auto component = final_component(source.native());
  // A path such as "/" or one ending in ".." has no usable last component and is stored under the
  // name "upload", which has no extension and so gets the generic type.
  const std::string file_name = component ? utf8_lossy(*component) : std::string("upload");
  const std::string ext = file_extension(file_name);
  const std::string mime(ext.empty() ? kOctetStream : mime_for_extension(ext));

  // Opened before anything is looked at, and without blocking: a FIFO would otherwise hang the
  // import until some writer appeared. The checks then apply to the file actually opened.
  auto fd = sys::open(source, O_RDONLY | O_NONBLOCK);
  if (!fd) return unexpected(MediaStoreError::of(K::read, fd.error()));
  auto st = sys::fstat(fd->get());
  if (!st) return unexpected(MediaStoreError::of(K::read, st.error()));
  if (S_ISDIR(st->st_mode))
    return unexpected(MediaStoreError::of(K::read, IoError::from_errno(EISDIR)));
  if (!S_ISREG(st->st_mode)) {
    return unexpected(MediaStoreError::of(K::read, IoError::other("not a regular file")));
  }
  // Checked before the writer exists, so a refusal creates neither a directory nor a partial file.
  // The size comes from the opened descriptor, not from a second look at the path.
  if (!volume_has_room_for(office, static_cast<std::uint64_t>(st->st_size))) {
    return unexpected(MediaStoreError::of(K::disk_full));
  }
  // The reader is given only the descriptor number, so fd must stay alive until the copy returns.
  // Imports pass no size limit; the room check above is their bound.
  FdSource reader(fd->get());
  return store_media_stream(scope, office, file_name, mime, reader, std::nullopt);
}

// ---- Serving -----------------------------------------------------------------------------------

std::optional<fs::path> find_stored_file(const fs::path& kind_dir, std::string_view id) {
  // The name without an extension is tried first, as it needs no directory listing. Otherwise the
  // directory is scanned for the id followed by a dot: for "ab1", "ab1.png" matches,
  // "ab1.board.jpg" is skipped and "ab12.png" fails on the missing dot.
  const fs::path bare = kind_dir / std::string(id);
  if (metadata_readable(bare)) return bare;
  auto dir = sys::Dir::open(kind_dir);
  if (!dir) return std::nullopt;
  const std::string prefix = std::string(id) + ".";
  const std::string rendition = rendition_file_name(id);
  for (;;) {
    // A read error and the end of the directory give the same answer, not found.
    auto entry = dir->next();
    if (!entry || !*entry) return std::nullopt;
    // The lossy text serves only for comparing; the returned path uses the name as the directory
    // gave it, so unusual bytes in an extension still lead to the real file.
    const std::string name = utf8_lossy((*entry)->name);
    if (name == rendition) continue;
    if (starts_with(name, prefix)) return kind_dir / (*entry)->name;
  }
}

// The returned view points at string literals in the table and not at the lowered copy, so it
// stays valid after the call.
std::string_view mime_for_extension(std::string_view ext) {
  const std::string lower = lower_copy(ext);
  for (const MimeEntry& e : kMimeTable) {
    if (e.ext == lower) return e.mime;
  }
  return kOctetStream;
}

bool is_inline_safe_mime(std::string_view mime) {
  const std::string e = essence_of(mime);
  if (e == "text/plain" || e == "text/csv" || e == "text/markdown" || e == "application/pdf") {
    return true;
  }
  // SVG is the one image type refused, because it is a document that can carry scripts. Parameters
  // were cut off beforehand, so "text/plain; charset=utf-8" passes the list above.
  if (starts_with(e, "image/")) return e != "image/svg+xml";
  return starts_with(e, "video/");
}

std::string disposition_file_name(std::string_view name) {
  // Both separators count, as a client may send a Windows path: "C:\docs\a.pdf" becomes "a.pdf".
  const std::size_t cut = name.find_last_of("/\\");
  const std::u32string cps =
      decode_utf8_lossy(cut == std::string_view::npos ? name : name.substr(cut + 1));
  std::u32string kept;
  for (char32_t c : cps) {
    // Control characters, line breaks among them, are dropped before the length test and so do not
    // use up the 120 places. The limit counts code points, not bytes, and trimming follows it, so
    // the result can be shorter or even empty.
    if (is_control_char(c)) continue;
    if (kept.size() == 120) break;
    kept.push_back(c);
  }
  return encode_utf8(trim_white_space(std::u32string_view(kept)));
}

std::string encode_rfc5987(std::string_view name) {
  static constexpr std::string_view kAttr = "!#$&+-.^_`|~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte on the UTF-8 text, so a letter of two bytes becomes two escapes: "é" turns
  // into "%C3%A9" and a space into "%20". The unsigned cast keeps b >> 4 within 0 to 15 for bytes
  // above 0x7F, where a signed char could index outside kHex.
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    if (alnum || (b < 0x80 && kAttr.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

Result<MediaQuery, std::string> parse_media_query(std::optional<std::string_view> raw) {
  MediaQuery q;
  // No query string is the same as an empty one: no name, and the rendition preferred.
  if (!raw) return q;
  bool seen_name = false;
  bool seen_original = false;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Keys are compared after decoding, so "n%61me" is the same field as "name" and counts as its
    // duplicate. Unknown keys are ignored, even when repeated.
    const std::string key = form_decode(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "name") {
      if (seen_name)
        return unexpected(
            std::string("Failed to deserialize query string: duplicate field `name`"));
      seen_name = true;
      q.name = value;
    } else if (key == "original") {
      if (seen_original) {
        return unexpected(
            std::string("Failed to deserialize query string: duplicate field `original`"));
      }
      seen_original = true;
      // Presence alone counts: "original", "original=1" and "original=0" all ask for the stored
      // file.
      q.original = true;
    }
  }
  return q;
}

MediaReply serve_stored_file(const fs::path& office, const MediaScope& scope, MediaKind kind,
                             std::string_view id, const MediaQuery& query) {
  // The id goes straight into file names here, so the caller must have checked it; get_media does
  // so with is_segment_id.
  const fs::path dir = scope_media_dir(scope, office, kind);
  std::optional<fs::path> file;
  if (!query.original) {
    const fs::path rendition = dir / rendition_file_name(id);
    if (metadata_readable(rendition)) file = rendition;
  }
  // Reached when the original was asked for or no rendition exists, as with videos, documents,
  // small pictures and those that could not be decoded.
  if (!file) file = find_stored_file(dir, id);
  if (!file) return empty_reply(404);

  std::string mime(kOctetStream);
  // The type follows the file actually served and not the one uploaded: a PNG's rendition goes out
  // as image/jpeg. An extension that is not valid UTF-8 keeps the generic type.
  const std::string served_name = file->filename().native();
  if (const auto component = final_component(served_name)) {
    if (const auto ext = raw_extension(*component); ext && utf8_lossy(*ext) == std::string(*ext)) {
      mime = std::string(mime_for_extension(*ext));
    }
  }
  const bool is_files = kind == MediaKind::files;
  if (is_files) {
    const std::string e = essence_of(mime);
    // Among documents, CSV and Markdown are sent as plain text, with the parameters replaced as
    // well. Pictures and videos keep the type from the table.
    if (e.size() >= 5 && starts_with(e, "text/") && is_inline_safe_mime(mime)) {
      mime = "text/plain; charset=utf-8";
    }
  }

  MediaReply r;
  r.status = 200;
  r.file = *file;
  r.headers.emplace_back("Content-Type", mime);
  const std::string cleaned = query.name ? disposition_file_name(*query.name) : std::string();
  // Documents always get a disposition: a PDF is shown inline, a DOCX is downloaded. Pictures and
  // videos get one only when the query supplied a name that is not empty after cleaning.
  if (is_files) {
    std::string value = is_inline_safe_mime(mime) ? "inline" : "attachment";
    if (!cleaned.empty()) value += "; filename*=UTF-8''" + encode_rfc5987(cleaned);
    r.headers.emplace_back("Content-Disposition", std::move(value));
  } else if (!cleaned.empty()) {
    r.headers.emplace_back("Content-Disposition",
                           "inline; filename*=UTF-8''" + encode_rfc5987(cleaned));
  }
  // Every media reply forbids sniffing, not only documents: a picture or clip that is really
  // HTML must never be run as a page of the host's origin.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // An SVG opened directly would run as a document of the host's origin; the sandbox policy gives
  // it a separate origin and disables its scripts.
  if (mime == "image/svg+xml") r.headers.emplace_back("Content-Security-Policy", "sandbox");
  // Index media must be revalidated before each reuse, while folder media may be reused for 86,400
  // seconds, one day, without asking.
  r.headers.emplace_back("Cache-Control", scope.is_index() ? "no-cache" : "max-age=86400");
  r.always_headers = {{"X-Content-Type-Options", "nosniff"}};
  return r;
}

namespace {

MediaReply get_media(const fs::path& office, std::optional<MediaScope> scope,
                     const std::optional<std::string>& kind, const std::optional<std::string>& id,
                     std::optional<std::string_view> raw_query) {
  // The query is judged first, so a duplicate field gets its explanatory text even when the ids
  // are bad too.
  auto query = parse_media_query(raw_query);
  if (!query) {
    MediaReply r = empty_reply(400);
    r.content_type = "text/plain; charset=utf-8";
    r.body = query.error();
    return r;
  }
  const auto k = kind ? parse_media_kind(*kind) : std::nullopt;
  // An absent value and an invalid one get the same bare 400. This test also keeps unchecked ids
  // out of the paths built next.
  if (!scope || !k || !id || !is_segment_id(*id)) return empty_reply(400);
  return serve_stored_file(office, *scope, *k, *id, *query);
}

}  // namespace

MediaReply get_folder_media(const fs::path& office, const std::optional<std::string>& folder_id,
                            const std::optional<std::string>& kind,
                            const std::optional<std::string>& id,
                            std::optional<std::string_view> raw_query) {
  // A missing or malformed folder id leaves scope empty, and get_media turns that into a 400 after
  // it has looked at the query.
  std::optional<MediaScope> scope;
  if (folder_id) {
    if (auto seg = SegmentId::parse(*folder_id)) scope = MediaScope::folder(std::move(*seg));
  }
  return get_media(office, std::move(scope), kind, id, raw_query);
}

MediaReply get_index_media(const fs::path& office, const std::optional<std::string>& kind,
                           const std::optional<std::string>& id,
                           std::optional<std::string_view> raw_query) {
  return get_media(office, MediaScope::index(), kind, id, raw_query);
}

// ---- Upload ------------------------------------------------------------------------------------

bool volume_has_room_for(const fs::path& path, std::uint64_t bytes) {
  return has_room_for(path, bytes);
}

namespace {

// Gives each storing error its public code and status. A read error is blamed on the upload, hence
// 400; only a write error is the host's own and keeps its io for the log.
UploadFailure store_failure(const MediaStoreError& e) {
  switch (e.kind) {
    case MediaStoreError::Kind::too_large:
      return failure("too_large", 413);
    case MediaStoreError::Kind::disk_full:
      return failure("insufficient_storage", 507);
    case MediaStoreError::Kind::read:
      return failure("invalid_upload", 400);
    case MediaStoreError::Kind::write:
      break;
  }
  return failure("failed", 500, e.io);
}

}  // namespace

UploadSteps::UploadSteps(fs::path office, const UploadRequest& request, MediaScope scope,
                         RoomCheck room)
    : office_(std::move(office)), scope_(std::move(scope)), room_(std::move(room)) {
  std::uint64_t declared = 0;
  // A missing or unreadable length is not refused, since the writer counts the real bytes anyway;
  // this only allows an early refusal. The verdict is kept for advance() to report, and the
  // request itself is not stored.
  declared_too_large_ = request.content_length &&
                        parse_content_length(*request.content_length, declared) &&
                        declared > MAX_UPLOAD_BYTES;
}

// Returns none when the reader has no bytes yet; call again with the same reader once more have
// arrived. The position survives in step_, writer_ and buf_. After an outcome the object is spent,
// because the writer may already be gone.
std::optional<Result<StoredMedia, UploadFailure>> UploadSteps::advance(MultipartReader& body) {
  using Outcome = Result<StoredMedia, UploadFailure>;
  const auto pending = [](const MultipartError& e) {
    return e.kind == MultipartError::Kind::pending;
  };
  if (step_ == Step::checks) {
    if (declared_too_large_) return Outcome(unexpected(failure("too_large", 413)));
    // Asked once, for zero bytes, before the body is read. If the volume fills up later, that
    // surfaces as a write error.
    if (!room_(office_, 0)) return Outcome(unexpected(failure("insufficient_storage", 507)));
    step_ = Step::finding;
  }
  while (step_ == Step::finding) {
    auto part = body.next_part();
    if (!part && pending(part.error())) return std::nullopt;
    if (!part || !*part) return Outcome(unexpected(failure("missing_file", 400)));
    // Other form fields are skipped. The first part named "file" is the one stored, and the parts
    // after it are not looked at.
    if (!(*part)->name || *(*part)->name != "file") continue;
    const std::string file_name = (*part)->file_name.value_or("upload");
    std::string mime(kOctetStream);
    if ((*part)->content_type) {
      // A part type that cannot be normalised is not an error: the file is stored with the generic
      // type, and so as a document.
      if (auto parsed = normalize_media_type(*(*part)->content_type)) mime = *parsed;
    }
    auto writer = MediaWriter::create(scope_, office_, file_name, mime, MAX_UPLOAD_BYTES);
    if (!writer) return Outcome(unexpected(store_failure(writer.error())));
    // Moving must leave the local writer without a valid descriptor, or its destructor would
    // delete the partial file that writer_ now fills.
    writer_.emplace(std::move(*writer));
    buf_.assign(COPY_CHUNK_BYTES, 0);
    // Set only once the writer and buffer exist, so a later call can go straight to the copy loop.
    step_ = Step::storing;
  }
  for (;;) {
    auto n = body.read(buf_);
    // Pending must be tested before the general error branch, which would otherwise throw away an
    // upload that is merely waiting for data.
    if (!n && pending(n.error())) return std::nullopt;
    if (!n) {
      writer_.reset();  // takes its partial file along
      return Outcome(unexpected(failure("invalid_upload", 400)));
    }
    // Zero bytes mark the end of the part. The file gets its final name only here, so an upload
    // cut short never becomes visible.
    if (*n == 0) {
      auto stored = writer_->finish();
      writer_.reset();
      if (!stored) return Outcome(unexpected(store_failure(stored.error())));
      return Outcome(std::move(*stored));
    }
    // No reset is needed: a failed write has already removed its partial file.
    if (auto w = writer_->write({buf_.data(), *n}); !w) {
      return Outcome(unexpected(store_failure(w.error())));
    }
  }
}

Result<StoredMedia, UploadFailure> store_upload(const fs::path& office,
                                                const UploadRequest& request, MultipartReader& body,
                                                const MediaScope& scope, const RoomCheck& room) {
  UploadSteps steps(office, request, scope, room);
  // A reader with a source never pends, so the steps run to their end.
  for (;;) {
    if (auto outcome = steps.advance(body)) return std::move(*outcome);
  }
}

MediaReply upload_response(const Result<StoredMedia, UploadFailure>& result) {
  if (result) return json_reply(200, stored_media_json(*result));
  const UploadFailure& f = result.error();
  // The system error goes to the log only; the client receives just the code and status, such as
  // "failed" with 500.
  if (f.io) log::error("vardel_host::http_server", "HTTP request failed: {}", f.io->text());
  return json_reply(f.status, api_error_body(f.code));
}

// Answers in plain text, unlike the other upload refusals, which carry a JSON error code.
MediaReply boundary_refusal() {
  MediaReply r;
  r.status = 400;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "Invalid `boundary` for `multipart/form-data` request";
  return r;
}

MediaReply upload_folder_media(const fs::path& office, std::string_view folder_id,
                               const UploadRequest& request, ByteSource& body,
                               const RoomCheck& room) {
  // The boundary is checked before the folder id, so a request with both wrong gets the plain-text
  // refusal. Both checks come before the multipart reader is created.
  const auto boundary =
      request.content_type ? multipart_boundary(*request.content_type) : std::nullopt;
  if (!boundary) return boundary_refusal();
  auto id = SegmentId::parse(folder_id);
  if (!id) return upload_response(unexpected(failure("invalid_folder_id", 400)));
  MultipartReader reader(body, *boundary, request.body_limit);
  return upload_response(store_upload(office, request, reader, MediaScope::folder(*id), room));
}

MediaReply upload_index_media(const fs::path& office, const UploadRequest& request,
                              ByteSource& body, const RoomCheck& room) {
  // The same path as a folder upload without an id to check; the scope decides the directory and
  // the rendition size.
  const auto boundary =
      request.content_type ? multipart_boundary(*request.content_type) : std::nullopt;
  if (!boundary) return boundary_refusal();
  MultipartReader reader(body, *boundary, request.body_limit);
  return upload_response(store_upload(office, request, reader, MediaScope::index(), room));
}

}  // namespace vardel
