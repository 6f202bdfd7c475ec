/*
 * Exercises the media store end to end: naming rules, streaming a source to disk, importing a
 * local file, taking a multipart upload and answering a download. Tests work in a temporary office
 * directory, feed bytes through a ByteSource, then compare the returned record or reply with what
 * lies on disk. The scope (a folder or the index) and the media kind choose the directory, and a
 * generated id plus the extension forms the file name, so later lookups need only scope, kind and
 * id. Failure tests also check what is left behind, since a refused or broken transfer must leave
 * no partial file.
 */
#include "media/media.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "common/log.hpp"
#include "test_images.hpp"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// prefix, then `count` bytes of 'a', then suffix, produced on the fly (never held whole), with
// an optional failure after `fail_after` bytes, the way a dropped connection ends.
class StreamSource final : public ByteSource {
 public:
  // A fail_after beyond the combined length is never reached, so the stream then ends normally.
  // One equal to that length replaces the normal end with the error.
  StreamSource(std::string prefix, std::uint64_t count, std::string suffix,
               std::optional<std::uint64_t> fail_after = {})
      : prefix_(std::move(prefix)),
        count_(count),
        suffix_(std::move(suffix)),
        fail_after_(fail_after) {}
  // Builds each byte from its position at_: below the prefix size it comes from prefix_, in the
  // next count_ positions it is 'a', after that from suffix_. Position persists between calls, so
  // one object serves a single pass and cannot be rewound.
  Result<std::size_t> read(std::span<char> buf) override {
    const std::uint64_t total = prefix_.size() + count_ + suffix_.size();
    // Fails only once the position has reached the mark. The loop below stops at the same mark, so
    // the bytes before it are handed over as a short read first and the next call reports the
    // error.
    if (fail_after_ && at_ >= *fail_after_) return unexpected(IoError::from_errno(ECONNRESET));
    std::size_t n = 0;
    while (n < buf.size() && at_ < total && (!fail_after_ || at_ < *fail_after_)) {
      if (at_ < prefix_.size()) {
        buf[n] = prefix_[at_];
      } else if (at_ < prefix_.size() + count_) {
        buf[n] = 'a';
      } else {
        buf[n] = suffix_[at_ - prefix_.size() - count_];
      }
      ++n, ++at_;
    }
    // Zero means the end of the input, because the loop stops before writing anything once at_
    // equals total. An empty buf gives zero as well.
    return n;
  }
  std::uint64_t total() const { return prefix_.size() + count_ + suffix_.size(); }

 private:
  std::string prefix_;
  std::uint64_t count_;
  std::string suffix_;
  std::optional<std::uint64_t> fail_after_;
  // Counts bytes handed out over the object's whole life, the prefix included, so fail_after_ is
  // measured from the start of the stream and not from the start of the 'a' run.
  std::uint64_t at_ = 0;
};

// The parse result is dereferenced without a check, so id must be a valid segment id. Tests for
// malformed ids pass the raw string to the upload or serving call instead.
MediaScope folder(const char* id) { return MediaScope::folder(*SegmentId::parse(id)); }

// Files of a directory that a reader could mistake for stored media (anything not hidden).
std::vector<std::string> visible(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& n : testing::list_dir(dir)) out.push_back(n);
  return out;
}

// ---- Names and layout ---------------------------------------------------------------------

TEST(MediaNames, FileExtension) {
  // The extension comes from the last path component, after trailing slashes are dropped, and is
  // lowercased. A dot at the very start does not count, so ".profile" has none, while "..x" has
  // "x" because its last dot is not the first character. Twelve characters are the longest
  // accepted: "abcdefghijkl" passes and the thirteen of "abcdefghijklm" give an empty result.
  // Spaces and non-ASCII bytes also empty it rather than being stripped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.JPG", "jpg"},
      {"archive.tar.gz", "gz"},
      {".profile", ""},
      {"name.", ""},
      {"README", ""},
      {"my photo.j p g", ""},
      {"x.abcdefghijkl", "abcdefghijkl"},
      {"x.abcdefghijklm", ""},
      {"pics/holiday/x.PNG", "png"},
      {"x.png/", "png"},
      {"C:\\pics\\x.png", "png"},
      {"x.jp\xC3\xA9", ""},
      {"..x", "x"},
      {"..", ""},
      {"", ""},
      {"/", ""},
      {"a/./", ""},
      {"x.png/..", ""},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
  // With no usable extension the stored name is the bare id, without a trailing dot.
  EXPECT_EQ(stored_file_name("k3x9a0b2c1", "photo.JPG"), "k3x9a0b2c1.jpg");
  EXPECT_EQ(stored_file_name("k3x9a0b2c1", "README"), "k3x9a0b2c1");
  EXPECT_EQ(rendition_file_name("k3x9a0b2c1"), "k3x9a0b2c1.board.jpg");
}

TEST(MediaNames, KindsScopesAndIds) {
  // The match is on the prefix including its slash: "image/" alone is enough, but "images/x" falls
  // through to files. It is case-sensitive as well, so the upload path has to lowercase a part's
  // type before asking for the kind.
  EXPECT_EQ(media_kind_for_mime("image/"), MediaKind::images);
  EXPECT_EQ(media_kind_for_mime("image/svg+xml"), MediaKind::images);
  EXPECT_EQ(media_kind_for_mime("images/x"), MediaKind::files);
  EXPECT_EQ(media_kind_for_mime("application/octet-stream"), MediaKind::files);
  EXPECT_EQ(media_kind_for_mime(""), MediaKind::files);
  EXPECT_EQ(media_kind_for_mime("video/webm"), MediaKind::videos);
  EXPECT_EQ(media_kind_for_mime("Video/webm"), MediaKind::files);
  EXPECT_EQ(scope_media_dir(folder("abc"), "/o", MediaKind::videos),
            fs::path("/o/boards/abc/media/videos"));
  EXPECT_EQ(scope_media_dir(MediaScope::index(), "/o", MediaKind::images),
            fs::path("/o/index/media/images"));
  EXPECT_TRUE(is_segment_id("default"));
  // 64 characters is the upper bound and 65 is refused. Ids become directory names, and only
  // lowercase letters and digits pass the cases here; '_', '-' and capitals do not.
  EXPECT_TRUE(is_segment_id(std::string(64, 'z')));
  EXPECT_FALSE(is_segment_id(std::string(65, 'z')));
  EXPECT_FALSE(is_segment_id(""));
  EXPECT_FALSE(is_segment_id("Default"));
  EXPECT_FALSE(is_segment_id("a_b"));
  EXPECT_FALSE(is_segment_id("a-b"));
  EXPECT_EQ(folder("abc").debug_text(), "Folder(SegmentId(\"abc\"))");
  EXPECT_EQ(MediaScope::index().debug_text(), "Index");
  // Quotes in the file name must be escaped. The field order matters to the upload tests, which
  // cut the id out of the reply by its offset.
  EXPECT_EQ(
      stored_media_json({"k3x9a0b2c1", MediaKind::images, "a \"b\".png", "image/png", 12}),
      R"({"id":"k3x9a0b2c1","kind":"images","fileName":"a \"b\".png","mime":"image/png","size":12})");
}

// ---- Storing ------------------------------------------------------------------------------

TEST(MediaStore, StoresUnderANewIdWithItsExtension) {
  TempDir office;
  MemorySource src("hello", 2);
  // The name and the type disagree on purpose: the kind, and so the directory, follows the MIME
  // type, while the extension follows the name.
  auto m =
      store_media_stream(folder("f1"), office.path(), "photo.JPEG", "application/pdf", src, {});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id.size(), 10u);
  EXPECT_EQ(m->kind, MediaKind::files);
  EXPECT_EQ(m->file_name, "photo.JPEG");
  EXPECT_EQ(m->size, 5u);
  const fs::path dir = office.path() / "boards/f1/media/files";
  // On disk the extension is lowercased to ".jpeg", whereas the record keeps "photo.JPEG" exactly
  // as it was given.
  EXPECT_EQ(visible(dir), std::vector<std::string>{m->id + ".jpeg"});
  EXPECT_EQ(testing::read_file(dir / (m->id + ".jpeg")), "hello");

  MemorySource empty("");
  auto e = store_media_stream(MediaScope::index(), office.path(), "e.png", "image/png", empty, {});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(e->kind, MediaKind::images);
  // An empty picture is stored and simply gets no rendition.
  EXPECT_EQ(visible(office.path() / "index/media/images"),
            std::vector<std::string>{e->id + ".png"});

  // Two files with one name must not overwrite each other. The original name is kept only in the
  // record, and the fresh id separates the copies on disk.
  MemorySource a("1"), b("2");
  auto v1 = store_media_stream(folder("f1"), office.path(), "c.mp4", "video/mp4", a, {});
  auto v2 = store_media_stream(folder("f1"), office.path(), "c.mp4", "video/mp4", b, {});
  ASSERT_TRUE(v1 && v2);
  EXPECT_NE(v1->id, v2->id);
  EXPECT_EQ(visible(office.path() / "boards/f1/media/videos").size(), 2u);
}

TEST(MediaStore, LimitIsCountedWhileStreaming) {
  TempDir office;
  // The limit is inclusive: exactly MAX_UPLOAD_BYTES is stored and one byte more is refused.
  // Generating the bytes on the fly keeps these sizes out of the test's memory.
  StreamSource exact("", MAX_UPLOAD_BYTES, "");
  auto ok = store_media_stream(folder("f"), office.path(), "big.bin", "application/zip", exact,
                               MAX_UPLOAD_BYTES);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size, MAX_UPLOAD_BYTES);
  EXPECT_EQ(fs::file_size(office.path() / "boards/f/media/files" / (ok->id + ".bin")),
            MAX_UPLOAD_BYTES);

  // A second office keeps the file stored above out of the emptiness check below.
  TempDir office2;
  StreamSource over("", MAX_UPLOAD_BYTES + 1, "");
  auto big = store_media_stream(folder("f"), office2.path(), "big.bin", "application/zip", over,
                                MAX_UPLOAD_BYTES);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, MediaStoreError::Kind::too_large);
  EXPECT_EQ(big.error().text(), "The file is larger than the host takes.");
  // The kind directory stays; nothing in it, not even a temporary file.
  EXPECT_TRUE(fs::is_directory(office2.path() / "boards/f/media/files"));
  EXPECT_TRUE(testing::list_dir(office2.path() / "boards/f/media/files").empty());
}

TEST(MediaStore, AFailingSourceLeavesNothing) {
  TempDir office;
  const std::string jpeg = testing::jpeg_bytes(3000, 10, [](auto, auto) {
    return testing::Rgba{1, 2, 3, 255};
  });
  // The source breaks off at half the picture's size, so by the time the error arrives part of the
  // copy has already been consumed and has to be discarded.
  MemorySource src(jpeg, 1000, jpeg.size() / 2);
  auto r = store_media_stream(folder("f"), office.path(), "p.jpg", "image/jpeg", src, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MediaStoreError::Kind::read);
  // The message joins a fixed prefix to the source's own error, so the cause passes through the
  // store unchanged.
  EXPECT_EQ(r.error().text(), "Cannot read the file: " + IoError::from_errno(EIO).text());
  EXPECT_TRUE(testing::list_dir(office.path() / "boards/f/media/images").empty());
}

TEST(MediaStore, PicturesGetTheirRendition) {
  TempDir office;
  MemorySource src(testing::jpeg_bytes(1280, 960, [](auto, auto) {
    return testing::Rgba{1, 2, 3, 255};
  }));
  auto r = store_media_stream(MediaScope::index(), office.path(), "me.jpg", "image/jpeg", src, {});
  ASSERT_TRUE(r.has_value());
  // The outer parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces. The names are expected in sorted order, where
  // ".board.jpg" comes before ".jpg".
  EXPECT_EQ(visible(office.path() / "index/media/images"),
            (std::vector<std::string>{r->id + ".board.jpg", r->id + ".jpg"}));
  // An SVG counts as an image by its MIME type, yet it gets no rendition and only the original is
  // stored.
  MemorySource svg("<svg/>");
  auto s = store_media_stream(folder("f"), office.path(), "d.svg", "image/svg+xml", svg, {});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(visible(office.path() / "boards/f/media/images"),
            std::vector<std::string>{s->id + ".svg"});
}

TEST(MediaStore, AnUncreatableDirectoryIsAWriteFailure) {
  TempDir office;
  // A plain file where the directory belongs makes creation fail whatever the user's rights,
  // whereas permission bits would not stop a test run as root.
  testing::write_file(office.path() / "boards", "not a directory");
  MemorySource src("x");
  auto r = store_media_stream(folder("f"), office.path(), "a.txt", "text/plain", src, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MediaStoreError::Kind::write);
  // Only the prefix is compared, since the rest is the operating system's own error text.
  EXPECT_TRUE(r.error().text().starts_with("Cannot write the copy: "));
}

// ---- Import -------------------------------------------------------------------------------

TEST(MediaImport, CopiesByExtension) {
  TempDir office, src;
  struct Case {
    std::string name;
    MediaKind kind;
    std::string mime;
    std::string stored_ext;
  };
  // An import has no declared type, so kind and MIME type both come from the extension, whatever
  // its case. A name without one, such as "plain", falls back to application/octet-stream and the
  // files kind.
  const std::vector<Case> cases = {
      {"Photo.JPG", MediaKind::images, "image/jpeg", ".jpg"},
      {"Clip.MOV", MediaKind::videos, "video/quicktime", ".mov"},
      {"notes.md", MediaKind::files, "text/markdown; charset=utf-8", ".md"},
      {"plain", MediaKind::files, "application/octet-stream", ""},
      {"v.svg", MediaKind::images, "image/svg+xml", ".svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is plain text even for "Photo.JPG". The import has to succeed anyway, so a
    // picture that cannot be decoded is still stored.
    testing::write_file(src.path() / c.name, "data of " + c.name);
    auto m = import_media_file(office.path(), folder("nocase"), src.path() / c.name);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->mime, c.mime);
    EXPECT_EQ(m->file_name, c.name);
    // "data of " is 8 bytes, so "Photo.JPG" with its 9 characters must report a size of 17.
    EXPECT_EQ(m->size, c.name.size() + 8);
    const fs::path stored =
        scope_media_dir(folder("nocase"), office.path(), c.kind) / (m->id + c.stored_ext);
    EXPECT_EQ(testing::read_file(stored), "data of " + c.name);
  }
}

TEST(MediaImport, RefusesWhatIsNotARegularFile) {
  TempDir office, src;
  // A path that does not exist is a read failure carrying ENOENT, not a write failure, because the
  // fault lies with the source.
  auto missing = import_media_file(office.path(), MediaScope::index(), src.path() / "nope.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, MediaStoreError::Kind::read);
  EXPECT_EQ(missing.error().text(), "Cannot read the file: " + IoError::from_errno(ENOENT).text());

  // On Linux a directory can be opened for reading and fails only at the read, so the expected
  // EISDIR has to hold before anything is created in the office.
  auto dir = import_media_file(office.path(), MediaScope::index(), src.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "Cannot read the file: " + IoError::from_errno(EISDIR).text());

  // A FIFO with no writer would block a plain open forever; it is refused at once.
  const fs::path fifo = src.path() / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = import_media_file(office.path(), MediaScope::index(), fifo);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind, MediaStoreError::Kind::read);

  // /dev/zero opens and reads without error but never ends, so a successful open is not proof
  // enough that a path can be copied.
  auto dev = import_media_file(office.path(), MediaScope::index(), "/dev/zero");
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().kind, MediaStoreError::Kind::read);
  // None of these made a media directory.
  EXPECT_FALSE(fs::exists(office.path() / "index"));
}

TEST(MediaImport, RootGivesTheNameUpload) {
  TempDir office;
  auto r = import_media_file(office.path(), MediaScope::index(), "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MediaStoreError::Kind::read);
}

// ---- Upload -------------------------------------------------------------------------------

const std::string kBoundary = "----vardelTestBoundary";

// Writes one part's delimiter and headers up to the blank line, and the caller appends the data. A
// null file leaves out the filename parameter, which differs from an empty one, and a null type
// leaves out the Content-Type line. Values go in unescaped, so a backslash in a file name is sent
// as it is. A part that follows another needs "\r\n" from the caller before its head.
std::string part_head(const std::string& name, std::optional<std::string> file,
                      std::optional<std::string> type) {
  std::string h = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (file) h += "; filename=\"" + *file + "\"";
  h += "\r\n";
  if (type) h += "Content-Type: " + *type + "\r\n";
  return h + "\r\n";
}
// The leading line break belongs to the delimiter and not to the part's data, so it does not count
// towards the stored size. It must stay below kBoundary: globals in one source file are
// initialised in order, and this one reads that string.
const std::string kClose = "\r\n--" + kBoundary + "--\r\n";

// The type string is static so that its characters outlive this call, whatever the request keeps
// of them. The length is handed on as a view, which suits the literals passed by the tests.
UploadRequest multipart_request(std::optional<std::string_view> length = {}) {
  static const std::string type = "multipart/form-data; boundary=" + kBoundary;
  UploadRequest r;
  r.content_type = type;
  r.content_length = length;
  return r;
}

// Takes the place of the free-space check and ignores both arguments, so these tests do not depend
// on how full the disk is.
bool always_room(const fs::path&, std::uint64_t) { return true; }

struct UploadCase {
  std::string name;
  std::string body;
  int status;
  std::string reply;  // the JSON body, or a prefix of the record for a success ("" = skip)
};

TEST(MediaUpload, FormsAndTheirAnswers) {
  const std::string file = part_head("file", "photo.PNG", "image/png") + "PNGDATA";
  // The field name must be exactly "file", so "File" and "files" count as missing. A body that is
  // no form at all gives the same missing_file answer, while one that breaks off inside the file
  // part gives invalid_upload: dropping three bytes of "PNGDATA" leaves "PNGD" with no closing
  // delimiter.
  const std::vector<UploadCase> cases = {
      {"the file after a note", part_head("note", {}, {}) + "hi\r\n" + file + kClose, 200, ""},
      {"File is not file", part_head("File", "a.png", "image/png") + "x" + kClose, 400,
       R"({"error":"missing_file"})"},
      {"files is not file", part_head("files", "a.png", "image/png") + "x" + kClose, 400,
       R"({"error":"missing_file"})"},
      {"no parts", "--" + kBoundary + "--\r\n", 400, R"({"error":"missing_file"})"},
      {"garbage", "not multipart at all", 400, R"({"error":"missing_file"})"},
      {"cut off inside the file", file.substr(0, file.size() - 3), 400,
       R"({"error":"invalid_upload"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir office;
    MemorySource body(c.body, 3);
    const MediaReply r =
        upload_folder_media(office.path(), "default", multipart_request(), body, always_room);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
    // The id differs on every run, so the rest of the record is searched for instead of comparing
    // the whole body. "PNGDATA" is 7 bytes, hence the size.
    if (c.status == 200) {
      EXPECT_TRUE(
          r.body.find(R"("kind":"images","fileName":"photo.PNG","mime":"image/png","size":7})") !=
          std::string::npos)
          << r.body;
    } else {
      // Nothing half-written stays behind.
      const fs::path dir = office.path() / "boards/default/media/images";
      EXPECT_TRUE(testing::list_dir(dir).empty());
    }
  }
}

TEST(MediaUpload, TheFirstFilePartIsStored) {
  TempDir office;
  // Both parts are named "file". Only the first is kept, and the second must neither replace it
  // nor leave a second file in the directory.
  MemorySource body(part_head("file", "a.txt", "text/plain") + "first\r\n" +
                    part_head("file", "b.txt", "text/plain") + "second" + kClose);
  const MediaReply r = upload_index_media(office.path(), multipart_request(), body, always_room);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("fileName":"a.txt")"), std::string::npos);
  const auto names = testing::list_dir(office.path() / "index/media/files");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(testing::read_file(office.path() / "index/media/files" / names[0]), "first");
}

TEST(MediaUpload, NamesAndTypesOfThePart) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> type;
    std::string json_tail;
    bool with_ext;
  };
  // A part without a filename is recorded as "upload", but an empty filename stays empty. A
  // missing or unparsable type becomes application/octet-stream. In the last case the type is
  // lowercased before the kind is chosen, so "Video/MP4" lands in videos, and the full Windows
  // path stays in the record while only its extension reaches the stored name.
  const std::vector<Case> cases = {
      {std::nullopt, "text/plain",
       R"("kind":"files","fileName":"upload","mime":"text/plain","size":1})", false},
      {"", "text/plain", R"("kind":"files","fileName":"","mime":"text/plain","size":1})", false},
      {"a.bin", std::nullopt,
       R"("kind":"files","fileName":"a.bin","mime":"application/octet-stream","size":1})", true},
      {"a.bin", "garbage",
       R"("kind":"files","fileName":"a.bin","mime":"application/octet-stream","size":1})", true},
      {"C:\\x\\v.MP4", "Video/MP4",
       R"("kind":"videos","fileName":"C:\\x\\v.MP4","mime":"video/mp4","size":1})", true},
  };
  for (const auto& c : cases) {
    TempDir office;
    MemorySource body(part_head("file", c.file, c.type) + "z" + kClose);
    const MediaReply r = upload_index_media(office.path(), multipart_request(), body, always_room);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.json_tail), std::string::npos) << r.body;
    // The reply starts with {"id":" which is 7 characters, and the id that follows is 10 long.
    const std::string id = r.body.substr(7, 10);
    const std::string kind = c.json_tail.find("videos") != std::string::npos ? "videos" : "files";
    const auto names = testing::list_dir(office.path() / "index/media" / kind);
    ASSERT_EQ(names.size(), 1u);
    // A bare id is exactly 10 characters, so a longer stored name means that an extension was
    // added.
    EXPECT_EQ(names[0].size() > 10, c.with_ext) << names[0];
    EXPECT_TRUE(names[0].starts_with(id));
  }
}

TEST(MediaUpload, RefusalsBeforeTheBody) {
  TempDir office;
  MemorySource body("unused");
  // Not multipart: the framework's text, even with a malformed folder id.
  UploadRequest json;
  // The first two requests fix the order of the checks: the content type is judged before the
  // folder id, so "Bad_Id" does not show up in this answer.
  json.content_type = "application/json";
  MediaReply r = upload_folder_media(office.path(), "Bad_Id", json, body, always_room);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid `boundary` for `multipart/form-data` request");
  r = upload_folder_media(office.path(), "Default", multipart_request(), body, always_room);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid_folder_id"})");
  r = upload_folder_media(office.path(), std::string(65, 'a'), multipart_request(), body,
                          always_room);
  EXPECT_EQ(r.body, R"({"error":"invalid_folder_id"})");
  // One byte over the limit of 104857600 is refused from the declared length alone. The next
  // request shows that a leading plus sign is accepted as part of the number.
  r = upload_folder_media(office.path(), "abc", multipart_request("104857601"), body, always_room);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"too_large"})");
  r = upload_folder_media(office.path(), "abc", multipart_request("+104857601"), body, always_room);
  EXPECT_EQ(r.status, 413);
  EXPECT_FALSE(fs::exists(office.path() / "boards"));
  // A length that is not a plain number is ignored, so the form itself is read.
  for (std::string_view bad : {"", "-1", "1e9", "99999999999999999999999", "0x7fffffff"}) {
    // Each round needs a fresh source because the request reads it. "x" contains no part, so
    // missing_file proves that the length was passed over and the body was reached. The 23-digit
    // value does not fit in 64 bits and counts as no length at all, not as too large.
    MemorySource b2("x");
    r = upload_folder_media(office.path(), "abc", multipart_request(bad), b2, always_room);
    EXPECT_EQ(r.body, R"({"error":"missing_file"})") << bad;
  }
  MemorySource b3("x");
  // A declared length equal to the limit is still let through to the form.
  r = upload_folder_media(office.path(), "abc", multipart_request("104857600"), b3, always_room);
  EXPECT_EQ(r.body, R"({"error":"missing_file"})");
}

TEST(MediaUpload, FreeSpaceGuard) {
  TempDir office;
  // Starts at a value the guard should not receive, so the zero expected below can only come from
  // a real call.
  std::uint64_t asked = 99;
  auto full = [&](const fs::path& p, std::uint64_t bytes) {
    EXPECT_EQ(p, office.path());
    asked = bytes;
    return false;
  };
  MemorySource body(part_head("file", "a.txt", "text/plain") + "x" + kClose);
  const MediaReply r = upload_index_media(office.path(), multipart_request(), body, full);
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, R"({"error":"insufficient_storage"})");
  EXPECT_EQ(asked, 0u);  // the file's own size is not counted
  // The guard has to run before any directory is made, so a full disk leaves the office untouched.
  EXPECT_FALSE(fs::exists(office.path() / "index"));
}

TEST(MediaUpload, TheFileLimitWhileStreaming) {
  const std::string head = part_head("file", "big.bin", "application/octet-stream");
  {
    TempDir office;
    // The limit applies to the file's own bytes. The whole body here is larger than
    // MAX_UPLOAD_BYTES by the part head and the closing delimiter, and it must still be accepted.
    StreamSource body(head, MAX_UPLOAD_BYTES, kClose);
    const MediaReply r = upload_index_media(office.path(), multipart_request(), body, always_room);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("size":104857600})"), std::string::npos);
  }
  {
    TempDir office;
    StreamSource body(head, MAX_UPLOAD_BYTES + 1, kClose);
    const MediaReply r = upload_index_media(office.path(), multipart_request(), body, always_room);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":"too_large"})");
    EXPECT_TRUE(testing::list_dir(office.path() / "index/media/files").empty());
  }
  {
    // A connection that drops midway: 400 and no partial file.
    TempDir office;
    // The break comes 2,000,000 bytes into the body, counted from the part head, so nearly that
    // much of the file has arrived by then.
    StreamSource body(head, 5'000'000, kClose, 2'000'000);
    const MediaReply r = upload_index_media(office.path(), multipart_request(), body, always_room);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"invalid_upload"})");
    EXPECT_TRUE(testing::list_dir(office.path() / "index/media/files").empty());
  }
  {
    // The route's body limit ends the read as an unreadable upload.
    TempDir office;
    StreamSource body(head, 1'000'000, kClose);
    UploadRequest req = multipart_request();
    // The limit covers the whole body and is half the file's size. Going over it gives 400, unlike
    // the 413 for a file above its own limit.
    req.body_limit = 500'000;
    const MediaReply r = upload_index_media(office.path(), req, body, always_room);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"invalid_upload"})");
  }
}

TEST(MediaUpload, AWriteFailureIsLoggedAsFailed) {
  TempDir office;
  testing::write_file(office.path() / "index", "a file where the directory goes");
  // Must be in place before the request, as it collects only what is logged while it exists.
  log::ScopedCapture capture;
  MemorySource body(part_head("file", "a.txt", "text/plain") + "x" + kClose);
  const MediaReply r = upload_index_media(office.path(), multipart_request(), body, always_room);
  EXPECT_EQ(r.status, 500);
  // The client sees only the word "failed"; the cause goes to the log, where exactly one line is
  // expected.
  EXPECT_EQ(r.body, R"({"error":"failed"})");
  const auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "vardel_host::http_server");
  EXPECT_TRUE(lines[0].message.starts_with("HTTP request failed: ")) << lines[0].message;
}

// ---- Serving ------------------------------------------------------------------------------

std::map<std::string, std::string> headers_of(const MediaReply& r) {
  std::map<std::string, std::string> m;
  // A repeated header would keep only its last value, and the map sorts by name, so the header
  // order has to be checked on r.headers itself.
  for (const auto& [k, v] : r.headers) m[k] = v;
  return m;
}

// Shares one temporary office between helpers that place files directly on disk, without going
// through the store, so tests can choose short ids and odd names. Googletest builds a new fixture
// for each test, so files do not carry over. Unless the index is asked for, everything concerns
// folder "f".
class MediaServe : public ::testing::Test {
 protected:
  fs::path dir(MediaKind kind, bool index = false) {
    return scope_media_dir(index ? MediaScope::index() : folder("f"), office_.path(), kind);
  }
  void put(MediaKind kind, const std::string& name, bool index = false) {
    // A single byte is enough because type and headers are derived from the stored name, not from
    // the content.
    testing::write_file(dir(kind, index) / name, "x");
  }
  // A null q means a request without a query string, which is the default here.
  MediaReply get(const std::string& kind, const std::string& id,
                 std::optional<std::string_view> q = {}) {
    return get_folder_media(office_.path(), std::string("f"), kind, id, q);
  }
  TempDir office_;
};

TEST_F(MediaServe, RenditionFirstUnlessTheOriginalIsAsked) {
  put(MediaKind::images, "aaaaaaaaaa.png");
  put(MediaKind::images, "aaaaaaaaaa.board.jpg");
  MediaReply r = get("images", "aaaaaaaaaa");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.file, dir(MediaKind::images) / "aaaaaaaaaa.board.jpg");
  EXPECT_EQ(headers_of(r)["Content-Type"], "image/jpeg");
  // The presence of the field decides, not its value, so even "original=0" asks for the original.
  // Other fields such as v are ignored.
  for (std::string_view q : {"original", "original=", "original=0", "v=2&original=1"}) {
    r = get("images", "aaaaaaaaaa", q);
    EXPECT_EQ(r.file, dir(MediaKind::images) / "aaaaaaaaaa.png") << q;
    EXPECT_EQ(headers_of(r)["Content-Type"], "image/png");
  }
  fs::remove(dir(MediaKind::images) / "aaaaaaaaaa.png");
  EXPECT_EQ(get("images", "aaaaaaaaaa").status, 200);  // the rendition alone still answers
  // Asking for the original must not fall back to the rendition, so this is a 404 with an empty
  // body even though a picture is there.
  r = get("images", "aaaaaaaaaa", "original=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.file.has_value());
}

TEST_F(MediaServe, TypesAndDispositionsOfDocuments) {
  struct Case {
    std::string stored;
    MediaKind kind;
    std::optional<std::string> query;
    std::string type;
    std::optional<std::string> disposition;
    bool csp;
  };
  // For files, the type decides between inline and attachment. Images and videos get a disposition
  // only when the name yields something usable: "%01%02" is all control characters and "+++" all
  // spaces, so both end with no header. An SVG carries the sandbox policy in either kind. In b8
  // the plus decodes to a space and is written back as %20; in c0 "%5C" is a backslash, so only
  // "v.mp4" remains.
  const std::vector<Case> cases = {
      {"b0", MediaKind::files, {}, "application/octet-stream", "attachment", false},
      {"b1.md", MediaKind::files, {}, "text/plain; charset=utf-8", "inline", false},
      {"b2.csv", MediaKind::files, {}, "text/plain; charset=utf-8", "inline", false},
      {"b3.txt", MediaKind::files, {}, "text/plain; charset=utf-8", "inline", false},
      {"b4.pdf", MediaKind::files, {}, "application/pdf", "inline", false},
      {"b5.xlsx",
       MediaKind::files,
       {},
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       "attachment",
       false},
      {"b6.svg", MediaKind::images, "name=pic.svg", "image/svg+xml",
       "inline; filename*=UTF-8''pic.svg", true},
      {"b7.svg", MediaKind::files, {}, "image/svg+xml", "attachment", true},
      {"b8.pdf", MediaKind::files, "name=r%C3%A9sum%C3%A9+2024.pdf", "application/pdf",
       "inline; filename*=UTF-8''r%C3%A9sum%C3%A9%202024.pdf", false},
      {"b9.png", MediaKind::images, {}, "image/png", std::nullopt, false},
      {"c0.mp4", MediaKind::videos, "name=C:%5Cclips%5Cv.mp4", "video/mp4",
       "inline; filename*=UTF-8''v.mp4", false},
      {"c1.mp4", MediaKind::videos, "name=%01%02", "video/mp4", std::nullopt, false},
      {"c2.mp4", MediaKind::videos, "name=+++", "video/mp4", std::nullopt, false},
      {"c3.PNG", MediaKind::files, {}, "image/png", "inline", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    put(c.kind, c.stored);
    // The ids in the table are two characters long and distinct, which lets the files pile up in
    // one office without matching each other's lookups.
    const std::string id = c.stored.substr(0, 2);
    const MediaReply r = get(std::string(media_kind_word(c.kind)), id, c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.file, dir(c.kind) / c.stored);
    auto h = headers_of(r);
    EXPECT_EQ(h["Content-Type"], c.type);
    // The count is tested first because operator[] would insert an empty entry, and a missing
    // header would then look like an empty one. The policy check below relies on the same order.
    EXPECT_EQ(
        h.count("Content-Disposition") ? std::optional(h["Content-Disposition"]) : std::nullopt,
        c.disposition);
    EXPECT_EQ(h.count("Content-Security-Policy") == 1, c.csp);
    if (c.csp) {
      EXPECT_EQ(h["Content-Security-Policy"], "sandbox");
    }
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(h["Cache-Control"], "max-age=86400");
  }
}

TEST_F(MediaServe, HeaderOrderAndIndexCaching) {
  put(MediaKind::files, "xx.svg", true);
  const MediaReply r =
      get_index_media(office_.path(), std::string("files"), std::string("xx"), "name=a.svg");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Disposition",
                                             "X-Content-Type-Options", "Content-Security-Policy",
                                             "Cache-Control"}));
  // Index media must be revalidated on each use, while folder media may be cached for 86400
  // seconds, which is one day.
  EXPECT_EQ(headers_of(r)["Cache-Control"], "no-cache");
  // These headers are kept apart from the others because refusals carry them too.
  EXPECT_EQ(
      r.always_headers,
      (std::vector<std::pair<std::string, std::string>>{{"X-Content-Type-Options", "nosniff"}}));
}

TEST_F(MediaServe, LongNamesAreCut) {
  put(MediaKind::files, "n1.pdf");
  const std::string name(200, 'n');
  // The 200-character name is cut to 120 rather than refused.
  const MediaReply r = get("files", "n1", "name=" + name);
  EXPECT_EQ(headers_of(r)["Content-Disposition"],
            "inline; filename*=UTF-8''" + std::string(120, 'n'));
  EXPECT_EQ(disposition_file_name("docs/a.pdf"), "a.pdf");
  EXPECT_EQ(disposition_file_name("C:\\docs\\a.pdf"), "a.pdf");
  // A trailing slash leaves nothing here, unlike file_extension, which looks past it to the
  // component before.
  EXPECT_EQ(disposition_file_name("dir/"), "");
  // The input holds a no-break space (C2 A0), a DEL (7F) and the control character U+0085 (C2 85).
  // Control characters are dropped and white space is trimmed at the ends, but the single space
  // between x and y stays.
  EXPECT_EQ(disposition_file_name(" \xC2\xA0 x\x7F y\xC2\x85 "), "x y");
  // Percent-encoding works on bytes, so the two-byte é becomes %C3%A9. The punctuation listed is
  // allowed unescaped in RFC 5987 values.
  EXPECT_EQ(encode_rfc5987("a b!#$&+-.^_`|~\xC3\xA9"), "a%20b!#$&+-.^_`|~%C3%A9");
}

TEST_F(MediaServe, BadPathsAndQueries) {
  put(MediaKind::images, "abc.png");
  // Kind words must match exactly, and media ids follow the same lowercase and 64-character rule
  // as folder ids. A malformed path gives 400, whereas a well-formed one that finds nothing gives
  // 404 further down.
  for (auto [kind, id] :
       std::vector<std::pair<std::string, std::string>>{{"image", "abc"},
                                                        {"Images", "abc"},
                                                        {"images", "ABC"},
                                                        {"images", ""},
                                                        {"images", std::string(65, 'a')}}) {
    const MediaReply r = get(kind, id);
    EXPECT_EQ(r.status, 400) << kind << "/" << id;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.always_headers.size(), 1u);  // nosniff on refusals too
  }
  EXPECT_EQ(get_folder_media(office_.path(), std::string("F"), std::string("images"),
                             std::string("abc"), {})
                .status,
            400);
  EXPECT_EQ(
      get_folder_media(office_.path(), std::nullopt, std::string("images"), std::string("abc"), {})
          .status,
      400);
  MediaReply r = get("images", "abc", "name=a&name=b");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `name`");
  // The bare "original" counts as one occurrence and "original=1" as the second.
  r = get("image", "ABC", "original&original=1");  // the query is refused even on a bad path
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `original`");
  // Only the known fields must be unique; v may repeat and an unknown x is ignored.
  EXPECT_EQ(get("images", "abc", "v=2&v=3&x").status, 200);
  EXPECT_EQ(get("images", "zzz").status, 404);
  EXPECT_EQ(get_folder_media(office_.path(), std::string("nocase"), std::string("images"),
                             std::string("abc"), {})
                .status,
            404);
}

TEST_F(MediaServe, FindStoredFile) {
  // A rendition is not an original, so on its own it must not satisfy the lookup.
  put(MediaKind::files, "q1.board.jpg");
  EXPECT_EQ(find_stored_file(dir(MediaKind::files), "q1"), std::nullopt);
  // A hidden temporary name belongs to a copy still being written and must not be found either.
  put(MediaKind::files, ".q1.pdf.part");
  EXPECT_EQ(find_stored_file(dir(MediaKind::files), "q1"), std::nullopt);
  put(MediaKind::files, "q1.pdf");
  EXPECT_EQ(find_stored_file(dir(MediaKind::files), "q1"), dir(MediaKind::files) / "q1.pdf");
  put(MediaKind::files, "q2");
  put(MediaKind::files, "q2.txt");
  // With both present, the name without an extension wins over "q2.txt".
  EXPECT_EQ(find_stored_file(dir(MediaKind::files), "q2"), dir(MediaKind::files) / "q2");
  EXPECT_EQ(find_stored_file(office_.path() / "missing", "q2"), std::nullopt);
  EXPECT_EQ(mime_for_extension("JPG"), "image/jpeg");
  EXPECT_EQ(mime_for_extension("heic"), "application/octet-stream");
  // Parameters and surrounding spaces are ignored, so only the bare type is compared.
  EXPECT_TRUE(is_inline_safe_mime(" text/csv ; charset=utf-8"));
  EXPECT_FALSE(is_inline_safe_mime("text/html"));
  // SVG is left out although other images pass, which is why b7.svg above is sent as an
  // attachment.
  EXPECT_FALSE(is_inline_safe_mime("image/svg+xml"));
  EXPECT_TRUE(is_inline_safe_mime("image/png"));
  EXPECT_FALSE(is_inline_safe_mime("video"));
}

}  // namespace
}  // namespace vardel
