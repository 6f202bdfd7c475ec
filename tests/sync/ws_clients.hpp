// A sync server on in-memory rooms with blocking and reading WebSocket clients, for the session
// tests.
#pragma once

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "mem_rooms.hpp"
#include "sync/websocket.hpp"

namespace vardel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr const char* kOffice = "office0001";

// Runs `op` to its end on `io` (driven by the caller's threads) and waits at most `limit`. The
// promise is shared with the completion, which may come after the wait gave up.
template <class T>
std::optional<T> run_on(asio::io_context& io, asio::awaitable<T> op,
                        std::chrono::milliseconds limit = 5000ms) {
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  asio::co_spawn(io, std::move(op), [done](std::exception_ptr e, T v) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value(std::move(v));
    }
  });
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

inline bool run_void(asio::io_context& io, asio::awaitable<void> op,
              std::chrono::milliseconds limit = 5000ms) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::co_spawn(io, std::move(op), [done](std::exception_ptr) { done->set_value(); });
  return fut.wait_for(limit) == std::future_status::ready;
}

// The server on its own threads, with in-memory rooms.
class Server {
 public:
  explicit Server(SyncTiming timing = {})
      : rooms(std::make_shared<MemRoomAccess>(kOffice)) {
    tcp::acceptor listener(io.get_executor(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    tasks = spawn_sync_server(std::move(listener), rooms, std::move(timing));
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  bool stop(std::chrono::milliseconds limit = 5000ms) {
    if (stopped) return true;
    stopped = true;
    return run_void(io, stop_server_tasks(tasks), limit);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<MemRoomAccess> rooms;
  ServerTasks tasks;
  unsigned short port = 0;
  std::vector<std::thread> threads;
  bool stopped = false;
};

// Runs one asynchronous operation, started by `start` with a completion handler, on `io` for
// at most `limit`; past it `socket` is closed, which ends the operation. Socket timeouts
// (SO_RCVTIMEO) do not bound Asio's blocking calls: on EAGAIN it waits for readiness again,
// without a limit, so a test waiting for an answer that never comes would hang instead of failing.
template <class Start>
std::pair<beast::error_code, std::size_t> run_within(asio::io_context& io, tcp::socket& socket,
                                                     std::chrono::milliseconds limit,
                                                     Start&& start) {
  std::optional<std::pair<beast::error_code, std::size_t>> result;
  start([&result](beast::error_code ec, std::size_t n) { result.emplace(ec, n); });
  io.restart();
  io.run_for(limit);
  if (result) return *result;
  beast::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  return {asio::error::timed_out, 0};
}

// A blocking WebSocket client (the test thread drives it); a read that gets nothing within its
// limit (5 s unless told) fails with `timed_out` and closes the connection.
struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  beast::error_code connect(unsigned short port, const std::string& path,
                            std::optional<std::string> origin = std::nullopt) {
    auto& socket = ws.next_layer();
    const auto connected = run_within(io, socket, 5000ms, [&](auto handler) {
      socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                           [handler](beast::error_code e) { handler(e, 0); });
    });
    if (connected.first) return connected.first;
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    const auto shaken = run_within(io, socket, 5000ms, [&](auto handler) {
      ws.async_handshake("127.0.0.1:" + std::to_string(port), path,
                         [handler](beast::error_code e) { handler(e, 0); });
    });
    ws.binary(true);
    return shaken.first;
  }
  // One message's bytes (empty when none came in time).
  Bytes read(std::chrono::milliseconds limit = 5000ms) {
    beast::flat_buffer buffer;
    const auto ec = read_into(buffer, limit);
    if (ec) {
      std::fprintf(stderr, "client read failed: %s\n", ec.message().c_str());
      return {};
    }
    const auto d = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    return Bytes(p, p + d.size());
  }
  // Reads (and drops) messages until one read fails; `timed_out` when none has within `limit`.
  beast::error_code read_error(std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      beast::flat_buffer buffer;
      const auto ec = read_into(buffer, std::max(left, 1ms));
      if (ec) return ec;
    }
  }
  // The raw bytes under the WebSocket layer until the connection ends; `timed_out` when it is
  // still open after `limit`.
  beast::error_code read_raw_until_closed(std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      char buf[4096];
      auto [ec, n] = run_within(io, ws.next_layer(), std::max(left, 1ms), [&](auto handler) {
        ws.next_layer().async_read_some(asio::buffer(buf), handler);
      });
      if (ec) return ec;
    }
  }
  void send(const Bytes& b) { ws.write(asio::buffer(b)); }

 private:
  beast::error_code read_into(beast::flat_buffer& buffer, std::chrono::milliseconds limit) {
    return run_within(io, ws.next_layer(), limit,
                      [&](auto handler) { ws.async_read(buffer, handler); })
        .first;
  }
};

// A client that reads all the time on a thread of its own (and so answers every ping), keeping
// what it receives.
struct ReadingClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::mutex mutex;
  std::vector<Bytes> received;
  std::atomic<bool> ended{false};
  std::thread thread;

  bool connect(unsigned short port, const std::string& path) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    if (ec) return false;
    ws.binary(true);
    read_more();
    thread = std::thread([this] { io.run(); });
    return true;
  }
  void read_more() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        return;
      }
      const auto d = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      {
        std::lock_guard lock(mutex);
        received.emplace_back(p, p + d.size());
      }
      buffer.consume(buffer.size());
      read_more();
    });
  }
  void send(Bytes bytes) {
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    asio::post(io, [this, shared] {
      ws.async_write(asio::buffer(*shared), [shared](beast::error_code, std::size_t) {});
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
  ~ReadingClient() {
    asio::post(io, [this] {
      beast::error_code ignored;
      ws.next_layer().close(ignored);
    });
    if (thread.joinable()) thread.join();
  }
};

// Raw bytes to the sync port, then everything the server sends until it closes; a connection
// still open after 5 s ends the text with "<still open>".
inline std::string raw_exchange(unsigned short port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string out;
  const auto end = std::chrono::steady_clock::now() + 5000ms;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    char buf[512];
    auto [ec, n] = run_within(io, s, std::max(left, 1ms),
                              [&](auto handler) { s.async_read_some(asio::buffer(buf), handler); });
    if (ec == asio::error::timed_out) return out + "<still open>";
    if (ec) return out;
    out.append(buf, n);
  }
}

inline std::string upgrade_request(unsigned short port, const std::string& path,
                            const std::string& extra) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

inline Bytes text_update(std::string_view text) {
  ydoc::Doc doc;
  Bytes update;
  auto sub = doc.observe_update_v1(
      [&update](std::span<const std::uint8_t> u) { update.assign(u.begin(), u.end()); });
  (void)doc.text("t").insert(0, text);
  return update;
}

inline std::string board_path(const char* board) {
  return std::string("/office:") + kOffice + "/board:" + board;
}

inline const Bytes kEmptyStep1 = {0x00, 0x00, 0x01, 0x00};

}  // namespace vardel::testing
