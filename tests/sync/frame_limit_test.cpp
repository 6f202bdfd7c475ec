/*
 * Builds WebSocket frames byte by byte and feeds them to the scanner in pieces of various sizes,
 * checking that it refuses a stream once a frame announces a payload over the limit. The verdict
 * must not depend on where the stream is cut, and a refusal must last.
 */
#include "sync/frame_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A client frame header (masked unless told) for a payload of `length` bytes, using the shortest
// length form unless `form` forces 16 or 64 bits.
Bytes frame_header(std::uint64_t length, int form = 0, bool masked = true) {
  Bytes h = {0x82};
  const std::uint8_t mask = masked ? 0x80 : 0x00;
  // Lengths go out high byte first: 300 becomes 126, 0x01, 0x2c, while 70000 does not fit 16 bits
  // and takes 127 plus eight bytes.
  if (form == 64 || (form == 0 && length > 0xffff)) {
    h.push_back(mask | 127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  } else if (form == 16 || (form == 0 && length > 125)) {
    h.push_back(mask | 126);
    h.push_back(static_cast<std::uint8_t>(length >> 8));
    h.push_back(static_cast<std::uint8_t>(length));
  } else {
    h.push_back(mask | static_cast<std::uint8_t>(length));
  }
  if (masked) h.insert(h.end(), {0x11, 0x22, 0x33, 0x44});
  return h;
}

// Allocates the whole payload, so cases with enormous lengths use `frame_header` alone.
Bytes frame(std::uint64_t length, int form = 0, bool masked = true) {
  Bytes f = frame_header(length, form, masked);
  f.resize(f.size() + length, 0xab);  // payload bytes that look like a header if misread
  return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Feeds `stream` cut into pieces of `piece` bytes; the result of the last call.
bool feed_in_pieces(FrameScanner& scanner, const Bytes& stream, std::size_t piece) {
  // Feeding goes on after a refusal, so a scanner that forgot it could return true for the last
  // piece.
  bool ok = true;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    ok = scanner.feed(stream.data() + at, std::min(piece, stream.size() - at));
  }
  return ok;
}

TEST(FrameScanner, JudgesEveryFrameWhereverTheStreamIsCut) {
  constexpr std::uint64_t kLimit = 300;
  const struct {
    const char* what;
    Bytes stream;
    bool accepted;
  } cases[] = {
      {"small frames", concat({frame(0), frame(5), frame(125)}), true},
      {"16-bit length at the limit", concat({frame(10), frame(300)}), true},
      {"16-bit length over the limit", concat({frame(10), frame(301), frame(1)}), false},
      {"64-bit form of a small length", concat({frame(7, 64), frame(2)}), true},
      {"16-bit form of a small length", frame(3, 16), true},
      {"unmasked frame over the limit", frame_header(1000, 0, false), false},
      {"64-bit length with the top bit set",
       concat({frame(1), frame_header(0x8000000000000000ull)}), false},
      {"header over the limit with no payload yet", concat({frame(2), frame_header(70000)}),
       false},
  };
  for (const auto& c : cases) {
    // Single bytes split every header, while 4096 passes each of these streams in one call.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 13u, 4096u}) {
      // A refusal persists, so each piece size needs a fresh scanner.
      FrameScanner scanner(kLimit);
      EXPECT_EQ(feed_in_pieces(scanner, c.stream, piece), c.accepted)
          << c.what << ", pieces of " << piece;
    }
  }
}

TEST(FrameScanner, StaysRefusedOnceRefused) {
  FrameScanner scanner(10);
  // Only the header is sent: the announced 11 bytes exceed the limit of 10 before any payload
  // arrives.
  const Bytes big = frame_header(11);
  EXPECT_FALSE(scanner.feed(big.data(), big.size()));
  const Bytes small = frame(1);
  EXPECT_FALSE(scanner.feed(small.data(), small.size()));
}

}  // namespace
}  // namespace vardel
