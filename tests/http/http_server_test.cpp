/*
 * Runs the HTTP server on a real port and talks to it through raw sockets, since the tests are
 * about what crosses the connection: order of answers, body limits, when a connection stays open
 * and how a stop ends it. The fixture registers four small routes next to a web root. Two flags
 * shared with the slow route, entered_ and release_, let a test hold a request inside its handler
 * and act meanwhile.
 */
#include "http/http_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "http/json_body.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "server_fixture.hpp"
#include "test_util.hpp"

namespace vardel {
namespace {

using namespace std::chrono_literals;

const JsonRecordSpec kNameSpec{"NameRequest", {{"name", JsonFieldType::string, true}}};

// admit is atomic because the test thread changes it while the server side reads it.
struct Gatekeeper {
  std::atomic<bool> admit{true};
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_.path() / "200.html", "<shell>");
    test::write_file(dir_.path() / "index.html", "<home>");
    big_.resize(300'000);
    // The pattern repeats every 23 bytes, A to W. As 23 divides no power of two, a block misplaced
    // by 4096 bytes, for example, is off by 2 letters and fails the comparison.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('A' + i % 23);
    test::write_file(dir_.path() / "big.bin", big_);
    // The router's lambda keeps its own shared pointer, so it does not depend on the fixture's
    // lifetime.
    auto gate = gate_;
    auto router = std::make_shared<Router>(
        WebRoot(dir_.path()), [gate](const HttpFields&) { return gate->admit.load(); });
    router->add(HttpVerb::get, "/api/reached",
                [](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
                  co_return text_response(HttpStatus::ok, req.reached.address.to_string());
                });
    router->add(HttpVerb::post, "/api/name",
                [](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
                  auto rec = co_await read_json_record(req, kNameSpec);
                  // The error of a failed read is itself a finished response, such as the 415 or
                  // 413 checked below.
                  if (!rec) co_return std::move(rec.error());
                  co_return text_response(HttpStatus::ok, (*rec)[0]->get<std::string>());
                });
    router->add(HttpVerb::post, "/api/ignore",
                [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
                  co_return text_response(HttpStatus::ok, "ignored");
                });
    auto entered = entered_;
    auto release = release_;
    router->add(HttpVerb::post, "/api/slow",
                [entered, release](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
                  // The body is read before entered_ is set, so a test that sees the flag knows
                  // the handler needs nothing more from the client.
                  auto body = co_await req.body->read_all(req.body_limit);
                  entered->send(true);
                  auto rx = release->subscribe();
                  // borrow is looked at first: a release sent before this subscription would bring
                  // no further change to wait for.
                  if (!rx.borrow()) co_await rx.changed();
                  co_return text_response(HttpStatus::ok, body ? "done:" + *body : "bad");
                });
    server_ = std::make_unique<test::ServerFixture>(router);
  }

  std::string get(std::string_view path, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extra);
  }

  // dir_ is declared before server_, so the server is destroyed before its files are.
  test::TempDir dir_;
  std::string big_;
  std::shared_ptr<Gatekeeper> gate_ = std::make_shared<Gatekeeper>();
  std::shared_ptr<runtime::WatchSender<bool>> entered_ =
      std::make_shared<runtime::WatchSender<bool>>(false);
  std::shared_ptr<runtime::WatchSender<bool>> release_ =
      std::make_shared<runtime::WatchSender<bool>>(false);
  std::unique_ptr<test::ServerFixture> server_;
};

TEST_F(HttpServerTest, PersistentConnectionAnswersInOrder) {
  test::RawClient c(server_->port());
  // Three requests go out in one write, so the later ones can already wait while the first is
  // answered.
  c.send(get("/api/reached") + get("/index.html") + get("/nothing/here"));
  auto a = c.read_response();
  ASSERT_TRUE(a);
  EXPECT_EQ(test::status_of(*a), 200);
  EXPECT_EQ(test::body_of_raw(*a), "127.0.0.1");
  EXPECT_FALSE(test::header_of(*a, "date").empty());
  EXPECT_EQ(test::header_of(*a, "access-control-allow-origin"), "*");
  auto b = c.read_response();
  ASSERT_TRUE(b);
  EXPECT_EQ(test::body_of_raw(*b), "<home>");
  EXPECT_EQ(test::header_of(*b, "content-length"), "6");
  auto d = c.read_response();
  ASSERT_TRUE(d);
  EXPECT_EQ(test::status_of(*d), 404);
  EXPECT_EQ(test::body_of_raw(*d), "<shell>");
  // HTTP/1.0 without keep-alive closes after one answer.
  test::RawClient old(server_->port());
  old.send("GET /index.html HTTP/1.0\r\n\r\n");
  std::string all = old.read_until_close();
  EXPECT_EQ(test::status_of(all), 200);
  EXPECT_EQ(test::body_of_raw(all), "<home>");
}

TEST_F(HttpServerTest, HeadAndStreamedFiles) {
  test::RawClient c(server_->port());
  c.send("HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  // The length is that of the full file. If the server sent body bytes anyway, they would corrupt
  // the next answer on this connection.
  auto h = c.read_response(/*head_request=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(test::header_of(*h, "content-length"), "300000");
  EXPECT_EQ(test::body_of_raw(*h), "");
  c.send(get("/big.bin"));
  auto full = c.read_response();
  ASSERT_TRUE(full);
  EXPECT_EQ(test::body_of_raw(*full), big_);
  c.send(get("/big.bin", "Range: bytes=250000-\r\n"));
  auto part = c.read_response();
  ASSERT_TRUE(part);
  EXPECT_EQ(test::status_of(*part), 206);
  EXPECT_EQ(test::body_of_raw(*part), big_.substr(250000));
}

TEST_F(HttpServerTest, UnreadBodyIsNeverTakenForTheNextRequest) {
  // The body is itself a complete request. Were the server to answer and then go on reading the
  // connection, it would take these bytes for a new request and the reply would contain 127.0.0.1.
  const std::string smuggled = get("/api/reached");
  // A route that ignores its body.
  {
    test::RawClient c(server_->port());
    c.send(fmt::format("POST /api/ignore HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                       smuggled.size(), smuggled));
    // Reading until close also checks that the server hangs up instead of keeping the connection
    // with the body unread.
    std::string all = c.read_until_close();
    EXPECT_EQ(test::status_of(all), 200);
    EXPECT_EQ(all.find("127.0.0.1"), std::string::npos) << all;
    EXPECT_EQ(test::header_of(all, "connection"), "close");
  }
  // The gate's refusal.
  gate_->admit = false;
  {
    test::RawClient c(server_->port());
    c.send(
        fmt::format("POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    smuggled.size(), smuggled));
    std::string all = c.read_until_close();
    EXPECT_EQ(test::status_of(all), 403);
    EXPECT_EQ(test::body_of_raw(all), R"({"error":"forbidden"})");
  }
  gate_->admit = true;
  // A 415 before the body.
  {
    test::RawClient c(server_->port());
    c.send(
        fmt::format("POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    smuggled.size(), smuggled));
    std::string all = c.read_until_close();
    EXPECT_EQ(test::status_of(all), 415);
    EXPECT_EQ(all.find("127.0.0.1"), std::string::npos);
  }
  // A body that was read keeps the connection open.
  {
    test::RawClient c(server_->port());
    std::string body = R"({"name":"Ann"})";
    // The request for /api/reached follows right after the body, so it is understood only if
    // exactly Content-Length bytes were consumed.
    c.send(fmt::format("POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\n\r\n{}",
                       body.size(), body) +
           get("/api/reached"));
    auto a = c.read_response();
    ASSERT_TRUE(a);
    EXPECT_EQ(test::body_of_raw(*a), "Ann");
    auto b = c.read_response();
    ASSERT_TRUE(b);
    EXPECT_EQ(test::body_of_raw(*b), "127.0.0.1");
  }
}

TEST_F(HttpServerTest, BodyLimits) {
  {
    test::RawClient c(server_->port());
    // No body byte is sent: the declared length, one over the limit, is enough for the 413.
    c.send(
        fmt::format("POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n",
                    DEFAULT_BODY_LIMIT + 1));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(test::status_of(*r), 413);
    EXPECT_EQ(test::body_of_raw(*r), "Failed to buffer the request body: length limit exceeded");
  }
  {
    // Chunked: refused once the limit is passed.
    test::RawClient c(server_->port());
    c.send(
        "POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 3; ++i) c.send(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(test::status_of(*r), 413);
  }
}

TEST_F(HttpServerTest, ExpectContinueComesAfterTheHeadChecks) {
  {
    test::RawClient c(server_->port());
    c.send(
        "POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 14\r\nExpect: 100-continue\r\n\r\n");
    auto cont = c.read_response();
    ASSERT_TRUE(cont);
    // 100 is an interim answer: the 14 bytes of the body follow it, and the final answer comes on
    // the same connection.
    EXPECT_EQ(test::status_of(*cont), 100);
    c.send(R"({"name":"Bob"})");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(test::body_of_raw(*r), "Bob");
  }
  {
    test::RawClient c(server_->port());
    c.send(
        "POST /api/name HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
        "Content-Length: 14\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    // The 415 is the first answer, with no 100 before it, so the client is not asked for a body
    // that would be refused.
    EXPECT_EQ(test::status_of(*r), 415);
  }
}

TEST_F(HttpServerTest, MalformedRequestIsAnswered400AndClosed) {
  test::RawClient c(server_->port());
  c.send("GARBAGE\r\n\r\n");
  std::string all = c.read_until_close();
  EXPECT_EQ(test::status_of(all), 400);
}

// One connection has sent nothing and the other waits after a finished answer; neither may hold up
// the stop.
TEST_F(HttpServerTest, ShutdownWithIdleConnectionsEndsAtOnce) {
  test::RawClient idle1(server_->port());
  test::RawClient idle2(server_->port());
  idle2.send(get("/api/reached"));
  ASSERT_TRUE(idle2.read_response());
  server_->stop();
  EXPECT_TRUE(server_->wait_ended(3000ms));
  EXPECT_TRUE(idle1.closed_by_server());
  EXPECT_TRUE(idle2.closed_by_server());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()}, ec);
  EXPECT_TRUE(ec) << "the port is closed after shutdown";
}

TEST_F(HttpServerTest, ShutdownLetsARequestInProgressFinish) {
  test::RawClient c(server_->port());
  c.send("POST /api/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd" +
         get("/api/reached"));
  // Wait until the handler runs, then stop the server under it.
  auto rx = entered_->subscribe();
  // The waiting coroutine gets its own thread, as the test thread blocks on the future. rx and in
  // are passed by pointer and have to stay alive until the coroutine is done with them.
  test::IoThreads waiter(1);
  std::promise<void> in;
  auto wait_entered = [](runtime::WatchReceiver<bool>* r,
                         std::promise<void>* p) -> boost::asio::awaitable<void> {
    if (!r->borrow()) co_await r->changed();
    p->set_value();
  };
  runtime::spawn(waiter.executor(), wait_entered(&rx, &in));
  ASSERT_EQ(in.get_future().wait_for(5s), std::future_status::ready);
  server_->stop();
  // Still running after 50 ms, the server is waiting for the handler, which cannot finish before
  // release_ is sent.
  EXPECT_FALSE(server_->wait_ended(50ms)) << "the request in progress holds the server";
  release_->send(true);
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(test::body_of_raw(*r), "done:abcd");
  EXPECT_EQ(test::header_of(*r, "connection"), "close");
  EXPECT_TRUE(c.closed_by_server()) << "the pipelined request is not served after the stop";
  EXPECT_TRUE(server_->wait_ended(3000ms));
}

}  // namespace
}  // namespace vardel
