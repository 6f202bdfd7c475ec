#include "sync/ws_connection.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vardel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A client frame, masked with a key that changes every byte.
void append_frame(Bytes& wire, std::uint8_t first, const std::string& payload) {
  const std::uint8_t key[4] = {0x5a, 0xc3, 0x19, 0xe7};
  wire.push_back(first);
  if (payload.size() < 126) {
    wire.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    wire.push_back(0x80 | 126);
    wire.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    wire.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) wire.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
  }
  wire.insert(wire.end(), key, key + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    wire.push_back(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
  }
}

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

// Hands `wire` to a connection in pieces of `piece` bytes (as reads of the socket would bring
// them) and gives what it delivered: each message whole, "ping"/"pong" for control frames.
std::vector<std::string> delivered(const Bytes& wire, std::size_t piece,
                                   std::size_t* largest_capacity = nullptr) {
  boost::asio::io_context io;
  WsConnection ws(boost::asio::ip::tcp::socket(io), 1 << 20, 4 << 20);
  std::vector<std::string> seen;
  std::size_t at = 0;
  for (;;) {
    switch (ws.next()) {
      case WsConnection::Event::read: {
        if (at == wire.size()) return seen;
        const auto room = ws.read_buffer();
        const std::size_t n = std::min({piece, room.size(), wire.size() - at});
        std::memcpy(room.data(), wire.data() + at, n);
        at += n;
        ws.read_done(n);
        if (largest_capacity) *largest_capacity = std::max(*largest_capacity, ws.read_buffer_capacity());
        continue;
      }
      case WsConnection::Event::message: {
        const auto m = ws.message();
        seen.emplace_back(m.begin(), m.end());
        ws.message_done(64 * 1024);
        continue;
      }
      case WsConnection::Event::ping:
        seen.push_back("ping");
        continue;
      case WsConnection::Event::pong:
        seen.push_back("pong");
        continue;
      case WsConnection::Event::closed:
        seen.push_back("closed " + std::to_string(ws.close_code()));
        return seen;
      case WsConnection::Event::fault:
        seen.push_back("fault " + std::to_string(ws.close_code()));
        return seen;
    }
  }
}

// Messages of every size around the connection's own 128 bytes, in one frame or several with
// control frames between them, read in pieces of every size: each arrives whole and in order.
TEST(WsConnection, GathersEveryMessageWholeWhateverTheReadsBring) {
  const std::string small = pattern(20, 1);
  const std::string edge = pattern(118, 2);  // with its 6-byte header, just fits in 128 bytes
  const std::string over = pattern(300, 3);
  const std::string large = pattern(200000, 4);
  Bytes wire;
  append_frame(wire, 0x82, small);
  append_frame(wire, 0x82, edge);
  append_frame(wire, 0x8A, "");
  append_frame(wire, 0x82, over);
  append_frame(wire, 0x02, large.substr(0, 70000));
  append_frame(wire, 0x89, "p");
  append_frame(wire, 0x00, large.substr(70000, 100));
  append_frame(wire, 0x8A, "");
  append_frame(wire, 0x80, large.substr(70100));
  append_frame(wire, 0x82, small);
  append_frame(wire, 0x88, "\x03\xe8");
  const std::vector<std::string> want = {small, edge,  "pong", over, "ping",
                                         "pong", large, small,  "closed 1000"};
  for (std::size_t piece : {1u, 7u, 128u, 1000u, 1u << 20}) {
    EXPECT_EQ(delivered(wire, piece), want) << "pieces of " << piece;
  }
}

// An idle connection holds no buffer beyond its own bytes, and a large message's buffer is let go
// of once the message is.
TEST(WsConnection, KeepsNoBufferBetweenMessages) {
  Bytes wire;
  append_frame(wire, 0x82, pattern(100, 5));
  std::size_t largest = 0;
  EXPECT_EQ(delivered(wire, 1 << 20, &largest).size(), 1u);
  EXPECT_EQ(largest, 128u);  // a small message never leaves the connection's own bytes

  boost::asio::io_context io;
  WsConnection ws(boost::asio::ip::tcp::socket(io), 1 << 20, 4 << 20);
  Bytes big;
  append_frame(big, 0x82, pattern(300000, 6));
  append_frame(big, 0x82, "x");
  ws.replay(std::string_view(reinterpret_cast<const char*>(big.data()), big.size()));
  ASSERT_EQ(ws.next(), WsConnection::Event::message);
  EXPECT_GE(ws.read_buffer_capacity(), 300000u);
  ws.message_done(64 * 1024);
  EXPECT_LE(ws.read_buffer_capacity(), 64u * 1024);  // what follows it is kept, the rest let go
  ASSERT_EQ(ws.next(), WsConnection::Event::message);
  EXPECT_EQ(std::string(ws.message().begin(), ws.message().end()), "x");
  ws.message_done(64 * 1024);
  EXPECT_EQ(ws.next(), WsConnection::Event::read);
  (void)ws.read_buffer();
  EXPECT_EQ(ws.read_buffer_capacity(), 128u);
}


// A connection over a real loopback socket and the peer's end of it, read with a time limit.
struct WritePair {
  boost::asio::io_context io;
  std::unique_ptr<WsConnection> ws;
  boost::asio::ip::tcp::socket peer{io};

  explicit WritePair(int send_buffer = 0) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    peer.open(tcp::v4());
    if (send_buffer > 0) peer.set_option(boost::asio::socket_base::receive_buffer_size(send_buffer));
    peer.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    if (send_buffer > 0) server.set_option(boost::asio::socket_base::send_buffer_size(send_buffer));
    server.non_blocking(true);
    ws = std::make_unique<WsConnection>(std::move(server), 1 << 20, 4 << 20);
  }

  // Exactly `n` bytes from the peer's end, or what came within the time limit.
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t at = 0;
    while (at < n) {
      pollfd p{peer.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t got = ::recv(peer.native_handle(), out.data() + at, n - at, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
    }
    out.resize(at);
    return out;
  }
  // Whether the peer's end has nothing more to read now.
  bool nothing_more() {
    std::uint8_t b;
    return ::recv(peer.native_handle(), &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
};

// A server frame's header (never masked) for a payload of `n` bytes, with `first` as its first byte.
std::string header(std::size_t n, std::uint8_t first = 0x82) {
  std::string h(1, static_cast<char>(first));
  if (n < 126) {
    h.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    h.push_back(126);
    h.push_back(static_cast<char>(n >> 8));
    h.push_back(static_cast<char>(n & 0xff));
  } else {
    h.push_back(127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  return h;
}

// Pieces of a write: a frame's header and its payload each, as the sink hands them over.
std::vector<boost::asio::const_buffer> pieces_of(const std::vector<std::string>& parts) {
  std::vector<boost::asio::const_buffer> out;
  for (const auto& p : parts) out.emplace_back(p.data(), p.size());
  return out;
}

// The pieces still to be written once `sent` bytes of them have gone.
std::vector<boost::asio::const_buffer> rest_from(const std::vector<boost::asio::const_buffer>& pieces,
                                                 std::size_t sent) {
  std::vector<boost::asio::const_buffer> rest;
  for (auto b : pieces) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    rest.push_back(b + sent);
    sent = 0;
  }
  return rest;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// Whatever its shape (one small frame, several, empty pieces, sizes either side of a kilobyte, a
// large frame, more pieces than one call takes), a write puts on the wire exactly the bytes it
// reports, in order, each once.
TEST(WsConnectionWrite, SendsExactlyTheBytesItReportsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool whole;  // the call takes everything
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(header(20 + i));
    many.push_back(pattern(20 + i, i));
  }
  const std::vector<Case> cases = {
      {"one small frame", {header(5), pattern(5, 1)}, true},
      {"several frames", {header(3), pattern(3, 2), header(0, 0x89), "", header(128), pattern(128, 3)}, true},
      {"just under a kilobyte", {header(1020), pattern(1020, 4)}, true},
      {"just over a kilobyte", {header(1021), pattern(1021, 5)}, true},
      {"large", {header(200000), pattern(200000, 6)}, true},
      {"more pieces than a call takes", many, false},
  };
  for (const auto& c : cases) {
    WritePair pair;
    const auto pieces = pieces_of(c.parts);
    const std::string all = joined(c.parts);
    std::size_t sent = 0;
    while (sent < all.size()) {
      // What a call did not take is offered again from where it stopped.
      const auto rest = rest_from(pieces, sent);
      const std::size_t n = pair.ws->try_write_frames(rest);
      ASSERT_GT(n, 0u) << c.name;
      if (c.whole) {
        EXPECT_EQ(n, all.size()) << c.name;
      }
      const Bytes got = pair.read(n);
      ASSERT_EQ(std::string(got.begin(), got.end()), all.substr(sent, n)) << c.name << " at " << sent;
      sent += n;
    }
    EXPECT_TRUE(pair.nothing_more()) << c.name;
  }
}

// A socket that takes only part of a write reports that part, and one that takes nothing reports
// nothing and sends nothing: over a long run of small frames offered from where the last call
// stopped, a few or many at a time, against a peer that reads only once the socket refuses more, the peer
// reads the run whole, with no gap and no repeat.
TEST(WsConnectionWrite, AShortOrRefusedWriteReportsWhatLeft) {
  WritePair pair(4096);
  std::vector<std::string> parts;
  for (int i = 0; i < 3000; ++i) {
    parts.push_back(header(300));
    parts.push_back(pattern(300, i));
  }
  const auto pieces = pieces_of(parts);
  const std::string all = joined(parts);
  std::string got;
  std::size_t sent = 0;
  int short_writes = 0;
  int refused = 0;
  int calls = 0;
  while (sent < all.size()) {
    // Three frames at most (small enough to go out in one call), or sixteen.
    auto rest = rest_from(pieces, sent);
    const std::size_t take = (calls++ % 2 == 0) ? 6 : 32;
    if (rest.size() > take) rest.resize(take);
    std::size_t offered = 0;
    for (const auto& b : rest) offered += b.size();
    const std::size_t n = pair.ws->try_write_frames(rest);
    ASSERT_LE(n, offered);
    sent += n;
    if (n > 0 && n < offered) ++short_writes;
    if (n == 0) {
      ++refused;
      const Bytes chunk = pair.read(std::min<std::size_t>(sent - got.size(), 8192));
      ASSERT_FALSE(chunk.empty()) << "the socket refused a write with nothing on its way";
      got.append(chunk.begin(), chunk.end());
    }
  }
  const Bytes last = pair.read(sent - got.size());
  got.append(last.begin(), last.end());
  EXPECT_GT(short_writes, 0);
  EXPECT_GT(refused, 0);
  ASSERT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all) << "the bytes read differ from the frames written";
  EXPECT_TRUE(pair.nothing_more());
}

}  // namespace
}  // namespace vardel
