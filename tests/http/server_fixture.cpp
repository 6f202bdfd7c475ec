/*
 * Runs an HTTP server inside the test process on a loopback port and talks to it through a
 * blocking socket with hand-written bytes. The server fixture binds the port, spawns serve_http on
 * its own threads and learns through a promise that the coroutine has returned; its destructor
 * cancels first and then waits for that. On the client side reads collect in pending_, and
 * read_response cuts one response off its front, so bytes that arrived early stay for the next
 * call. The free functions at the end take raw response text apart.
 */
#include "server_fixture.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "http/http_server.hpp"
#include "runtime/task.hpp"

namespace vardel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The work guard keeps run() from returning while nothing is queued yet; without it the threads
// could end before the first coroutine is spawned.
IoThreads::IoThreads(int n) : guard_(io_.get_executor()) {
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  // stop() makes run() return even with work outstanding, and the joins must finish before io_ is
  // destroyed, since the threads use it.
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

ServerFixture::ServerFixture(std::shared_ptr<const Router> router, HttpLimits limits)
    : threads_(2) {
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client may
  // connect as soon as the constructor returns, even before serve_http accepts.
  tcp::acceptor acceptor(threads_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  ended_future_ = ended_.get_future();
  // The lambda captures nothing: a coroutine's parameters live in its frame, while captures would
  // live in the closure, which is gone once this constructor returns.
  auto run = [](tcp::acceptor a, std::shared_ptr<const Router> r, runtime::CancellationToken t,
                HttpLimits l, std::promise<void>* done) -> asio::awaitable<void> {
    co_await serve_http(std::move(a), std::move(r), std::move(t), 0, l);
    done->set_value();
  };
  runtime::spawn(threads_.executor(),
                 run(std::move(acceptor), std::move(router), stop_, limits, &ended_));
}

ServerFixture::~ServerFixture() {
  stop_.cancel();
  wait_ended(std::chrono::milliseconds(5000));
}

// wait_for leaves the future usable, so a test may call this and the destructor may call it again.
bool ServerFixture::wait_ended(std::chrono::milliseconds limit) {
  return ended_future_.wait_for(limit) == std::future_status::ready;
}

RawClient::RawClient(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{5, 0};
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawClient::send(std::string_view bytes) {
  // A server that answers early and closes may refuse the rest; the answer is what tests read.
  boost::system::error_code ignored;
  asio::write(socket_, asio::buffer(bytes), ignored);
}

void RawClient::shutdown_send() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

bool RawClient::fill() {
  char buf[65536];
  boost::system::error_code ec;
  std::size_t n;
  // A signal (a probe's child ending, say) may interrupt the wait; only the timeout ends it.
  do {
    n = socket_.read_some(asio::buffer(buf), ec);
  } while (ec == asio::error::interrupted);
  if (ec || n == 0) return false;
  pending_.append(buf, n);
  return true;
}

// Without a Content-Length the body counts as empty, and what follows the head stays in pending_.
std::optional<std::string> RawClient::read_response(bool head_request) {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = pending_.substr(0, end + 4);
  std::size_t body_len = 0;
  std::string cl = header_of(head, "content-length");
  int status = status_of(head);
  // These responses carry no body whatever their Content-Length says, so waiting for one would
  // stall. A "100 Continue" is thus returned alone and the final answer by the next call.
  if (!cl.empty() && !head_request && status != 304 && status != 204 && status / 100 != 1) {
    body_len = std::stoul(cl);
  }
  while (pending_.size() < end + 4 + body_len) {
    if (!fill()) return std::nullopt;
  }
  std::string out = pending_.substr(0, end + 4 + body_len);
  pending_.erase(0, end + 4 + body_len);
  return out;
}

std::string RawClient::read_until_close() {
  while (fill()) {
  }
  return std::exchange(pending_, {});
}

bool RawClient::closed_by_server() {
  char buf[256];
  boost::system::error_code ec;
  std::size_t n;
  do {
    n = socket_.read_some(asio::buffer(buf), ec);
  } while (ec == asio::error::interrupted);
  // Data means the connection is still open; it is kept for a later read_response.
  if (n > 0) {
    pending_.append(buf, n);
    return false;
  }
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

int status_of(const std::string& response) {
  // In "HTTP/1.1 200" the code starts at index 9 and ends at 12; shorter text, such as "" for no
  // answer, gives 0.
  if (response.size() < 12) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

std::string header_of(const std::string& response, std::string_view name) {
  std::size_t pos = response.find("\r\n");
  std::size_t end = response.find("\r\n\r\n");
  // pos sits on the line break before each header. The last header's break also begins the blank
  // line, so there pos equals end and the body is never searched.
  while (pos != std::string::npos && pos < end) {
    std::size_t next = response.find("\r\n", pos + 2);
    std::string line = response.substr(pos + 2, next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos && boost::beast::iequals(line.substr(0, colon), name)) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    pos = next;
  }
  return "";
}

std::string body_of_raw(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

}  // namespace vardel::test
