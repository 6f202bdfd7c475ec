/*
 * Builds WebSocket client frames byte by byte, feeds them to WsReader and compares what it reports
 * with expected lines; the frames, handshake answer and UTF-8 check of this side are compared with
 * literal results. A reader case flows from F through append and wire_of into one byte string,
 * which transcript hands over in pieces of a chosen size. The same lines are expected for every
 * piece size, so a result that depends on where the stream was cut shows up as a failure. Tests
 * share no state, and transcript makes a new reader per call because a reader keeps its place, and
 * a fault, between calls.
 */
#include "sync/ws_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame as a client sends it. `form` forces the 16- or 64-bit length even for a short
// payload; the payload is masked with `key` unless the frame is to be unmasked.
struct F {
  // A default F is a final, masked, empty binary frame, so a case names only what differs from
  // that.
  std::uint8_t op_ = WS_OP_BINARY;
  std::string payload_;
  bool fin_ = true;
  bool masked_ = true;
  std::uint8_t rsv_ = 0;  // 0x40, 0x20, 0x10
  // 0 lets append choose the shortest form that holds the length.
  int form_ = 0;
  // All ones means "use the payload's size". append still writes payload_, so nothing follows the
  // header only as long as a case that announces a length leaves the payload empty.
  std::uint64_t announced_ = ~0ull;  // a length other than the payload's (no payload follows)

  // The setters return the object itself, so calls chain on a temporary, which wire_of's list then
  // copies before it dies.
  F& op(std::uint8_t v) { op_ = v; return *this; }
  F& payload(std::string v) { payload_ = std::move(v); return *this; }
  F& fin(bool v) { fin_ = v; return *this; }
  F& masked(bool v) { masked_ = v; return *this; }
  F& rsv(std::uint8_t v) { rsv_ = v; return *this; }
  F& form(int v) { form_ = v; return *this; }
  F& announced(std::uint64_t v) { announced_ = v; return *this; }
};

// Checks nothing, so that frames which break the protocol can be built as easily as good ones.
void append(Bytes& wire, const F& f) {
  // Four different bytes, so a reader that loses its place in the key after a cut yields a wrong
  // payload.
  const std::array<std::uint8_t, 4> key = {0x37, 0xfa, 0x21, 0x3d};
  const std::uint64_t length = f.announced_ != ~0ull ? f.announced_ : f.payload_.size();
  // Final bit on top, reserved bits next, opcode in the low four: a final binary frame gives 0x80
  // | 0 | 2 = 0x82.
  wire.push_back(static_cast<std::uint8_t>((f.fin_ ? 0x80 : 0) | f.rsv_ | f.op_));
  const std::uint8_t mask = f.masked_ ? 0x80 : 0;
  // 65535 still fits the 16-bit form and 65536 is the first length to come here unforced.
  if (f.form_ == 64 || (f.form_ == 0 && length > 0xffff)) {
    wire.push_back(mask | 127);
    // Most significant byte first, as the protocol has it.
    for (int i = 7; i >= 0; --i) wire.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  } else if (f.form_ == 16 || (f.form_ == 0 && length > 125)) {
    wire.push_back(mask | 126);
    // 300 is 0x012C and goes out as 01 2C.
    wire.push_back(static_cast<std::uint8_t>(length >> 8));
    wire.push_back(static_cast<std::uint8_t>(length));
  } else {
    // An unforced length is at most 125 here, so it can't run into the mask bit.
    wire.push_back(mask | static_cast<std::uint8_t>(length));
  }
  if (f.masked_) wire.insert(wire.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < f.payload_.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(f.payload_[i]);
    // The key index starts again at 0 with each frame: "abc" becomes 0x61^0x37, 0x62^0xfa,
    // 0x63^0x21, that is 56 98 42.
    wire.push_back(f.masked_ ? c ^ key[i % 4] : c);
  }
}

Bytes wire_of(std::initializer_list<F> frames) {
  Bytes wire;
  for (const auto& f : frames) append(wire, f);
  return wire;
}

// The code goes high byte first, 1001 as 03 E9, and is not checked, so codes the reader must
// refuse can be built too.
Bytes close_payload(std::uint16_t code, std::string_view reason = {}) {
  Bytes p = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  p.insert(p.end(), reason.begin(), reason.end());
  return p;
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A payload as a transcript line shows it: long ones by their size and a checksum, so that a
// failure stays readable.
std::string show(const std::string& payload) {
  if (payload.size() <= 64) return payload;
  std::uint64_t sum = 1469598103934665603ull;
  // The multiplication after each xor makes the sum depend on byte order, and unsigned overflow
  // simply wraps. Without the cast, bytes above 0x7F would be sign-extended where char is signed.
  for (const char c : payload) sum = (sum ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return "<" + std::to_string(payload.size()) + " bytes, " + std::to_string(sum) + ">";
}

// Reads `wire` as a connection does, handed over in pieces of `piece` bytes: what was not taken
// stays and the next piece is appended. What the reader saw, one line per message or control
// frame, ending at a close or a fault.
std::vector<std::string> transcript(const Bytes& wire, std::size_t piece,
                                    std::uint64_t max_frame = 1 << 20,
                                    std::uint64_t max_message = 4 << 20) {
  WsReader reader(max_frame, max_message);
  std::vector<std::string> seen;
  // Bytes the reader has not taken yet. `message` gathers data payloads only, so a ping between
  // two fragments doesn't end up in it.
  Bytes held;
  std::string message;
  for (std::size_t at = 0; at < wire.size();) {
    const std::size_t n = std::min(piece, wire.size() - at);
    held.insert(held.end(), wire.begin() + at, wire.begin() + at + n);
    at += n;
    // One piece may complete several frames, so the reader is asked until it needs more.
    for (;;) {
      const auto step = reader.next(held);
      // Copied after next(), which has unmasked these bytes in place, and before the erase that
      // drops them along with the header.
      const std::string payload(held.begin() + step.skip, held.begin() + step.used());
      held.erase(held.begin(), held.begin() + step.used());
      switch (step.kind) {
        case WsReader::Kind::need_more:
          break;
        case WsReader::Kind::data:
          // A step may carry just part of a frame, so a message grows here over cuts as well as
          // over fragments.
          message += payload;
          if (step.message_end) {
            seen.push_back((reader.text() ? "text:" : "binary:") + show(message));
            message.clear();
          }
          continue;
        case WsReader::Kind::ping:
          seen.push_back("ping:" + show(payload));
          continue;
        case WsReader::Kind::pong:
          seen.push_back("pong:" + show(payload));
          continue;
        case WsReader::Kind::close:
          seen.push_back("close:" + std::to_string(step.code));
          // Later bytes are not read: the "after" frame behind a close must leave no line.
          return seen;
        case WsReader::Kind::fault:
          seen.push_back("fault:" + std::to_string(step.code));
          return seen;
      }
      // Reached only from need_more, whose `break` leaves just the switch; the other kinds
      // continue or return.
      break;
    }
  }
  // A message still unfinished when the wire runs out leaves no line.
  return seen;
}

using Lines = std::vector<std::string>;

TEST(WsReader, ReadsAndJudgesEveryStreamWhereverItIsCut) {
  // Over 65535 bytes, so append uses the 64-bit length unforced.
  const std::string big(70000, 'q');
  std::string mixed(20003, 0);
  // Neighbouring bytes differ, so a lost or swapped byte changes the checksum; 20003 also leaves
  // three bytes after the last whole turn of the key.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>(i * 7);
  // Lines come in the order things end, not begin: the ping and pong sent between the fragments
  // "ab", "cd", "" and "ef" are listed before "binary:abcdef". Bad UTF-8 in a text message is
  // fault 1007, but in a close reason it is 1002, like the other protocol errors.
  const struct {
    const char* what;
    Bytes wire;
    Lines seen;
  } cases[] = {
      {"small binary, text and empty messages",
       wire_of({F().payload("abc"), F().op(WS_OP_TEXT).payload("h\xC3\xA9llo"), F()}),
       {"binary:abc", "text:h\xC3\xA9llo", "binary:"}},
      {"16- and 64-bit lengths", wire_of({F().payload(std::string(300, 'x')), F().payload(big)}),
       {"binary:" + show(std::string(300, 'x')), "binary:" + show(big)}},
      {"a long payload unmasked across every cut", wire_of({F().payload(mixed)}),
       {"binary:" + show(mixed)}},
      {"fragments with control frames between them",
       wire_of({F().payload("ab").fin(false),
                F().op(WS_OP_PING).payload("p"),
                F().op(WS_OP_CONTINUATION).payload("cd").fin(false),
                F().op(WS_OP_PONG),
                F().op(WS_OP_CONTINUATION).payload("").fin(false),
                F().op(WS_OP_CONTINUATION).payload("ef"),
                F().payload("next")}),
       {"ping:p", "pong:", "binary:abcdef", "binary:next"}},
      {"UTF-8 cut between fragments",
       wire_of({F().op(WS_OP_TEXT).payload("\xE2\x82").fin(false),
                F().op(WS_OP_CONTINUATION).payload("\xAC!")}),
       {"text:\xE2\x82\xAC!"}},
      {"a control frame of 125 bytes", wire_of({F().op(WS_OP_PING).payload(std::string(125, 'z'))}),
       {"ping:" + show(std::string(125, 'z'))}},
      // Faults, each after a good message so that the good one is seen first.
      {"unmasked frame", wire_of({F().payload("ok"), F().payload("x").masked(false)}),
       {"binary:ok", "fault:1002"}},
      {"reserved bit 1", wire_of({F().payload("ok"), F().payload("x").rsv(0x40)}),
       {"binary:ok", "fault:1002"}},
      {"reserved bit 2 on a continuation",
       wire_of({F().payload("a").fin(false), F().op(WS_OP_CONTINUATION).payload("b").rsv(0x20)}),
       {"fault:1002"}},
      {"reserved bit 3 on a ping", wire_of({F().op(WS_OP_PING).rsv(0x10)}), {"fault:1002"}},
      {"unknown data opcode", wire_of({F().payload("ok"), F().op(0x3)}), {"binary:ok", "fault:1002"}},
      {"unknown control opcode", wire_of({F().op(0xB)}), {"fault:1002"}},
      {"fragmented ping", wire_of({F().op(WS_OP_PING).payload("p").fin(false)}),
       {"fault:1002"}},
      {"ping of 126 bytes", wire_of({F().op(WS_OP_PING).payload(std::string(126, 'z'))}),
       {"fault:1002"}},
      {"continuation without a message", wire_of({F().op(WS_OP_CONTINUATION).payload("x")}),
       {"fault:1002"}},
      {"a new message inside a fragmented one",
       wire_of({F().payload("a").fin(false), F().op(WS_OP_TEXT).payload("b")}), {"fault:1002"}},
      {"16-bit form of a short length", wire_of({F().payload("ok"), F().payload("abc").form(16)}),
       {"binary:ok", "fault:1002"}},
      {"64-bit form of a 16-bit length", wire_of({F().payload(std::string(300, 'x')).form(64)}),
       {"fault:1002"}},
      {"text that is not UTF-8: overlong", wire_of({F().op(WS_OP_TEXT).payload("\xC0\xAF")}),
       {"fault:1007"}},
      {"text that is not UTF-8: surrogate", wire_of({F().op(WS_OP_TEXT).payload("\xED\xA0\x80")}),
       {"fault:1007"}},
      {"text that is not UTF-8: past U+10FFFF",
       wire_of({F().op(WS_OP_TEXT).payload("\xF4\x90\x80\x80")}), {"fault:1007"}},
      {"text that is not UTF-8: cut at the message's end",
       wire_of({F().op(WS_OP_TEXT).payload("ab\xE2\x82")}), {"fault:1007"}},
      {"bad UTF-8 in the first fragment fails before the rest comes",
       wire_of({F().op(WS_OP_TEXT).payload("\xFF").fin(false)}), {"fault:1007"}},
      {"binary is never judged as text", wire_of({F().payload("\xFF\xC0")}), {"binary:\xFF\xC0"}},
      // The peer's close.
      {"close without a code", wire_of({F().payload("ok"), F().op(WS_OP_CLOSE), F().payload("after")}),
       {"binary:ok", "close:1000"}},
      {"close with a code and reason",
       wire_of({F().op(WS_OP_CLOSE).payload(str(close_payload(1001, "bye")))}), {"close:1001"}},
      {"close with an application code",
       wire_of({F().op(WS_OP_CLOSE).payload(str(close_payload(4401, "office-closed")))}),
       {"close:4401"}},
      {"close inside a fragmented message",
       wire_of({F().payload("a").fin(false), F().op(WS_OP_CLOSE).payload(str(close_payload(1000)))}),
       {"close:1000"}},
      {"close of one byte", wire_of({F().op(WS_OP_CLOSE).payload("\x03")}), {"fault:1002"}},
      {"close with a reserved code", wire_of({F().op(WS_OP_CLOSE).payload(str(close_payload(1005)))}),
       {"fault:1002"}},
      {"close with code 999", wire_of({F().op(WS_OP_CLOSE).payload(str(close_payload(999)))}),
       {"fault:1002"}},
      {"close with code 2999", wire_of({F().op(WS_OP_CLOSE).payload(str(close_payload(2999)))}),
       {"fault:1002"}},
      {"close with a reason that is not UTF-8",
       wire_of({F().op(WS_OP_CLOSE).payload(str(close_payload(1000, "\xC3")))}), {"fault:1002"}},
  };
  for (const auto& c : cases) {
    // Pieces of 1 cut at every byte, the odd sizes drift against the four-byte key, and 1 << 20
    // exceeds every wire here, so it hands over all at once.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 13u, 200u, 1u << 20}) {
      EXPECT_EQ(transcript(c.wire, piece), c.seen) << c.what << ", pieces of " << piece;
    }
  }
}

// The frame limit is judged from a frame's header alone, before any other rule (no close frame:
// code 0); the message limit at the header of the frame that would pass it.
TEST(WsReader, FrameAndMessageLimits) {
  constexpr std::uint64_t kFrame = 300;
  constexpr std::uint64_t kMessage = 500;
  // Exactly kFrame bytes; 200 more reach kMessage exactly, and the single byte announced after
  // that is the one too many.
  const std::string at_limit(300, 'a');
  // The over-limit frames that are also unmasked, or a ping too long for a control frame, expect 0
  // and not 1002, which pins the order of the checks.
  const struct {
    const char* what;
    Bytes wire;
    Lines seen;
  } cases[] = {
      {"a frame at the limit", wire_of({F().payload(at_limit)}), {"binary:" + show(at_limit)}},
      {"one byte over, the payload never sent",
       wire_of({F().payload("ok"), F().announced(301)}), {"binary:ok", "fault:0"}},
      {"16-bit length over the limit, then a small frame",
       wire_of({F().payload("ok"), F().payload(std::string(301, 'c')), F().payload("z")}),
       {"binary:ok", "fault:0"}},
      {"over the limit and unmasked", wire_of({F().masked(false).announced(1000)}), {"fault:0"}},
      {"over the limit in a control frame", wire_of({F().op(WS_OP_PING).form(64).announced(1000)}),
       {"fault:0"}},
      {"64-bit length with the top bit set", wire_of({F().announced(0x8000000000000000ull)}),
       {"fault:0"}},
      {"a message at its limit",
       wire_of({F().payload(at_limit).fin(false),
                F().op(WS_OP_CONTINUATION).payload(std::string(200, 'b'))}),
       {"binary:" + show(at_limit + std::string(200, 'b'))}},
      {"a message one byte over its limit",
       wire_of({F().payload(at_limit).fin(false),
                F().op(WS_OP_CONTINUATION).payload(std::string(200, 'b')).fin(false),
                F().op(WS_OP_CONTINUATION).announced(1)}),
       {"fault:1009"}},
  };
  for (const auto& c : cases) {
    // 4096 is longer than any wire here, so that run sees each case whole.
    for (std::size_t piece : {1u, 3u, 7u, 4096u}) {
      EXPECT_EQ(transcript(c.wire, piece, kFrame, kMessage), c.seen)
          << c.what << ", pieces of " << piece;
    }
  }
}

TEST(WsReader, TakesNothingOfAHalfHeaderAndKnowsWhereMessagesEnd) {
  WsReader reader(1 << 20, 1 << 20);
  // 8 header bytes and 300 of payload, then 6 header bytes and the "y": 315 in all.
  Bytes wire = wire_of({F().payload(std::string(300, 'x')).fin(false),
                        F().op(WS_OP_CONTINUATION).payload("y")});
  EXPECT_TRUE(reader.at_message_boundary());
  // A header is taken only once it is whole (2 + 2 + 4 bytes here).
  for (std::size_t n = 0; n < 8; ++n) {
    EXPECT_EQ(reader.next(std::span(wire.data(), n)).kind, WsReader::Kind::need_more) << n;
  }
  // Two payload bytes are enough for a data step; the reader doesn't wait for the whole frame.
  auto step = reader.next(std::span(wire.data(), 10));
  EXPECT_EQ(step.kind, WsReader::Kind::data);
  EXPECT_EQ(step.skip, 8u);
  EXPECT_EQ(step.size, 2u);
  EXPECT_FALSE(reader.at_message_boundary());
  // Dropping what was taken is the caller's part: the next call must start at the first byte not
  // yet taken.
  wire.erase(wire.begin(), wire.begin() + 10);
  step = reader.next(wire);
  // 300 - 2. The second frame is already in the buffer, yet a step stops at its own frame's end.
  EXPECT_EQ(step.size, 298u);
  EXPECT_FALSE(step.message_end);
  EXPECT_FALSE(reader.at_message_boundary());  // the message's last frame has not come
  wire.erase(wire.begin(), wire.begin() + 298);
  step = reader.next(wire);
  EXPECT_TRUE(step.message_end);
  EXPECT_TRUE(reader.at_message_boundary());
  // A fault stays.
  Bytes bad = wire_of({F().masked(false)});
  EXPECT_EQ(reader.next(bad).kind, WsReader::Kind::fault);
  // A faultless frame in a fresh buffer, so only the reader's memory of the earlier fault can
  // refuse it.
  Bytes good = wire_of({F().payload("z")});
  EXPECT_EQ(reader.next(good).kind, WsReader::Kind::fault);
}

TEST(WsFrames, WhatThisSideWrites) {
  // Sizes on both sides of each change of form. The second byte never has the mask bit, since this
  // side sends unmasked.
  const struct {
    std::uint64_t size;
    Bytes header;
  } headers[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& h : headers) {
    // Ten bytes hold the longest unmasked header: 2 and a 64-bit length.
    std::array<std::uint8_t, 10> out{};
    const std::size_t n = write_frame_header(WS_OP_BINARY, h.size, out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), h.header) << h.size;
  }
  // Copies the bytes out while the temporary frame passed in is still alive.
  const auto view = [](const WsControlFrame& f) { return Bytes(f.view().begin(), f.view().end()); };
  // 15 is the 2 code bytes plus 13 of reason; 0x1131 is 4401.
  Bytes refusal = {0x88, 15, 0x11, 0x31};
  for (char c : std::string_view("office-closed")) refusal.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(view(encode_close(4401, "office-closed")), refusal);
  EXPECT_EQ(view(encode_close(1002)), (Bytes{0x88, 2, 0x03, 0xEA}));
  // A control payload may not pass 125 bytes, so of the 200 only 123 stay beside the code.
  EXPECT_EQ(view(encode_close(1000, std::string(200, 'r'))).size(), 2u + 125u);
  const Bytes ping = bytes_of("hi");
  EXPECT_EQ(view(encode_control(WS_OP_PONG, ping)), (Bytes{0x8A, 2, 'h', 'i'}));
  EXPECT_EQ(view(encode_control(WS_OP_PING, {})), (Bytes{0x89, 0}));
}

TEST(WsFrames, HandshakeAnswer) {
  // The example key of the protocol's own text, and two more checked against another SHA-1.
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(ws_accept_key(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
  // Compared as a whole, so header order, spelling and the closing blank line are all fixed.
  EXPECT_EQ(ws_upgrade_response("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: Boost.Beast/345\r\n\r\n");
}

TEST(WsFrames, Utf8InPieces) {
  // The refused texts include overlong forms (C1 BF, E0 9F BF, F0 8F BF BF), a surrogate (ED BF
  // BF) and a lead byte past the range (F5); F4 8F BF BF is the last code point and passes.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},          {"plain", true},           {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {"\xF4\x8F\xBF\xBF", true},
      {"\xC3", false},     {"\xC1\xBF", false},      {"\xE0\x9F\xBF", false},
      {"\xED\xBF\xBF", false}, {"\xF0\x8F\xBF\xBF", false}, {"\xF5\x80\x80\x80", false},
      {"\x80", false},     {"a\xE2\x82", false},
  };
  for (const auto& c : cases) {
    const Bytes b = bytes_of(c.text);
    EXPECT_EQ(is_valid_utf8(b), c.valid) << c.text;
    Utf8Check check;
    bool ok = true;
    // feed stands before `&& ok` so that it runs for every byte, even after one has failed.
    for (const std::uint8_t byte : b) ok = check.feed(std::span(&byte, 1)) && ok;
    // A cut sequence such as a lone C3 breaks no rule so far, so it takes complete() to refuse it.
    EXPECT_EQ(ok && check.complete(), c.valid) << "byte by byte: " << c.text;
  }
}

}  // namespace
}  // namespace vardel
