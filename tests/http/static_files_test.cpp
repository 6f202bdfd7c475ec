/*
 * Tests how static files are served, first in parts and then as a whole. Path resolution, redirect
 * targets, content types and range choice are plain functions checked against literal cases.
 * WebRootTest then builds a small web root in a temporary directory for each test and sends
 * requests through WebRoot, looking at status, headers and body. A file named office.json lies
 * beside the root, so a path that climbed out would find something to serve.
 */
#include "http/static_files.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "http/http_date.hpp"
#include "test_util.hpp"

namespace vardel {
namespace {

// Escapes are decoded before the split, so "%2F" separates segments and "%2e%2e" counts as "..".
// Empty and "." segments vanish, while a ".." refuses the path even where it would stay inside, as
// in "/a%2F..%2Foffice.json". A NUL or invalid UTF-8 is refused too, but the malformed escape
// "%zz" stays as written and a backslash is an ordinary character.
TEST(WebPath, DecodesThenSplits) {
  struct Case {
    const char* raw;
    bool ok;
    std::vector<std::string> segments;
    bool trailing;
  };
  const Case cases[] = {
      {"/", true, {}, true},
      {"/index.html", true, {"index.html"}, false},
      {"/a/b/", true, {"a", "b"}, true},
      {"//a//./b", true, {"a", "b"}, false},
      {"/a%2Fb", true, {"a", "b"}, false},
      {"/%2e/x", true, {"x"}, false},
      {"/caf%C3%A9", true, {"café"}, false},
      {"/../office.json", false, {}, false},
      {"/%2e%2e/office.json", false, {}, false},
      {"/a/%2E%2E/%2e%2E/office.json", false, {}, false},
      {"/a%2F..%2Foffice.json", false, {}, false},
      {"/x%00y", false, {}, false},
      {"/%ff", false, {}, false},
      {"/%zz", true, {"%zz"}, false},
      {"/a\\..\\b", true, {"a\\..\\b"}, false},
  };
  for (const auto& c : cases) {
    auto r = resolve_web_path(c.raw);
    ASSERT_EQ(r.has_value(), c.ok) << c.raw;
    // A refused path has no segments to compare.
    if (!r) continue;
    EXPECT_EQ(r->segments, c.segments) << c.raw;
    EXPECT_EQ(r->trailing_slash, c.trailing) << c.raw;
  }
}

TEST(WebPath, RedirectStaysOnThisHost) {
  EXPECT_EQ(directory_redirect_location("/manual", std::nullopt), "/manual/");
  EXPECT_EQ(directory_redirect_location("/manual", "a=1"), "/manual/?a=1");
  EXPECT_EQ(directory_redirect_location("//manual", std::nullopt), "/manual/");
  // A Location that starts with two slashes names another host, so the leading run shrinks to one.
  // Browsers read a backslash there as a slash, which is why the next case drops it as well.
  EXPECT_EQ(directory_redirect_location("///evil.example/x", std::nullopt), "/evil.example/x/");
  EXPECT_EQ(directory_redirect_location("/\\evil.example", std::nullopt), "/evil.example/");
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("index.html"), "text/html");
  EXPECT_EQ(content_type_for("APP.JS"), "text/javascript");
  EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("data.unknownext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("README"), "application/octet-stream");
  // Nothing after the last dot counts as an unknown extension, just like no dot at all.
  EXPECT_EQ(content_type_for("trailingdot."), "application/octet-stream");
}

TEST(Range, Choices) {
  using K = RangeChoice::Kind;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    K kind;
    std::uint64_t first, last;
  };
  // Both ends are inclusive. With 10 bytes, "-3" means the last three, 10 - 3 = 7 to 9; "-30" asks
  // for more than there is and gives the whole file; "2-100" is cut to end at 9. "10-" starts one
  // past the last byte and cannot be satisfied, nor can anything in an empty file.
  const Case cases[] = {
      {std::nullopt, 10, K::none, 0, 0},         {"bytes=0-4", 10, K::single, 0, 4},
      {"bytes=5-", 10, K::single, 5, 9},         {"bytes=-3", 10, K::single, 7, 9},
      {"bytes=-30", 10, K::single, 0, 9},        {"bytes=2-100", 10, K::single, 2, 9},
      {"bytes=10-", 10, K::unsatisfiable, 0, 0}, {"bytes=5-4", 10, K::unsatisfiable, 0, 0},
      {"bytes=-0", 10, K::unsatisfiable, 0, 0},  {"bytes=0-0", 0, K::unsatisfiable, 0, 0},
      {"items=0-4", 10, K::unsatisfiable, 0, 0}, {"bytes=a-b", 10, K::unsatisfiable, 0, 0},
      {"bytes=0-1,4-5", 10, K::multiple, 0, 0},  {"bytes=0-1, 20-30", 10, K::unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = choose_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header.value_or("(none)");
    // first and last mean something only for a single range.
    if (r.kind == K::single) {
      EXPECT_EQ(r.first, c.first) << *c.header;
      EXPECT_EQ(r.last, c.last) << *c.header;
    }
  }
}

class WebRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "web";
    test::write_file(root_ / "index.html", "<h1>home</h1>");
    test::write_file(root_ / "200.html", "<shell>");
    test::write_file(root_ / "manual" / "index.html", "<manual>");
    test::write_file(root_ / "app.js", "console.log(1)");
    test::write_file(root_ / "nodir" / "file.txt", "x");
    test::write_file(dir_.path() / "office.json", "SECRET");
    big_ = std::string(200'000, 'b');
    // The repeating alphabet makes a wrong offset visible: byte 100000 is 'e' (100000 % 26 = 4),
    // while byte 0 is 'a'.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    test::write_file(root_ / "big.bin", big_);
    // A fixed modification time makes the conditional cases exact.
    for (auto p : {"index.html", "app.js", "200.html", "big.bin"}) {
      // Access and modification time, in whole seconds because HTTP dates have no finer unit.
      struct timeval tv[2] = {{kMtime, 0}, {kMtime, 0}};
      utimes((root_ / p).c_str(), tv);
    }
  }

  HttpResponse get(std::string_view target,
                   std::initializer_list<std::pair<HttpField, std::string_view>> headers = {},
                   HttpVerb verb = HttpVerb::get) {
    // Each call makes a new WebRoot, so files changed between two calls are seen afresh.
    WebRoot web(root_);
    auto req = test::make_request(verb, target, headers);
    StringBodySource body;
    // The request only points at the body; run() finishes the coroutine before either goes out of
    // scope.
    req.body = &body;
    return test::run(web.serve(req));
  }

  static constexpr std::int64_t kMtime = 1'700'000'000;
  test::TempDir dir_;
  std::filesystem::path root_;
  std::string big_;
};

TEST_F(WebRootTest, FilesAndDirectories) {
  auto r = get("/");
  EXPECT_EQ(r.status, HttpStatus::ok);
  EXPECT_EQ(r.body, "<h1>home</h1>");
  EXPECT_EQ(r.headers[HttpField::content_type], "text/html");
  EXPECT_EQ(r.headers[HttpField::accept_ranges], "bytes");
  EXPECT_EQ(r.headers[HttpField::last_modified], format_http_date(kMtime));
  EXPECT_EQ(r.headers.count(HttpField::access_control_allow_origin), 0u);

  // The query takes no part in finding the file.
  r = get("/app.js?v=3");
  EXPECT_EQ(r.status, HttpStatus::ok);
  EXPECT_EQ(r.headers[HttpField::content_type], "text/javascript");

  // The redirect adds the slash so that relative links in the manual's page resolve below
  // /manual/; the query has to survive it.
  r = get("/manual");
  EXPECT_EQ(r.status, HttpStatus::temporary_redirect);
  EXPECT_EQ(r.headers[HttpField::location], "/manual/");
  r = get("/manual?x=1");
  EXPECT_EQ(r.headers[HttpField::location], "/manual/?x=1");
  r = get("//manual");
  EXPECT_EQ(r.status, HttpStatus::temporary_redirect);
  EXPECT_EQ(r.headers[HttpField::location], "/manual/");
  r = get("/manual/");
  EXPECT_EQ(r.status, HttpStatus::ok);
  EXPECT_EQ(r.body, "<manual>");
}

// A directory without an index, a file with a trailing slash, a climbing path and a NUL all get
// the same answer as an unknown name. "%c0%ae" is an overlong form of "." and not valid UTF-8, so
// it must not pass for one.
TEST_F(WebRootTest, NotFoundIsTheShellWith404) {
  for (const char* t :
       {"/folders/abc", "/nodir/", "/index.html/", "/../office.json", "/%2e%2e/office.json",
        "/%2E%2E%2Foffice.json", "/x%00", "/%c0%ae%c0%ae/office.json", "/api/folders/"}) {
    auto r = get(t);
    EXPECT_EQ(r.status, HttpStatus::not_found) << t;
    EXPECT_EQ(test::body_of(r), "<shell>") << t;
    EXPECT_EQ(r.headers[HttpField::content_type], "text/html") << t;
  }
  // Without the shell page the status stays 404 and the body is empty.
  std::filesystem::remove(root_ / "200.html");
  auto r = get("/folders/abc");
  EXPECT_EQ(r.status, HttpStatus::not_found);
  EXPECT_EQ(r.body, "");
}

TEST_F(WebRootTest, MethodsAndHead) {
  auto r = get("/index.html", {}, HttpVerb::post);
  EXPECT_EQ(r.status, HttpStatus::method_not_allowed);
  EXPECT_EQ(r.headers[HttpField::allow], "GET,HEAD");
  EXPECT_EQ(r.body, "");
  r = get("/index.html", {}, HttpVerb::head);
  EXPECT_EQ(r.status, HttpStatus::ok);
  EXPECT_TRUE(r.head_only);
  // HEAD reports the length a GET would have: "<h1>home</h1>" is 13 bytes.
  EXPECT_EQ(r.content_length(), 13u);
}

TEST_F(WebRootTest, ConditionalRequests) {
  const std::string same = format_http_date(kMtime);
  // One second is the smallest step an HTTP date can show, so these two values test both sides of
  // the comparison.
  const std::string older = format_http_date(kMtime - 1);
  auto r = get("/index.html", {{HttpField::if_modified_since, same}});
  EXPECT_EQ(r.status, HttpStatus::not_modified);
  EXPECT_EQ(r.content_length(), 0u);
  r = get("/index.html", {{HttpField::if_modified_since, older}});
  EXPECT_EQ(r.status, HttpStatus::ok);
  // A date that cannot be parsed is ignored and the file is sent in full.
  r = get("/index.html", {{HttpField::if_modified_since, "garbage"}});
  EXPECT_EQ(r.status, HttpStatus::ok);
  // The file changed after this date, so the condition fails; a date equal to the modification
  // time passes.
  r = get("/index.html", {{HttpField::if_unmodified_since, older}});
  EXPECT_EQ(r.status, HttpStatus::precondition_failed);
  r = get("/index.html", {{HttpField::if_unmodified_since, same}});
  EXPECT_EQ(r.status, HttpStatus::ok);
}

TEST_F(WebRootTest, ByteRanges) {
  auto r = get("/index.html", {{HttpField::range, "bytes=1-2"}});
  EXPECT_EQ(r.status, HttpStatus::partial_content);
  EXPECT_EQ(r.headers[HttpField::content_range], "bytes 1-2/13");
  // Bytes 1 to 2 of "<h1>home</h1>", counted from 0.
  EXPECT_EQ(r.body, "h1");
  r = get("/index.html", {{HttpField::range, "bytes=20-"}});
  EXPECT_EQ(r.status, HttpStatus::range_not_satisfiable);
  EXPECT_EQ(r.headers[HttpField::content_range], "bytes */13");
  EXPECT_EQ(r.body, "");
  // Several ranges get the same status as one past the end, and only the body text tells them
  // apart.
  r = get("/index.html", {{HttpField::range, "bytes=0-1,3-4"}});
  EXPECT_EQ(r.status, HttpStatus::range_not_satisfiable);
  EXPECT_EQ(r.headers[HttpField::content_range], "bytes */13");
  EXPECT_EQ(r.body, "Cannot serve multipart range requests");
  // A large file streams from disk, ranges included.
  r = get("/big.bin");
  // At this size the response holds an open file instead of text in body, so the content has to be
  // read through body_of.
  ASSERT_TRUE(r.file.has_value());
  EXPECT_EQ(r.content_length(), big_.size());
  EXPECT_EQ(test::body_of(r), big_);
  r = get("/big.bin", {{HttpField::range, "bytes=100000-"}});
  EXPECT_EQ(r.status, HttpStatus::partial_content);
  EXPECT_EQ(test::body_of(r), big_.substr(100000));
  EXPECT_EQ(r.headers[HttpField::content_range], "bytes 100000-199999/200000");
}

TEST_F(WebRootTest, ShellRoute) {
  // The page that accompanies a 404 elsewhere is sent with 200 when asked for through its own
  // route.
  WebRoot web(root_);
  auto req = test::make_request(HttpVerb::get, "/200");
  auto r = test::run(web.serve_shell(req));
  EXPECT_EQ(r.status, HttpStatus::ok);
  EXPECT_EQ(r.body, "<shell>");
  auto post = test::make_request(HttpVerb::post, "/200");
  EXPECT_EQ(test::run(web.serve_shell(post)).status, HttpStatus::method_not_allowed);
}

TEST_F(WebRootTest, AFifoIsNotServed) {
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so a
  // server that opened it that way would hang this test.
  ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto r = get("/pipe");
  EXPECT_EQ(r.status, HttpStatus::not_found);
  EXPECT_EQ(r.body, "<shell>");
}

}  // namespace
}  // namespace vardel
