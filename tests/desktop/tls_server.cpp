/*
 * Runs a small HTTPS responder on one background thread. An accept loop starts a coroutine for
 * each connection, which completes the handshake, records the request's head, and writes back a
 * copy of the current answer, then either shuts down or stays silent. The test's thread and the
 * server's thread meet only in the shared state, where one mutex guards the answer and the
 * recorded heads. Separate helpers build raw HTTP responses and call `openssl` to make the
 * certificates, which must exist on disk before a server is constructed.
 */
#include "tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <tuple>
#include <thread>

#include <fmt/format.h>

namespace vardel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The io_context is declared first so that it goes last: the connections' frames it still holds
// are destroyed with it, after everything they point at has stopped.
struct TlsTestServer::State {
  asio::io_context io;
  std::uint16_t port = 0;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards `answer` and `heads`, the two members that both the test's thread and the server's
  // thread touch after start-up.
  mutable std::mutex mutex;
  // Sent until set_answer replaces it, so a test that just needs a valid reply can skip that call.
  TlsAnswer answer{http_response(200, R"({"version":"1.7.1"})"), false};
  std::vector<std::string> heads;
};

namespace {

// Handles one request per connection. Any failure arrives as an exception at a co_await and ends
// this connection alone; a request is recorded only after the handshake succeeded and its whole
// head was read.
asio::awaitable<void> serve_one(TlsTestServer::State* s, tcp::socket socket) {
  try {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), s->tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string head;
    // The buffer stops growing at 16 KiB, so a longer head makes the read fail and is not
    // recorded.
    co_await asio::async_read_until(stream, asio::dynamic_buffer(head, 16 * 1024), "\r\n\r\n", asio::use_awaitable);
    // async_read_until may read past the delimiter, so anything after the blank line is cut off.
    // The find cannot miss, because the read succeeded only by finding the same four bytes.
    head.resize(head.find("\r\n\r\n") + 4);
    TlsAnswer answer;
    {
      // The lock covers just the copying and is released before the next co_await, so a slow or
      // stalled client never blocks set_answer or requests.
      std::lock_guard lk(s->mutex);
      s->heads.push_back(head);
      answer = s->answer;
    }
    if (!answer.bytes.empty()) co_await asio::async_write(stream, asio::buffer(answer.bytes), asio::use_awaitable);
    if (answer.stall_after) {
      // Silent until the server stops.
      asio::steady_timer forever(s->io, std::chrono::hours(1));
      // The wait keeps the stream, and so the connection, alive. Stopping the io_context leaves
      // this frame suspended, and it is destroyed along with the context.
      co_await forever.async_wait(asio::use_awaitable);
    }
    boost::system::error_code ignored;
    // Closes at TCP level without a TLS close_notify; an error here means the client has already
    // gone.
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  } catch (const std::exception&) {
    // A client that refused the certificate or hung up: nothing to record.
  }
}

// Each connection gets its own coroutine, so a stalled one does not keep the next from being
// accepted.
asio::awaitable<void> accept_loop(TlsTestServer::State* s) {
  for (;;) {
    tcp::socket socket = co_await s->acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(s->io, serve_one(s, std::move(socket)), asio::detached);
  }
}

}  // namespace

TlsTestServer::TlsTestServer(const std::filesystem::path& chain, const std::filesystem::path& key)
    : state_(std::make_unique<State>()) {
  // These calls throw if a file cannot be loaded, which happens before the thread is started, so
  // there is nothing to join.
  state_->tls.use_certificate_chain_file(chain.string());
  state_->tls.use_private_key_file(key.string(), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, which is read back after binding.
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  // Written before the thread starts and not changed later, so port() can read it without the
  // lock.
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  // The pending accept gives run() work to wait for, so the thread lives until the destructor
  // stops the context.
  state_->thread = std::thread([s = state_.get()] {
    try {
      s->io.run();
    } catch (const std::exception&) {
    }
  });
}

// stop() makes run() return even with accepts and timers outstanding; the join then guarantees
// that nothing uses the state when it is freed.
TlsTestServer::~TlsTestServer() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t TlsTestServer::port() const { return state_->port; }

void TlsTestServer::set_answer(TlsAnswer answer) {
  std::lock_guard lk(state_->mutex);
  state_->answer = std::move(answer);
}

std::vector<std::string> TlsTestServer::requests() const {
  std::lock_guard lk(state_->mutex);
  return state_->heads;
}

bool make_test_certificates(const std::filesystem::path& dir, std::string* failed) {
  // Runs the command with its output discarded and stores the command line, if wanted, when the
  // exit status is not zero.
  auto run = [&](const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    if (failed) *failed = command;
    return false;
  };
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The authorities come first because their keys sign the server certificates below.
  for (const char* ca : {"ca", "other-ca"}) {
    const std::string base = (dir / ca).string();
    if (!run(fmt::format("openssl req -x509 {} -days 2 -subj '/CN=Test {}' -keyout '{}.key' -out '{}.pem'", key, ca,
                         base, base))) {
      return false;
    }
  }
  // (certificate, its issuer, the names it is for)
  const std::tuple<const char*, const char*, const char*> servers[] = {
      {"server", "ca", "IP:127.0.0.1"},
      {"stranger", "other-ca", "IP:127.0.0.1"},
      {"misnamed", "ca", "DNS:other.example"},
  };
  for (auto [name, ca, names] : servers) {
    const std::string base = (dir / name).string();
    // The temporary stream is flushed and closed at the end of this statement, before openssl
    // reads the file.
    std::ofstream(base + ".ext") << "subjectAltName=" << names
                                 << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // First a key and a signing request, then the authority's signature, which adds the names from
    // the .ext file.
    if (!run(fmt::format("openssl req {} -subj '/CN={}' -keyout '{}.key' -out '{}.csr'", key, name, base, base)) ||
        !run(fmt::format("openssl x509 -req -days 2 -in '{0}.csr' -CA '{1}.pem' -CAkey '{1}.key' -set_serial 7 "
                         "-extfile '{0}.ext' -out '{0}.pem'",
                         base, (dir / ca).string()))) {
      return false;
    }
  }
  return true;
}

// For example, status 200 with body "hi" gives "HTTP/1.1 200 OK", "Content-Length: 2" and
// "Connection: close", then a blank line and "hi".
std::string http_response(int status, std::string_view body, std::string_view extra) {
  const char* reason = status == 200   ? "OK"
                       : status == 204 ? "No Content"
                       : status == 301 ? "Moved Permanently"
                       : status == 404 ? "Not Found"
                       : status == 500 ? "Internal Server Error"
                                       : "Other";
  std::string length = status == 204 ? std::string() : fmt::format("Content-Length: {}\r\n", body.size());
  return fmt::format("HTTP/1.1 {} {}\r\n{}Connection: close\r\n{}\r\n{}", status, reason, length, extra, body);
}

}  // namespace vardel::testing
