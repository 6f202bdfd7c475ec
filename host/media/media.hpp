// The office's media: stored layout and names, picture renditions, storing a file, serving it,
// importing one from the desktop and taking one from an upload.
//
// Layout, relative to the office directory:
//   boards/<folderId>/media/<kind>/   a case file's media      (renditions up to 2048 pixels)
//   index/media/<kind>/               the index's photographs  (renditions up to 640 pixels)
// A kind directory holds, per media id, the stored file `<id>.<ext>` (or `<id>`), and for a
// large picture its rendition `<id>.board.jpg`. Files being written carry a temporary name that
// begins with a dot (`.<name>.part`, `.<id>.board.jpg.tmp`), so no reader ever takes a half
// written file for a stored one, and they are renamed into place only once complete.
//
// Everything here blocks (file I/O, image work): asynchronous callers run it on the blocking
// pool. Nothing keeps state between calls and nothing takes a lock; calls run in parallel, each
// on its own random id. Failures are values.
//
// HTTP: the handlers are pure functions of the request's data and a `ByteSource` for its body;
// they answer a `MediaReply`, which the HTTP layer turns into its response (for a file, by its
// static-file rules, then setting `headers`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "media/multipart.hpp"
#include "sys/sys.hpp"
#include "office/media_kind.hpp"

namespace vardel {

inline constexpr std::string_view kMediaLogTarget = "vardel_host::media";

inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 104'857'600;
inline constexpr std::size_t COPY_CHUNK_BYTES = 262'144;
inline constexpr std::uint32_t BOARD_RENDITION_MAX_SIDE = 2048;
inline constexpr std::uint32_t INDEX_RENDITION_MAX_SIDE = 640;
inline constexpr int RENDITION_JPEG_QUALITY = 82;
inline constexpr std::uint64_t RENDITION_DECODE_LIMIT = 536'870'912;

// ---- Names and layout ------------------------------------------------------------------------

// 1 to 64 characters, each 0-9 or a-z.
bool is_segment_id(std::string_view text);

// An id that came from outside the host and passed `is_segment_id`.
class SegmentId {
 public:
  static std::optional<SegmentId> parse(std::string_view text);
  const std::string& str() const { return text_; }
  bool operator==(const SegmentId&) const = default;

 private:
  explicit SegmentId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Whose media a file is: a case file's (with its id) or the index's.
class MediaScope {
 public:
  static MediaScope folder(SegmentId id) { return MediaScope(std::move(id)); }
  static MediaScope index() { return MediaScope(); }
  bool is_index() const { return !folder_; }
  // The case file's id; only for a folder scope.
  const SegmentId& folder_id() const { return *folder_; }
  // `Folder(SegmentId("<id>"))` or `Index`, as the import's log line shows a scope.
  std::string debug_text() const;
  // 2048 for a case file, 640 for the index.
  std::uint32_t rendition_max_side() const;

 private:
  MediaScope() = default;
  explicit MediaScope(SegmentId id) : folder_(std::move(id)) {}
  std::optional<SegmentId> folder_;
};

struct StoredMedia {
  std::string id;
  MediaKind kind = MediaKind::files;
  std::string file_name;
  std::string mime;
  std::uint64_t size = 0;
  bool operator==(const StoredMedia&) const = default;
};

// {"id":..,"kind":..,"fileName":..,"mime":..,"size":..}, compact, keys in this order.
std::string stored_media_json(const StoredMedia& media);

// "video/..." is videos, "image/..." images, anything else files (bytes compared as they are).
MediaKind media_kind_for_mime(std::string_view mime);
std::filesystem::path scope_media_dir(const MediaScope& scope, const std::filesystem::path& office,
                                      MediaKind kind);
// The extension of a file name's last "/"-separated component, lower-cased: 1 to 12 ASCII
// letters or digits after its last "." (not a leading one); "" when there is none.
std::string file_extension(std::string_view file_name);
// `<id>.<ext>`, or `<id>` when the file name has no extension.
std::string stored_file_name(std::string_view media_id, std::string_view file_name);
// `<id>.board.jpg`.
std::string rendition_file_name(std::string_view media_id);

// ---- Renditions ------------------------------------------------------------------------------

// Writes `<kind_dir>/<id>.board.jpg`, an upright baseline JPEG of the picture at `stored` shrunk
// to fit `longest_side`, when the picture is a PNG, JPEG, GIF or WebP by its extension, decodes
// within RENDITION_DECODE_LIMIT and is larger than `longest_side`. True when it wrote one; false
// in every other case, which is reported nowhere and leaves no file behind (the rendition is
// written under a temporary name and renamed into place only when complete).
bool make_board_rendition(const std::filesystem::path& kind_dir, std::string_view media_id,
                          const std::filesystem::path& stored, std::uint32_t longest_side);

// ---- Storing ---------------------------------------------------------------------------------

struct MediaStoreError {
  enum class Kind { too_large, disk_full, read, write };
  Kind kind;
  IoError io;  // for read and write

  static MediaStoreError of(Kind k, IoError e = {}) { return MediaStoreError{k, std::move(e)}; }
  // "The file is larger than the host takes.", "The host's disk is nearly full.",
  // "Cannot read the file: {}", "Cannot write the copy: {}".
  std::string text() const;
};

// One media file being stored: made with its new id and its kind directory, written in pieces,
// then finished (renamed into place, and for a picture its rendition made). Dropped or failed
// before it finished, it removes its partial file. A write past `limit` bytes in all fails
// `too_large`; a failed write leaves the writer abandoned. Blocking; one thread at a time.
class MediaWriter {
 public:
  static Result<MediaWriter, MediaStoreError> create(const MediaScope& scope,
                                                     const std::filesystem::path& office,
                                                     std::string_view file_name,
                                                     std::string_view mime,
                                                     std::optional<std::uint64_t> limit);
  MediaWriter(MediaWriter&&) = default;
  MediaWriter& operator=(MediaWriter&&) = delete;
  ~MediaWriter();

  Result<void, MediaStoreError> write(std::span<const char> bytes);
  Result<StoredMedia, MediaStoreError> finish();

 private:
  MediaWriter() = default;
  void abandon();

  StoredMedia media_;
  std::optional<std::uint64_t> limit_;
  std::uint32_t rendition_side_ = 0;
  std::filesystem::path dir_, path_, part_;
  sys::Fd fd_;
};

// Stores `source` to its end as a new media file of `scope`: kind by MIME, a new id, the kind
// directory created with its parents, the bytes copied in steps of at most COPY_CHUNK_BYTES and
// counted against `limit` (a total above it fails `too_large`), then the file renamed into place
// and, for a picture, its rendition made (whose outcome changes nothing). On failure nothing is
// left under the media id's names; the kind directory stays. Blocking.
Result<StoredMedia, MediaStoreError> store_media_stream(const MediaScope& scope,
                                                        const std::filesystem::path& office,
                                                        std::string_view file_name,
                                                        std::string_view mime, ByteSource& source,
                                                        std::optional<std::uint64_t> limit);

// Copies a local file into the scope's media, with no size limit. The source is opened first and
// must be a regular file (a FIFO, device or directory is refused as `read` without a byte read),
// and the office's volume must keep FREE_SPACE_MARGIN free beyond the file's size (`disk_full`).
// File name: the path's last component ("upload" when it has none); MIME by its extension.
// Blocking.
Result<StoredMedia, MediaStoreError> import_media_file(const std::filesystem::path& office,
                                                       const MediaScope& scope,
                                                       const std::filesystem::path& source);

// ---- Serving ---------------------------------------------------------------------------------

// The stored original of `id` in a kind directory: `<dir>/<id>` when that path exists, else the
// first listed entry named `<id>.*` other than its rendition (temporary names begin with a dot
// and never match). None when there is none or the directory cannot be read. Blocking.
std::optional<std::filesystem::path> find_stored_file(const std::filesystem::path& kind_dir,
                                                      std::string_view id);
// The MIME type of a lower- or upper-case extension (28 known ones), else
// "application/octet-stream".
std::string_view mime_for_extension(std::string_view ext);
// Whether a browser may show the type inline (by its essence).
bool is_inline_safe_mime(std::string_view mime);
// The last "/"- or "\"-separated piece, control characters dropped, 120 characters kept, white
// space trimmed.
std::string disposition_file_name(std::string_view name);
// RFC 5987 attr-chars kept, every other byte as %XX.
std::string encode_rfc5987(std::string_view name);

struct MediaQuery {
  std::optional<std::string> name;
  bool original = false;
};
// The query of a media route (form-encoded). A key `name` or `original` given twice fails with
// the body of the 400 reply: "Failed to deserialize query string: duplicate field `name`".
Result<MediaQuery, std::string> parse_media_query(std::optional<std::string_view> raw_query);

// What a media route answers.
struct MediaReply {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  // When set: answer this file by the static-file rules (ranges, conditional requests, HEAD)
  // for the request, and when that answer's status is 2xx or 304 set `headers` on it, each one
  // replacing a header of its name. Any other status of the file service keeps its own headers.
  std::optional<std::filesystem::path> file;
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers for every reply of this route whatever its status, the file service's included.
  std::vector<std::pair<std::string, std::string>> always_headers;
};

// GET /media/folders/{folder_id}/{kind}/{id} and GET /media/index/{kind}/{id}: the path
// parameters as the router decoded them (none when one is missing or does not decode), and the
// raw query. Blocking (metadata reads and a directory listing).
MediaReply get_folder_media(const std::filesystem::path& office,
                            const std::optional<std::string>& folder_id,
                            const std::optional<std::string>& kind,
                            const std::optional<std::string>& id,
                            std::optional<std::string_view> raw_query);
MediaReply get_index_media(const std::filesystem::path& office,
                           const std::optional<std::string>& kind,
                           const std::optional<std::string>& id,
                           std::optional<std::string_view> raw_query);
MediaReply serve_stored_file(const std::filesystem::path& office, const MediaScope& scope,
                             MediaKind kind, std::string_view id, const MediaQuery& query);

// ---- Upload ----------------------------------------------------------------------------------

// The request data an upload reads.
struct UploadRequest {
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> content_length;
  std::uint64_t body_limit = 105'906'176;  // the route's request-body limit
};

// A refusal of an upload: the API code ("too_large", ...), its status, and for "failed" the I/O
// error that the reply logs.
struct UploadFailure {
  std::string_view code;
  int status;
  std::optional<IoError> io;
};

// How much free space an upload requires of the office's volume (the real one asks statfs;
// tests inject theirs): true when `bytes` plus 2 GiB are available, or the volume cannot be
// queried.
using RoomCheck = std::function<bool(const std::filesystem::path& path, std::uint64_t bytes)>;
bool volume_has_room_for(const std::filesystem::path& path, std::uint64_t bytes);

// The steps of one upload after the Content-Type check, resumable: `advance` runs them as far as
// the reader's bytes allow and gives the outcome once there is one. With a fed reader that needs
// more bytes it gives none, to be called again after the next feed; the steps keep their file
// open in between, and dropping them unfinished removes the partial file. Blocking.
class UploadSteps {
 public:
  UploadSteps(std::filesystem::path office, const UploadRequest& request, MediaScope scope,
              RoomCheck room = volume_has_room_for);
  std::optional<Result<StoredMedia, UploadFailure>> advance(MultipartReader& body);

 private:
  enum class Step { checks, finding, storing };
  std::filesystem::path office_;
  MediaScope scope_;
  RoomCheck room_;
  bool declared_too_large_ = false;
  Step step_ = Step::checks;
  std::optional<MediaWriter> writer_;
  std::vector<char> buf_;
};

// The common body of both upload handlers, after the Content-Type check.
Result<StoredMedia, UploadFailure> store_upload(const std::filesystem::path& office,
                                                const UploadRequest& request, MultipartReader& body,
                                                const MediaScope& scope,
                                                const RoomCheck& room = volume_has_room_for);

// 200 with the record as JSON, or {"error":"<code>"} with its status; for "failed" logs
// "HTTP request failed: {}" (target "vardel_host::http_server") with the I/O error's text.
MediaReply upload_response(const Result<StoredMedia, UploadFailure>& result);

// POST /api/folders/{folder_id}/media and POST /api/index/media. A Content-Type that is not
// multipart/form-data with a boundary answers 400 "Invalid `boundary` for `multipart/form-data`
// request" (text/plain) before anything else. Blocking: the body is read from `body` as the file
// is written.
// 400 "Invalid `boundary` for `multipart/form-data` request" as text/plain.
MediaReply boundary_refusal();

MediaReply upload_folder_media(const std::filesystem::path& office, std::string_view folder_id,
                               const UploadRequest& request, ByteSource& body,
                               const RoomCheck& room = volume_has_room_for);
MediaReply upload_index_media(const std::filesystem::path& office, const UploadRequest& request,
                              ByteSource& body, const RoomCheck& room = volume_has_room_for);

}  // namespace vardel
