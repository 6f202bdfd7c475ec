#include "sync/ws_connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace vardel
