#include "http/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log.hpp"
#include "http/http_date.hpp"
#include "runtime/blocking.hpp"
#include "runtime/loops.hpp"
#include "runtime/tracker.hpp"
#include "sync/gate.hpp"

namespace vardel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Parser limits of our own choosing: a head of 64 KiB is far beyond any browser's.
constexpr std::uint32_t kHeaderLimit = 65'536;
// What is read at most while waiting for the next request on a persistent connection.
constexpr std::size_t kFirstRead = 16'384;
// The chunk in which a streamed file is read and sent.
constexpr std::size_t kFileChunk = 65'536;
// After an answer that left body bytes unread, how much more of them to swallow, and for how
// long, before the socket is closed.
constexpr std::size_t kLingerBytes = 8 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return IoError::from_errno(ec.value()).text();
  }
  return ec.message();
}

// One admitted connection, only touched on the connection's own thread. Its watchdog cancels
// whatever the connection waits for once the current time limit passes: a peer that sends its
// request too slowly, pauses its body too long or idles too long loses the connection.
//
// Arming only moves the deadline; the timer is reset only when the deadline comes earlier than
// it, and when it fires early it waits again for the deadline. So a busy persistent connection
// costs about one timer wake per limit, not several per request.
struct Connection {
  using TimePoint = asio::steady_timer::time_point;
  Connection(tcp::socket s, const HttpLimits& l)
      : socket(std::move(s)), limits(l), watchdog(socket.get_executor()) {
    watchdog.expires_at(TimePoint::max());
  }
  tcp::socket socket;
  HttpLimits limits;
  asio::steady_timer watchdog;
  TimePoint deadline = TimePoint::max();
  bool idle = false;
  bool timed_out = false;
  bool ended = false;

  void arm(std::chrono::milliseconds limit) {
    deadline = asio::steady_timer::clock_type::now() + limit;
    if (deadline < watchdog.expiry()) watchdog.expires_at(deadline);
  }
  void disarm() { deadline = TimePoint::max(); }
};

// Runs beside the connection until it ends.
asio::awaitable<void> watch_connection(std::shared_ptr<Connection> conn) {
  while (!conn->ended) {
    (void)co_await conn->watchdog.async_wait(use_tuple);
    if (conn->ended) break;
    const auto now = asio::steady_timer::clock_type::now();
    if (conn->watchdog.expiry() > now) continue;  // moved earlier: wait for the new expiry
    if (now >= conn->deadline) {
      conn->timed_out = true;
      conn->disarm();
      boost::system::error_code ignored;
      conn->socket.cancel(ignored);
    }
    conn->watchdog.expires_at(conn->deadline);
  }
}

// The body of the request being served, read from the connection when a handler asks.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(Connection& c, beast::flat_buffer& b,
                 bhttp::request_parser<bhttp::string_body>& p, bool expect_continue)
      : conn_(c), socket_(c.socket), buffer_(b), parser_(p), expect_continue_(expect_continue) {}

  asio::awaitable<Result<std::string, BodyError>> read_all(std::size_t limit) override {
    if (stream_) co_return tl::unexpected(unreadable("the body is being streamed"));
    if (parser_.is_done()) co_return std::move(parser_.get().body());
    if (auto cl = parser_.content_length(); cl && *cl > limit) {
      co_return tl::unexpected(too_large());
    }
    auto cont = co_await send_continue();
    if (!cont) co_return tl::unexpected(std::move(cont.error()));
    parser_.body_limit(static_cast<std::uint64_t>(limit));
    // Piece by piece, so that the pause limit counts between reads and not for the whole body.
    while (!parser_.is_done()) {
      conn_.arm(conn_.limits.body_pause);
      auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser_, use_tuple);
      conn_.disarm();
      if (ec == bhttp::error::body_limit) co_return tl::unexpected(too_large());
      if (ec) co_return tl::unexpected(unreadable(read_error_text(ec)));
    }
    co_return std::move(parser_.get().body());
  }

  asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> buf,
                                                            std::size_t limit) override {
    if (failed_) co_return tl::unexpected(unreadable("the body could not be read"));
    if (!stream_) {
      if (parser_.is_done()) co_return 0;  // no body at all
      if (auto cl = parser_.content_length(); cl && *cl > limit) {
        failed_ = true;
        co_return tl::unexpected(too_large());
      }
      auto cont = co_await send_continue();
      if (!cont) {
        failed_ = true;
        co_return tl::unexpected(std::move(cont.error()));
      }
      // The head was parsed into the string parser; from here the body goes straight into the
      // caller's buffer, so an upload never sits in memory whole.
      stream_.emplace(std::move(parser_));
      // For chunked bodies the parser checks each chunk against what is left of the limit.
      stream_->body_limit(static_cast<std::uint64_t>(limit));
    }
    // Fill the whole buffer unless the body ends first: the reader on the other side waits on
    // another thread for each call, and under load every hand-off costs a scheduling delay.
    std::size_t filled = 0;
    while (filled < buf.size() && !stream_->is_done()) {
      auto& b = stream_->get().body();
      b.data = buf.data() + filled;
      b.size = buf.size() - filled;
      b.more = true;
      conn_.arm(conn_.limits.body_pause);
      auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, *stream_, use_tuple);
      conn_.disarm();
      const std::size_t got = buf.size() - filled - b.size;
      b.data = nullptr;
      b.size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) {
        failed_ = true;
        co_return tl::unexpected(too_large());
      }
      if (ec) {
        failed_ = true;
        co_return tl::unexpected(unreadable(read_error_text(ec)));
      }
      streamed_ += got;
      if (streamed_ > limit) {
        failed_ = true;
        co_return tl::unexpected(too_large());
      }
      filled += got;
    }
    co_return filled;
  }

  bool consumed() const override { return stream_ ? stream_->is_done() : parser_.is_done(); }

 private:
  static BodyError too_large() {
    return BodyError{BodyError::Kind::too_large, "length limit exceeded"};
  }
  static BodyError unreadable(std::string text) {
    return BodyError{BodyError::Kind::unreadable, std::move(text)};
  }
  std::string read_error_text(const boost::system::error_code& ec) const {
    return conn_.timed_out ? "the body paused longer than the time limit" : error_text(ec);
  }

  // "100 Continue" goes out with the first read, after the handler's checks on the head, so a
  // refused request never invites its body.
  asio::awaitable<Result<void, BodyError>> send_continue() {
    if (!expect_continue_) co_return Result<void, BodyError>{};
    expect_continue_ = false;
    bhttp::response<bhttp::empty_body> cont{HttpStatus::continue_, 11};
    auto [ec, n] = co_await bhttp::async_write(socket_, cont, use_tuple);
    if (ec) co_return tl::unexpected(unreadable(error_text(ec)));
    co_return Result<void, BodyError>{};
  }

  Connection& conn_;
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::string_body>& parser_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> stream_;  // once streaming began
  std::uint64_t streamed_ = 0;
  bool expect_continue_;
  bool failed_ = false;
};

template <class Message>
void fill_head(Message& msg, HttpResponse& r, bool keep_alive) {
  static_cast<HttpFields&>(msg) = std::move(r.headers);
  msg.set(HttpField::date, http_date_now());
  msg.keep_alive(keep_alive);
}

// Writes the answer; false when the connection can no longer be used.
asio::awaitable<bool> write_response(tcp::socket& socket, HttpResponse& r, unsigned version,
                                     bool keep_alive) {
  const bool bodiless = r.bodiless_status();
  const std::uint64_t length = r.content_length();
  if (!r.file || r.head_only || bodiless) {
    if (r.head_only || bodiless) {
      bhttp::response<bhttp::empty_body> msg{r.status, version};
      fill_head(msg, r, keep_alive);
      if (!bodiless) msg.content_length(length);
      auto [ec, n] = co_await bhttp::async_write(socket, msg, use_tuple);
      co_return !ec;
    }
    bhttp::response<bhttp::string_body> msg{r.status, version};
    fill_head(msg, r, keep_alive);
    msg.body() = std::move(r.body);
    msg.content_length(length);
    auto [ec, n] = co_await bhttp::async_write(socket, msg, use_tuple);
    co_return !ec;
  }
  bhttp::response<bhttp::empty_body> msg{r.status, version};
  fill_head(msg, r, keep_alive);
  msg.content_length(length);
  {
    auto [ec, n] = co_await bhttp::async_write(socket, msg, use_tuple);
    if (ec) co_return false;
  }
  std::shared_ptr<OpenFile> file = r.file->file;
  std::uint64_t offset = r.file->offset;
  std::uint64_t left = length;
  std::string chunk;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
    auto job = [file, offset, want]() -> Result<std::string> {
      auto pos = sys::lseek(file->fd.get(), static_cast<off_t>(offset), SEEK_SET);
      if (!pos) return tl::unexpected(pos.error());
      return sys::read_up_to(file->fd.get(), want);
    };
    auto got = co_await runtime::spawn_blocking(std::move(job));
    // A file cut short under us cannot complete the promised length: drop the connection.
    if (!got || !*got || (*got)->empty()) co_return false;
    chunk = std::move(**got);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
    if (ec) co_return false;
    offset += chunk.size();
    left -= std::min<std::uint64_t>(left, chunk.size());
  }
  co_return true;
}

// Closes after an answer that left some of the request unread: stop sending, then swallow what
// the client still sends for a moment, so that its stack does not answer our answer with a reset
// that would discard it before the client read it.
asio::awaitable<void> linger_close(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::array<char, 16384> sink;
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
      total += n;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  co_await (drain() || timer.async_wait(use_tuple));
  socket.close(ignored);
}

// Waits until the peer sends the first bytes of its next request (at once when some are already
// buffered), for at most `limit`, and buffers them; false when the connection is to end instead.
// A read rather than a wait for readability: the read is tried at once, so a busy persistent
// connection costs no extra round through the event loop per request.
asio::awaitable<bool> await_request(Connection& conn, beast::flat_buffer& buffer,
                                    std::chrono::milliseconds limit) {
  if (buffer.size() > 0) co_return true;
  conn.arm(limit);
  auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kFirstRead), use_tuple);
  conn.disarm();
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, Reached reached,
                                       std::shared_ptr<const Router> router,
                                       runtime::CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_connection(conn), asio::detached);
  // The stop closes an idle connection at once; a busy one sees the token after its answer.
  auto registration = stop.on_cancel([conn, ex] {
    asio::post(ex, [conn] {
      if (conn->idle) {
        boost::system::error_code ignored;
        conn->socket.cancel(ignored);
      }
    });
  });
  tcp::socket& socket = conn->socket;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (stop.is_cancelled()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each handler's reader sets its own
    conn->idle = true;
    // A new connection has the head's time limit from the start; a persistent one may idle
    // first, and then has the same limit from the first byte of its next request.
    bool arrived = first || co_await await_request(*conn, buffer, conn->limits.idle_time);
    first = false;
    boost::system::error_code ec;
    if (arrived) {
      conn->arm(conn->limits.head_time);
      auto [read_ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
      conn->disarm();
      ec = read_ec;
    } else {
      ec = asio::error::operation_aborted;
    }
    conn->idle = false;
    if (ec) {
      const bool peer_gone = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                             ec == asio::error::operation_aborted ||
                             ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
      if (!peer_gone && !stop.is_cancelled()) {
        HttpResponse bad = empty_response(ec == bhttp::error::header_limit
                                              ? HttpStatus::request_header_fields_too_large
                                              : HttpStatus::bad_request);
        co_await write_response(socket, bad, 11, false);
        co_await linger_close(socket);
      }
      break;
    }
    HttpRequest request;
    request.head = std::move(parser.get().base());
    request.reached = reached;
    const bool expect_continue =
        request.head.version() >= 11 &&
        beast::iequals(request.header(HttpField::expect).value_or(""), "100-continue");
    ConnectionBody body(*conn, buffer, parser, expect_continue);
    request.body = &body;
    const unsigned version = request.head.version();
    const bool client_keep_alive = parser.keep_alive();

    HttpResponse response = co_await router->handle(request);

    const bool body_done = body.consumed();
    const bool keep_alive = client_keep_alive && body_done && !stop.is_cancelled();
    if (!co_await write_response(socket, response, version, keep_alive)) break;
    if (!body_done) {
      co_await linger_close(socket);
      break;
    }
    if (!keep_alive) break;
  }
  conn->ended = true;
  conn->watchdog.cancel();
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The connections' own I/O threads, one event loop each. A single event loop shared by many
// threads hands every completion from thread to thread; a loop per thread keeps a connection and
// its socket on one thread, which is what lets the server scale with the cores.
std::size_t default_connection_threads() {
  return std::clamp<std::size_t>(runtime::usable_cores(), 1, 8);
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

}  // namespace

std::string http_date_now() {
  struct Cache {
    std::time_t second = -1;
    std::string text;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    cache.second = now;
    cache.text = format_http_date(static_cast<std::int64_t>(now));
  }
  return cache.text;
}

asio::awaitable<void> serve_http(tcp::acceptor listener, std::shared_ptr<const Router> router,
                                 runtime::CancellationToken stop, std::size_t io_threads,
                                 HttpLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto started = runtime::EventLoops::start(io_threads ? io_threads : default_connection_threads());
  if (!started) {
    log::error(HTTP_LOG_TARGET, "Cannot start the connection threads: {}", started.error());
    boost::system::error_code ignored;
    listener.close(ignored);
    co_return;
  }
  std::shared_ptr<runtime::EventLoops> threads = std::move(*started);
  asio::steady_timer pause(ex);
  auto registration = stop.on_cancel([&listener, &pause, ex] {
    asio::post(ex, [&listener, &pause] {
      boost::system::error_code ignored;
      listener.close(ignored);
      pause.cancel();
    });
  });
  runtime::TaskTracker connections;
  while (!stop.is_cancelled()) {
    const auto io_ex = threads->next();
    auto [ec, socket] = co_await listener.async_accept(io_ex, use_tuple);
    if (stop.is_cancelled()) break;
    if (ec) {
      if (is_transient_accept_error(ec)) continue;
      log::error(HTTP_LOG_TARGET, "accept error: {}", error_text(ec));
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code pec;
    tcp::endpoint peer = socket.remote_endpoint(pec);
    if (pec || !connection_gate(socket.native_handle(), peer)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    Reached reached = Reached::from_socket(socket.native_handle());
    // An answer goes out in one write; a second one (a streamed file's chunks, or the answer after
    // "100 Continue") must not wait for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), pec);
    connections.spawn(io_ex, serve_connection(std::make_shared<Connection>(std::move(socket), limits),
                                              reached, router, stop));
  }
  {
    // The registration's callback refers to the listener: end it before the listener goes.
    auto done = std::move(registration);
  }
  boost::system::error_code ignored;
  listener.close(ignored);
  connections.close();
  co_await connections.wait();
  // Every connection has ended; the threads are joined off the runtime's own workers.
  auto join = [threads = std::move(threads)]() mutable { threads.reset(); };
  co_await runtime::spawn_blocking(std::move(join));
}

}  // namespace vardel
