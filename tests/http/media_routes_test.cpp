// End to end: the media routes of a host started on a temporary office, spoken to over raw HTTP.
#include "http/media_routes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ydoc/ydoc.hpp>

#include "host_fixture.hpp"
#include "test_images.hpp"

namespace vardel {
namespace {

// Used both in the Content-Type header and as the part delimiter, so no uploaded content may
// contain it after a line break and two dashes.
const std::string kBoundary = "XbOuNdArYx";

// Builds one part of a form. The CRLF after the bytes belongs to the next delimiter and not to the
// file, so "hello" arrives as five bytes. Names are inserted without escaping: a quote or line
// break in them would break the part's head.
std::string file_part(const std::string& name, const std::string& file_name,
                      const std::string& type, const std::string& bytes) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"" + file_name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes +
         "\r\n";
}
// Must follow the last part, whose trailing CRLF puts this delimiter at the start of a line.
std::string form_end() { return "--" + kBoundary + "--\r\n"; }

// Gives the head alone, so a test can hold the body back or declare a length it never sends.
// `extra` must be complete header lines, each with its CRLF, because the blank line that ends the
// head comes right after it.
std::string post_head(const std::string& path, std::size_t length, const std::string& extra = "") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
         kBoundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Opens a fresh connection for each call, so no state carries over between requests. No response
// at all becomes an empty string, which leaves the failure to the caller's status check.
std::string get(std::uint16_t port, const std::string& target, const std::string& extra = "") {
  test::RawClient c(port);
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  return c.read_response().value_or("");
}

// The answer to a whole form posted to `path`.
std::string post_form(std::uint16_t port, const std::string& path, const std::string& form) {
  test::RawClient c(port);
  c.send(post_head(path, form.size()) + form);
  return c.read_response().value_or("");
}

nlohmann::json json_body(const std::string& response) {
  // With exceptions turned off, a body that isn't JSON gives a discarded value instead of a throw.
  // It is neither object nor array, which is why callers assert on the shape before they index it.
  return nlohmann::json::parse(test::body_of_raw(response), nullptr, false);
}

// Height and width of a JPEG by its frame header.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
  for (const auto& s : testing::jpeg_header_segments(jpeg)) {
    // 0xC0 marks a baseline frame: one precision byte, then height and width as two big-endian
    // bytes each. A file with another frame type ends at {0, 0}, which the size checks then
    // reject.
    if (s.marker == 0xC0 && s.payload.size() >= 5) {
      // char may be signed, and a byte such as 0xE8 in the width 1000 (0x03E8) would then turn
      // negative and spoil the combined value.
      auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s.payload[i]); };
      return {byte(1) << 8 | byte(2), byte(3) << 8 | byte(4)};
    }
  }
  return {0, 0};
}

// Names in a directory that are not directories (none when it is missing).
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Both the opening and each step report through `ec`, so a missing directory ends the loop
  // before its first pass instead of throwing. An empty result therefore doesn't prove that the
  // directory exists.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) out.push_back(it->path().filename().string());
  }
  return out;
}

TEST(MediaReplyResponse, FileRepliesAndTheirHeaders) {
  test::TempDir dir;
  // Serves as the base for the later replies, which copy it and change the file. The two header
  // lists differ in when they apply: `headers` go out with a file that is found, `always_headers`
  // also with the 404.
  MediaReply gone;
  gone.file = dir.path() / "missing.png";
  gone.headers = {{"Cache-Control", "no-cache"}};
  gone.always_headers = {{"X-Content-Type-Options", "nosniff"}};
  HttpResponse r = media_reply_response(gone, FileConditions{});
  EXPECT_EQ(r.status, HttpStatus::not_found);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.headers["Cache-Control"], "");
  EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");

  // A directory where a file was expected is no file either.
  MediaReply directory = gone;
  directory.file = dir.path();
  EXPECT_EQ(media_reply_response(directory, FileConditions{}).status, HttpStatus::not_found);

  test::write_file(dir.path() / "a.png", "0123456789");
  MediaReply found = gone;
  found.file = dir.path() / "a.png";
  // The type deliberately doesn't match the .png name, so the check below fails if the type is
  // guessed from the extension instead of taken from the reply.
  found.headers = {{"Content-Type", "image/x-test"}, {"Cache-Control", "no-cache"}};
  r = media_reply_response(found, FileConditions{});
  EXPECT_EQ(r.status, HttpStatus::ok);
  EXPECT_EQ(r.headers["Content-Type"], "image/x-test");
  EXPECT_EQ(r.headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(test::body_of(r), "0123456789");
}

TEST(StringBodySource, ReadSomeStreamsThenEndsAndKnowsItsLimit) {
  StringBodySource body("abcdefg");
  std::array<char, 3> buf{};
  std::string got;
  // Seven bytes through a three-byte buffer need at least three reads, and then a read of 0 marks
  // the end. The bound of ten keeps a source that never reports its end from hanging the test.
  for (int i = 0; i < 10; ++i) {
    auto n = test::run(body.read_some(buf, 100));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "abcdefg");
  EXPECT_TRUE(body.consumed());

  // The limit counts the whole body and not one read: seven bytes exceed six, and the very first
  // call is refused though the buffer could take only three.
  StringBodySource large("abcdefg");
  auto refused = test::run(large.read_some(buf, 6));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BodyError::Kind::too_large);
}

// Gives each test its own running host, since the framework builds a new fixture per test. SetUp
// must succeed before port() is used, because the port is read from facts of the started host; a
// failed start skips the test body. board_media() leads to the files on disk, so tests can compare
// what HTTP reports with what was stored.
class MediaRoutes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.start()); }
  std::uint16_t port() const { return host.facts->http_port; }
  std::filesystem::path board_media(const std::string& kind) const {
    return host.office_dir / "boards" / "default" / "media" / kind;
  }
  // Uploads one file to the default case file and gives its record.
  nlohmann::json upload(const std::string& file_name, const std::string& type,
                        const std::string& bytes) {
    auto r = post_form(port(), "/api/folders/default/media",
                       file_part("file", file_name, type, bytes) + form_end());
    // EXPECT and not ASSERT, since a function that returns a value can't use the fatal form. After
    // a refused upload the caller still gets whatever JSON the body held and has to check the
    // record.
    EXPECT_EQ(test::status_of(r), 200) << r;
    return json_body(r);
  }
  test::HostFixture host;
};

TEST_F(MediaRoutes, PhotoUploadGivesAnUprightSmallerRenditionAndTheOriginal) {
  // 2100 x 1000 stored sideways (orientation 6): upright it is 1000 wide and 2100 high.
  const std::string photo = testing::jpeg_bytes(
      2100, 1000,
      [](std::uint32_t x, std::uint32_t) {
        return x < 1050 ? testing::Rgba{200, 30, 30, 255} : testing::Rgba{30, 30, 200, 255};
      },
      6);
  const auto record = upload("photo.jpg", "image/jpeg", photo);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["kind"], "images");
  EXPECT_EQ(record["fileName"], "photo.jpg");
  EXPECT_EQ(record["mime"], "image/jpeg");
  EXPECT_EQ(record["size"], photo.size());
  const std::string id = record["id"];
  // The stored name is the id plus an extension, while the uploaded name lives on only in the
  // record.
  EXPECT_TRUE(std::filesystem::exists(board_media("images") / (id + ".jpg")));

  const std::string base = "/media/folders/default/images/" + id;
  const auto board = get(port(), base);
  ASSERT_EQ(test::status_of(board), 200) << board;
  EXPECT_EQ(test::header_of(board, "Content-Type"), "image/jpeg");
  EXPECT_EQ(test::header_of(board, "Cache-Control"), "max-age=86400");
  EXPECT_EQ(test::header_of(board, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(test::header_of(board, "Access-Control-Allow-Origin"), "*");
  const auto [h, w] = jpeg_size(test::body_of_raw(board));
  // The long side is cut from 2100 to 2048, which scales the other from 1000 to about 975, hence
  // below 1000. If the orientation were ignored, width and height would be swapped and the first
  // check would fail.
  EXPECT_EQ(h, 2048);
  EXPECT_GT(h, w) << "upright";
  EXPECT_LT(w, 1000);

  const auto original = get(port(), base + "?original=1");
  ASSERT_EQ(test::status_of(original), 200);
  EXPECT_EQ(test::body_of_raw(original), photo);

  // The file rules apply, and the media headers ride on a range and a 304 too.
  const auto part = get(port(), base + "?original", "Range: bytes=0-9\r\n");
  // Both ends of a byte range are included, so 0-9 is ten bytes. Here `original` has no value and
  // still selects the uploaded bytes.
  EXPECT_EQ(test::status_of(part), 206);
  EXPECT_EQ(test::body_of_raw(part), photo.substr(0, 10));
  EXPECT_EQ(test::header_of(part, "Cache-Control"), "max-age=86400");
  const auto again =
      get(port(), base, "If-Modified-Since: " + test::header_of(board, "Last-Modified") + "\r\n");
  // The date sent back is the one the first answer gave, so a rendition whose date changed between
  // two requests would come back in full instead.
  EXPECT_EQ(test::status_of(again), 304);
  EXPECT_EQ(test::header_of(again, "Content-Type"), "image/jpeg");
  const auto bad_range = get(port(), base, "Range: bytes=999999999-\r\n");
  EXPECT_EQ(test::status_of(bad_range), 416);
  // A range starting past the end yields no file content, so the cache header is dropped while
  // nosniff stays, the same split as between the two header lists of MediaReply.
  EXPECT_EQ(test::header_of(bad_range, "Cache-Control"), "");
  EXPECT_EQ(test::header_of(bad_range, "X-Content-Type-Options"), "nosniff");
}

TEST_F(MediaRoutes, ServingHeadersFollowTheKind) {
  struct Case {
    std::string file_name, type, query, content_type, disposition;
  };
  // The served type isn't simply the uploaded one: markdown goes out as plain text, and the
  // spreadsheet and SVG get their own types although both were sent as octet-stream. A
  // percent-encoded name in the query comes back in the same encoding in `filename*`.
  const std::vector<Case> cases = {
      {"notes.md", "text/markdown", "?name=notes.md", "text/plain; charset=utf-8",
       "inline; filename*=UTF-8''notes.md"},
      {"report.pdf", "application/pdf", "?name=r%C3%A9sum%C3%A9%202024.pdf", "application/pdf",
       "inline; filename*=UTF-8''r%C3%A9sum%C3%A9%202024.pdf"},
      {"budget.xlsx", "application/octet-stream", "",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "attachment"},
      {"page.svg", "application/octet-stream", "", "image/svg+xml", "attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    const auto record = upload(c.file_name, c.type, "content of " + c.file_name);
    ASSERT_EQ(record["kind"], "files");
    const std::string id = record["id"];
    const auto r = get(port(), "/media/folders/default/files/" + id + c.query);
    ASSERT_EQ(test::status_of(r), 200) << r;
    EXPECT_EQ(test::header_of(r, "Content-Type"), c.content_type);
    EXPECT_EQ(test::header_of(r, "Content-Disposition"), c.disposition);
    EXPECT_EQ(test::header_of(r, "X-Content-Type-Options"), "nosniff");
    // An SVG can carry script, so it alone among these cases is expected to be sandboxed; for the
    // others the header must be absent, which reads as an empty string.
    EXPECT_EQ(test::header_of(r, "Content-Security-Policy"),
              c.content_type == "image/svg+xml" ? "sandbox" : "");
    EXPECT_EQ(test::body_of_raw(r), "content of " + c.file_name);
  }

  // The index's photographs are never cached without asking.
  const std::string png = testing::png_bytes(8, 8, 2, 8, [](std::uint32_t, std::uint32_t) {
    return testing::Rgba{1, 2, 3, 255};
  });
  auto r = post_form(port(), "/api/index/media",
                     file_part("file", "face.png", "image/png", png) + form_end());
  ASSERT_EQ(test::status_of(r), 200) << r;
  const std::string id = json_body(r)["id"];
  // The `v` parameter is accepted but doesn't make the photograph cacheable.
  r = get(port(), "/media/index/images/" + id + "?v=2");
  ASSERT_EQ(test::status_of(r), 200);
  EXPECT_EQ(test::header_of(r, "Content-Type"), "image/png");
  EXPECT_EQ(test::header_of(r, "Cache-Control"), "no-cache");
  EXPECT_EQ(test::body_of_raw(r), png);

  struct Refusal {
    std::string target;
    int status;
    std::string body;
  };
  // Malformed and unknown are kept apart: a capital letter in the kind or id is a 400, while a
  // well-formed name that matches nothing is a 404. The repeated `name` is refused with text from
  // the query parser.
  const std::vector<Refusal> refusals = {
      {"/media/folders/default/Images/" + id, 400, ""},
      {"/media/index/images/ABC", 400, ""},
      {"/media/index/images/" + id + "?name=a&name=b", 400,
       "Failed to deserialize query string: duplicate field `name`"},
      {"/media/index/images/nosuchfile", 404, ""},
      {"/media/folders/nosuchcase/images/" + id, 404, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.target);
    const auto answer = get(port(), c.target);
    EXPECT_EQ(test::status_of(answer), c.status);
    EXPECT_EQ(test::body_of_raw(answer), c.body);
    // Refusals carry the cross-origin header too, so a page from another origin can read the
    // status.
    EXPECT_EQ(test::header_of(answer, "Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(MediaRoutes, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  const std::string form = file_part("file", "a.txt", "text/plain", "hello") + form_end();
  test::RawClient c(port());
  c.send(post_head("/api/folders/default/media", form.size(), "Expect: 100-continue\r\n"));
  // The form is held back until the interim answer arrives. A host that waited for the body first
  // would leave both sides waiting.
  auto cont = c.read_response();
  ASSERT_TRUE(cont);
  EXPECT_EQ(test::status_of(*cont), 100);
  c.send(form);
  auto done = c.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(test::status_of(*done), 200) << *done;

  // A refusal from the head alone never invites the body.
  test::RawClient refused(port());
  // The capital D makes the folder id invalid. The thousand declared bytes are never sent, so the
  // first answer being 400 and not 100 shows that the head alone was enough.
  refused.send(post_head("/api/folders/Default/media", 1000, "Expect: 100-continue\r\n"));
  auto r = refused.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(test::status_of(*r), 400);
  EXPECT_EQ(test::body_of_raw(*r), R"({"error":"invalid_folder_id"})");
}

TEST_F(MediaRoutes, OversizedUploadsAre413AndLeaveNoFile) {
  // Declared too large: refused from the head.
  test::RawClient c(port());
  // No body follows; the declared length by itself has to bring the refusal.
  c.send(post_head("/api/folders/default/media", MAX_UPLOAD_BYTES + 1));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(test::status_of(*r), 413);
  EXPECT_EQ(test::body_of_raw(*r), R"({"error":"too_large"})");
  EXPECT_TRUE(files_in(board_media("files")).empty());

  // Chunked, so only the streaming count can stop it: one byte more than the largest file.
  test::RawClient s(port());
  s.send(
      "POST /api/folders/default/media HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "multipart/form-data; boundary=" +
      kBoundary + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Frames one chunk: its size in hex, CRLF, the bytes, CRLF. A block of 1 << 20 bytes is
  // announced as 100000. Empty input must not be passed, since a chunk of size zero ends the body.
  auto chunk = [&s](const std::string& bytes) {
    s.send(fmt::format("{:x}\r\n", bytes.size()) + bytes + "\r\n");
  };
  chunk("--" + kBoundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n");
  const std::string block(1 << 20, 'x');
  std::uint64_t sent = 0;
  // Sends whole blocks while they fit under the limit. What remains for the next chunk is
  // MAX_UPLOAD_BYTES + 1 - sent, between 1 and 1 << 20, so it is never an empty chunk and the file
  // is exactly one byte too long.
  while (sent + block.size() <= MAX_UPLOAD_BYTES) {
    chunk(block);
    sent += block.size();
  }
  chunk(std::string(MAX_UPLOAD_BYTES + 1 - sent, 'x'));
  // This CRLF closes the file's data and isn't counted as part of it. The form is otherwise
  // complete, which leaves the size as the reason for refusal.
  chunk("\r\n" + form_end());
  s.send("0\r\n\r\n");
  r = s.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(test::status_of(*r), 413) << *r;
  EXPECT_EQ(test::body_of_raw(*r), R"({"error":"too_large"})");
  // Part of the file had already streamed in when the count was passed, so this also covers the
  // removal of anything written under the media directory.
  EXPECT_TRUE(files_in(board_media("files")).empty());
}

TEST_F(MediaRoutes, RouteTableEdges) {
  test::RawClient c(port());
  c.send("GET /api/folders/seeded HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(test::status_of(*r), 405);
  EXPECT_EQ(test::header_of(*r, "Allow"), "POST");

  test::RawClient p(port());
  p.send("OPTIONS /api/folders/seeded HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  r = p.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(test::status_of(*r), 200);
  EXPECT_EQ(test::header_of(*r, "Access-Control-Allow-Methods"), "*");

  test::RawClient n(port());
  // The route matches, but without a multipart type there is no boundary to split on. The refusal
  // is plain text, unlike the JSON errors for a bad folder id or size.
  n.send(
      "POST /api/index/media HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
      "Content-Length: 2\r\n\r\nhi");
  r = n.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(test::status_of(*r), 400);
  EXPECT_EQ(test::body_of_raw(*r), "Invalid `boundary` for `multipart/form-data` request");
}

TEST_F(MediaRoutes, SeededCaseFileShowsUpInTheList) {
  ydoc::Doc doc;
  doc.map("records").set("r1", "moved note");
  // The update is binary, so it is copied by iterators into a string of its full length; zero
  // bytes inside survive, as they do in the concatenated form.
  const auto bytes = doc.full_state_v1();
  const std::string update(bytes.begin(), bytes.end());
  const std::string form = file_part("meta", "meta", "application/json",
                                     R"({"id":"seedcase01","name":"Moved","color":"#abcdef"})") +
                           file_part("update", "update", "application/octet-stream", update) +
                           form_end();
  auto r = post_form(port(), "/api/folders/seeded", form);
  ASSERT_EQ(test::status_of(r), 200) << r;
  const auto folder = json_body(r);
  EXPECT_EQ(folder["id"], "seedcase01");
  EXPECT_EQ(folder["name"], "Moved");
  EXPECT_EQ(test::header_of(r, "Access-Control-Allow-Origin"), "*");

  const auto list = json_body(get(port(), "/api/folders"));
  ASSERT_TRUE(list.is_array());
  bool found = false;
  // Searches the whole list, because other case files may be in it and their order isn't fixed
  // here.
  for (const auto& f : list) found = found || f["id"] == "seedcase01";
  EXPECT_TRUE(found) << list.dump();
  EXPECT_TRUE(std::filesystem::is_directory(host.office_dir / "boards" / "seedcase01" / "yjs"));
  // Looks directly in the office directory, where a leftover `.seed-` file would lie beside
  // `boards` and not inside the new case file.
  for (const auto& name : files_in(host.office_dir)) {
    EXPECT_FALSE(name.starts_with(".seed-")) << "the update's temporary file stayed: " << name;
  }

  // The same id again is taken.
  r = post_form(port(), "/api/folders/seeded", form);
  EXPECT_EQ(test::status_of(r), 409);
  EXPECT_EQ(test::body_of_raw(r), R"({"error":"id_taken"})");
}

}  // namespace
}  // namespace vardel
