// Peers that send too slowly or not at all: the server's time limits close them, and nobody
// else waits for them. The limits are shortened so that each case runs in well under a second.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/http_server.hpp"
#include "http/json_body.hpp"
#include "server_fixture.hpp"
#include "test_util.hpp"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const JsonRecordSpec kNameSpec{"NameRequest", {{"name", JsonFieldType::string, true}}};

HttpLimits short_limits() {
  HttpLimits l;
  l.head_time = 300ms;
  l.body_pause = 300ms;
  l.idle_time = 300ms;
  return l;
}

// A non-blocking socket that trickles bytes, as a slowloris peer does.
class Trickler {
 public:
  explicit Trickler(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Trickler() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send_byte(char c) { (void)::send(fd_, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }
  // True once the server has closed its side (end of stream or a reset).
  bool closed() {
    char b;
    const ssize_t n = ::recv(fd_, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class TimeLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_.path() / "200.html", "<shell>");
    auto router = std::make_shared<Router>(WebRoot(dir_.path()),
                                           [](const HttpFields&) { return true; });
    router->add(HttpVerb::get, "/api/ping",
                [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
                  co_return text_response(HttpStatus::ok, "pong");
                });
    router->add(HttpVerb::post, "/api/name",
                [](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
                  auto rec = co_await read_json_record(req, kNameSpec);
                  if (!rec) co_return std::move(rec.error());
                  co_return text_response(HttpStatus::ok, (*rec)[0]->get<std::string>());
                });
    server_ = std::make_unique<test::ServerFixture>(router, short_limits());
  }

  // The time one GET on a fresh connection takes to be answered.
  std::chrono::milliseconds ping() {
    const auto start = Clock::now();
    test::RawClient c(server_->port());
    c.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = c.read_response();
    EXPECT_TRUE(r && test::body_of_raw(*r) == "pong");
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  test::TempDir dir_;
  std::unique_ptr<test::ServerFixture> server_;
};

TEST_F(TimeLimits, SlowlorisPeersAreCutOffAndDelayNobody) {
  // 100 peers each send a request head one byte at a time, a byte per third of the head limit
  // (the real limit is 10 s against a byte every 5 s).
  std::vector<std::unique_ptr<Trickler>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Trickler>(server_->port()));
    ASSERT_TRUE(slow.back()->connected());
  }
  const std::string head = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  const auto start = Clock::now();
  std::chrono::milliseconds worst{0};
  std::size_t at = 0;
  while (Clock::now() - start < 800ms) {
    for (auto& t : slow) t->send_byte(at < head.size() ? head[at] : 'a');
    ++at;
    worst = std::max(worst, ping());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(worst, 100ms) << "an honest request waited for the slow peers";
  int open = 0;
  for (auto& t : slow) open += t->closed() ? 0 : 1;
  EXPECT_EQ(open, 0) << "peers still trickling their head after the head's time limit";
}

TEST_F(TimeLimits, AnIdlePersistentConnectionIsClosed) {
  test::RawClient c(server_->port());
  c.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(c.read_response());
  const auto start = Clock::now();
  EXPECT_TRUE(c.closed_by_server());
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1500ms);
}

TEST_F(TimeLimits, AConnectionWithNothingSentIsClosedAfterTheHeadLimit) {
  test::RawClient c(server_->port());
  const auto start = Clock::now();
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(TimeLimits, ABodyThatPausesTooLongEndsTheRequest) {
  test::RawClient c(server_->port());
  c.send(
      "POST /api/name HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 40\r\n\r\n{\"name\":");
  const auto start = Clock::now();
  auto r = c.read_response();
  ASSERT_TRUE(r) << "the stalled request got no answer";
  EXPECT_EQ(test::status_of(*r) / 100, 4) << *r;
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_LT(Clock::now() - start, 3000ms);
}

TEST_F(TimeLimits, ABodyThatKeepsComingIsNotCutOff) {
  // Each pause is shorter than the limit, the whole body takes longer than it.
  test::RawClient c(server_->port());
  c.send(
      "POST /api/name HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 14\r\n\r\n");
  for (const char* piece : {"{\"na", "me\":", "\"abc", "\"}"}) {
    std::this_thread::sleep_for(150ms);
    c.send(piece);
  }
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(test::status_of(*r), 200) << *r;
  EXPECT_EQ(test::body_of_raw(*r), "abc");
}

}  // namespace
}  // namespace vardel
