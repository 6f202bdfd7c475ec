// A real HTTP server on 127.0.0.1 port 0 for the tests, and a plain blocking client that speaks
// raw HTTP/1.1 text so that tests control every byte.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http_limits.hpp"
#include "http/router.hpp"
#include "runtime/cancel.hpp"

namespace vardel::test {

// Runs an io_context on a few threads for the lifetime of the object.
class IoThreads {
 public:
  explicit IoThreads(int n = 2);
  ~IoThreads();
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class ServerFixture {
 public:
  explicit ServerFixture(std::shared_ptr<const Router> router, HttpLimits limits = {});
  ~ServerFixture();
  std::uint16_t port() const { return port_; }
  void stop() { stop_.cancel(); }
  // Waits for serve_http to return; false when it did not within `limit`.
  bool wait_ended(std::chrono::milliseconds limit);
  IoThreads& threads() { return threads_; }

 private:
  IoThreads threads_;
  runtime::CancellationToken stop_;
  std::uint16_t port_ = 0;
  std::promise<void> ended_;
  std::future<void> ended_future_;
};

// A blocking client socket with a receive timeout so a broken server fails a test instead of
// hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  void send(std::string_view bytes);
  // Reads one response (head and, by Content-Length, its body); none on EOF or timeout.
  std::optional<std::string> read_response(bool head_request = false);
  // Everything until the server closes (or the timeout passes).
  std::string read_until_close();
  // True when the server has closed the connection (EOF seen within the timeout).
  bool closed_by_server();
  void shutdown_send();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
  bool fill();
};

// The status code of a raw response text.
int status_of(const std::string& response);
// The value of a header in a raw response (case-insensitive name), or "".
std::string header_of(const std::string& response, std::string_view name);
std::string body_of_raw(const std::string& response);

}  // namespace vardel::test
