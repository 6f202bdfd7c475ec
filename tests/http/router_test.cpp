/*
 * Drives the router without a socket and checks which of its layers answers: first the gate, then
 * the route table, then the static web root. The fixture builds a table of small handlers over a
 * temporary web root with two pages, and each request runs to completion on an empty body.
 * Handlers answer with a fixed text, so the response body tells which route ran. Captured log
 * lines show which requests are recorded and at what level.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "test_util.hpp"

namespace vardel {
namespace {

// Makes a handler that answers with its text followed by the path parameters in matched order, as
// in "media|folder_id=f1|kind=images|id=m%41". The coroutine reads `text` through its closure, so
// the router holding the handler must outlive the call.
RouteHandler reply(std::string text) {
  return [text](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
    std::string out = text;
    for (auto& [k, v] : req.params.entries) out += "|" + k + "=" + v;
    co_return json_response(HttpStatus::ok, out);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // The pages differ in content so that a test can tell the fallback shell in 200.html from a page
  // asked for by name.
  void SetUp() override {
    test::write_file(dir_.path() / "200.html", "<shell>");
    test::write_file(dir_.path() / "index.html", "<home>");
  }

  // `admit` fixes the gate's answer for all requests. It is captured by copy because the router
  // outlives this call. Two routes pass a body limit of their own; the others leave it to the
  // default.
  Router make(bool admit = true) {
    Router r(WebRoot(dir_.path()), [admit](const HttpFields&) { return admit; });
    r.add(HttpVerb::get, "/api/session", reply("session"));
    r.add(HttpVerb::get, "/api/folders", reply("list"));
    r.add(HttpVerb::post, "/api/folders", reply("create"));
    r.add(HttpVerb::patch, "/api/folders", reply("patch"));
    r.add(HttpVerb::delete_, "/api/folders", reply("delete"));
    r.add(HttpVerb::get, "/api/folders/stats", reply("stats"));
    r.add(HttpVerb::post, "/api/folders/seeded", reply("seeded"), UPLOAD_BODY_LIMIT);
    r.add(
        HttpVerb::post, "/api/folders/{folder_id}/media",
        [](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
          // Echoes the limit as the handler sees it, which shows that the router sets it on the
          // request before the handler runs.
          co_return json_response(HttpStatus::ok, std::to_string(req.body_limit) + "|" +
                                                      std::string(*req.params.raw("folder_id")));
        },
        UPLOAD_BODY_LIMIT);
    r.add(HttpVerb::get, "/media/folders/{folder_id}/{kind}/{id}", reply("media"));
    return r;
  }

  // The empty body source lives on this stack frame and the request holds only a pointer to it, so
  // the coroutine has to finish before the return, which test::run ensures.
  HttpResponse call(const Router& r, HttpVerb verb, std::string_view target,
                    std::initializer_list<std::pair<HttpField, std::string_view>> h = {}) {
    auto req = test::make_request(verb, target, h);
    StringBodySource body;
    req.body = &body;
    return test::run(r.handle(req));
  }

  test::TempDir dir_;
};

TEST_F(RouterTest, MatchesExactlyWithParameters) {
  Router r = make();
  EXPECT_EQ(call(r, HttpVerb::get, "/api/folders").body, "list");
  EXPECT_EQ(call(r, HttpVerb::get, "/api/folders?x=1").body, "list");
  EXPECT_EQ(call(r, HttpVerb::post, "/api/folders").body, "create");
  EXPECT_EQ(call(r, HttpVerb::delete_, "/api/folders").body, "delete");
  EXPECT_EQ(call(r, HttpVerb::get, "/api/folders/stats").body, "stats");
  // The number is the route's UPLOAD_BODY_LIMIT, 101 * 1048576 bytes.
  EXPECT_EQ(call(r, HttpVerb::post, "/api/folders/abc/media").body, "105906176|abc");
  EXPECT_EQ(call(r, HttpVerb::get, "/media/folders/f1/images/m%41").body,
            "media|folder_id=f1|kind=images|id=m%41");
  // Not a route: the static web root answers.
  for (const char* t :
       {"/api/folders/", "/api/other", "/api/folders//media", "/media/folders/a/b"}) {
    auto res = call(r, HttpVerb::get, t);
    // A trailing slash, an empty segment or a missing segment is no match. Status 404 with the
    // shell as body, and no cross-origin header, marks the answer as the web root's.
    EXPECT_EQ(res.status, HttpStatus::not_found) << t;
    EXPECT_EQ(res.body, "<shell>") << t;
    EXPECT_EQ(res.headers.count(HttpField::access_control_allow_origin), 0u) << t;
  }
  auto res = call(r, HttpVerb::post, "/api/other");
  EXPECT_EQ(res.status, HttpStatus::method_not_allowed);
  EXPECT_EQ(res.headers[HttpField::allow], "GET,HEAD");
}

TEST_F(RouterTest, MethodsTheRouteLacks) {
  Router r = make();
  auto res = call(r, HttpVerb::get, "/api/folders/seeded");
  EXPECT_EQ(res.status, HttpStatus::method_not_allowed);
  EXPECT_EQ(res.headers[HttpField::allow], "POST");
  EXPECT_EQ(res.headers[HttpField::access_control_allow_origin], "*");
  res = call(r, HttpVerb::put, "/api/folders");
  // HEAD is listed although it was never added: a GET route brings it along.
  EXPECT_EQ(res.headers[HttpField::allow], "GET,HEAD,POST,PATCH,DELETE");
  res = call(r, HttpVerb::head, "/api/folders");
  EXPECT_EQ(res.status, HttpStatus::ok);
  EXPECT_TRUE(res.head_only);
  // The GET handler still runs for HEAD; its "list" gives the length 4, and head_only marks that
  // just the head is to be sent.
  EXPECT_EQ(res.content_length(), 4u);
}

TEST_F(RouterTest, CorsOnHandlerRoutesOnly) {
  Router r = make();
  auto res = call(r, HttpVerb::get, "/api/folders", {{HttpField::origin, "http://a.local"}});
  EXPECT_EQ(res.headers[HttpField::access_control_allow_origin], "*");
  EXPECT_EQ(res.headers[HttpField::access_control_expose_headers], "*");
  EXPECT_EQ(res.headers[HttpField::vary],
            "origin, access-control-request-method, access-control-request-headers");
  // Browsers reject a wildcard origin combined with credentials, so this header must stay away.
  EXPECT_EQ(res.headers.count(HttpField::access_control_allow_credentials), 0u);

  // Begins after the GET above, so that request's log line isn't counted below.
  log::ScopedCapture capture;
  res = call(r, HttpVerb::options, "/api/folders/seeded");
  EXPECT_EQ(res.status, HttpStatus::ok);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.headers[HttpField::access_control_allow_origin], "*");
  EXPECT_EQ(res.headers[HttpField::access_control_allow_methods], "*");
  EXPECT_EQ(res.headers[HttpField::access_control_allow_headers], "*");
  EXPECT_EQ(res.headers.count(HttpField::access_control_expose_headers), 0u);
  EXPECT_EQ(res.headers.count(HttpField::access_control_max_age), 0u);
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::info);
  EXPECT_EQ(lines[0].message.rfind("HTTP OPTIONS /api/folders/seeded -> 200 (", 0), 0u);

  res = call(r, HttpVerb::get, "/index.html");
  EXPECT_EQ(res.body, "<home>");
  EXPECT_EQ(res.headers.count(HttpField::access_control_allow_origin), 0u);
  // Asked for by name, the shell is an ordinary page with status 200; as a fallback the same body
  // comes with 404.
  res = call(r, HttpVerb::get, "/200");
  EXPECT_EQ(res.status, HttpStatus::ok);
  EXPECT_EQ(res.body, "<shell>");
}

TEST_F(RouterTest, RequestLogLevelsAndPaths) {
  Router r = make();
  log::ScopedCapture capture;
  // Five requests leave three lines, since the two answered by the web root aren't logged. Only
  // the successful GET of the session route drops to debug; the refused POST to the same path
  // stays at info. The query is left out of the logged path.
  call(r, HttpVerb::get, "/api/session?x=1");
  call(r, HttpVerb::post, "/api/session");
  call(r, HttpVerb::get, "/api/session/");
  call(r, HttpVerb::get, "/api/folders");
  call(r, HttpVerb::get, "/index.html");
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, log::Level::debug);
  EXPECT_EQ(lines[0].target, "vardel_host::http_server");
  // Accepts any duration: the message must open with `head`, end in "ms)" and have at least one
  // character between, as in "(0ms)". The size test comes before the subtraction, which would wrap
  // around on a very short message.
  auto timed = [](const std::string& m, const std::string& head) {
    return m.rfind(head, 0) == 0 && m.size() > head.size() + 3 &&
           m.compare(m.size() - 3, 3, "ms)") == 0;
  };
  EXPECT_TRUE(timed(lines[0].message, "HTTP GET /api/session -> 200 (")) << lines[0].message;
  EXPECT_EQ(lines[1].level, log::Level::info);
  EXPECT_TRUE(timed(lines[1].message, "HTTP POST /api/session -> 405 (")) << lines[1].message;
  EXPECT_EQ(lines[2].level, log::Level::info);
  EXPECT_TRUE(timed(lines[2].message, "HTTP GET /api/folders -> 200 (")) << lines[2].message;
}

TEST_F(RouterTest, GateRefusesBeforeEverything) {
  Router r = make(/*admit=*/false);
  log::ScopedCapture capture;
  // Covers a handler route, a preflight and two static pages, so no layer can answer ahead of the
  // gate.
  for (auto [verb, target] :
       {std::pair{HttpVerb::get, "/api/folders"}, std::pair{HttpVerb::options, "/api/folders"},
        std::pair{HttpVerb::get, "/index.html"}, std::pair{HttpVerb::get, "/200"}}) {
    auto res = call(r, verb, target);
    EXPECT_EQ(res.status, HttpStatus::forbidden) << target;
    EXPECT_EQ(res.body, R"({"error":"forbidden"})");
    EXPECT_EQ(res.headers[HttpField::content_type], "application/json");
    EXPECT_EQ(res.headers.count(HttpField::access_control_allow_origin), 0u);
  }
  // A refused request never reaches the request log, and the stand-alone rule given to make()
  // writes nothing itself.
  EXPECT_TRUE(capture.sink().lines().empty());
}

TEST_F(RouterTest, RealRuleRefusesAForeignOrigin) {
  // Without a second argument the router applies its built-in rule instead of the fixture's fixed
  // answer.
  Router r(WebRoot(dir_.path()));
  r.add(HttpVerb::get, "/api/health", reply("ok"));
  log::ScopedCapture capture;
  auto res =
      call(r, HttpVerb::get, "/api/health",
           {{HttpField::host, "127.0.0.1:3883"}, {HttpField::origin, "https://evil.example"}});
  EXPECT_EQ(res.status, HttpStatus::forbidden);
  EXPECT_EQ(res.body, R"({"error":"forbidden"})");
  auto lines = capture.sink().lines();
  // The single line is the gate's own warning; the request log adds none for the refusal.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].target, "vardel_host::gate");
  // The same host without an Origin header is admitted, so it was the foreign origin that caused
  // the refusal.
  res = call(r, HttpVerb::get, "/api/health", {{HttpField::host, "127.0.0.1:3883"}});
  EXPECT_EQ(res.status, HttpStatus::ok);
}

}  // namespace
}  // namespace vardel
