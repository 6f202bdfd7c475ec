// The server side of the WebSocket wire protocol as pure logic: no I/O, no Asio.
//
// `WsReader` judges and unmasks the frames a client sends, one step at a time, over bytes the
// caller holds (a header is only taken once it is whole, a control frame once its payload is
// too); the encoders write the frames and the handshake answer this side sends. The connection
// (`ws_connection.hpp`) does the reading and writing around them.
//
// Faults and what the connection answers to each (the codes a peer sees):
//   a frame longer than the frame limit       no close frame, the connection is dropped
//   a message longer than the message limit   close 1009
//   text that is not UTF-8                     close 1007
//   anything else against the protocol        close 1002: unmasked frame, reserved bits, an
//     unknown opcode, a fragmented or long (over 125 bytes) control frame, a continuation with
//     no message or a new message inside one, a length not in its shortest form, a close
//     payload of one byte, an invalid close code or a close reason that is not UTF-8
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vardel {

inline constexpr std::uint16_t WS_CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t WS_CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr std::uint16_t WS_CLOSE_BAD_PAYLOAD = 1007;
inline constexpr std::uint16_t WS_CLOSE_TOO_BIG = 1009;

inline constexpr std::uint8_t WS_OP_CONTINUATION = 0x0;
inline constexpr std::uint8_t WS_OP_TEXT = 0x1;
inline constexpr std::uint8_t WS_OP_BINARY = 0x2;
inline constexpr std::uint8_t WS_OP_CLOSE = 0x8;
inline constexpr std::uint8_t WS_OP_PING = 0x9;
inline constexpr std::uint8_t WS_OP_PONG = 0xA;

// The most a control frame's payload may hold.
inline constexpr std::size_t WS_MAX_CONTROL_PAYLOAD = 125;

// Validates UTF-8 given in pieces cut anywhere: overlong forms, surrogates and code points past
// U+10FFFF are refused at their first wrong byte.
class Utf8Check {
 public:
  // False once the bytes so far cannot start valid UTF-8; every later call is false too.
  bool feed(std::span<const std::uint8_t> bytes);
  // No sequence is partly through.
  bool complete() const { return need_ == 0; }
  void reset() { *this = Utf8Check(); }

 private:
  std::uint8_t need_ = 0;    // continuation bytes still to come
  std::uint8_t low_ = 0x80;  // the range the next continuation byte must be in
  std::uint8_t high_ = 0xBF;
  bool bad_ = false;
};

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Reads a client's frames. Small and trivially copyable (a connection keeps one; a copy may try
// bytes without taking them). Not thread safe.
class WsReader {
 public:
  enum class Kind {
    need_more,  // nothing taken: a header (or a control frame) is not whole yet, or no input
    data,       // `size` payload bytes of the current message, after `skip` header bytes
    ping,       // a whole ping; its payload is the `size` bytes after `skip`
    pong,       // a whole pong, as a ping
    close,      // the peer's close frame (payload as a ping); `code` is the code to answer with
    fault,      // the peer broke the protocol: `code` is the close code to send, 0 for none
  };
  struct Step {
    Kind kind = Kind::need_more;
    std::size_t skip = 0;       // header bytes before the payload (0: a frame's payload goes on)
    std::size_t size = 0;       // payload bytes of this step, unmasked in place
    bool message_end = false;   // data: this step ended the message
    std::uint16_t code = 0;     // close and fault
    std::size_t used() const { return skip + size; }
  };

  WsReader(std::uint64_t max_frame_payload, std::uint64_t max_message_size)
      : max_frame_(max_frame_payload), max_message_(max_message_size) {}

  // Takes the next step over `input` (the bytes the peer sent from where the last step ended):
  // the caller drops `used()` bytes from its front and calls again, keeping what was not taken.
  // Payload bytes are unmasked in place. After a fault every step is the same fault; after a
  // close, need_more.
  Step next(std::span<std::uint8_t> input);

  // Between two frames, and no message partly read: nothing the peer sent is half taken.
  bool at_message_boundary() const { return payload_left_ == 0 && !in_message_; }
  // What is still to come of the current data frame's payload.
  std::uint64_t payload_left() const { return payload_left_; }
  // The current (or last) message is text.
  bool text() const { return text_; }

 private:
  Step fail(std::uint16_t code);
  Step payload(std::span<std::uint8_t> input, std::size_t skip);

  std::uint64_t max_frame_;
  std::uint64_t max_message_;
  std::uint64_t payload_left_ = 0;  // of the current data frame
  std::uint64_t message_size_ = 0;  // payload of the current message so far, with this frame's
  std::array<std::uint8_t, 4> key_{};
  std::uint8_t key_at_ = 0;         // where in the key the next payload byte is
  bool frame_fin_ = false;
  bool in_message_ = false;         // a message's last frame has not come yet
  bool text_ = false;
  bool closed_ = false;
  std::uint16_t fault_ = 0;
  bool faulted_ = false;
  Utf8Check utf8_;
};

// The close code a peer may send: 1000-1003, 1007-1013, and 3000 up.
bool is_valid_close_code(std::uint16_t code);

// The header of an unmasked frame (the server's) with FIN set: 2, 4 or 10 bytes into `out`.
// Gives the header's size.
std::size_t write_frame_header(std::uint8_t opcode, std::uint64_t payload_size,
                               std::array<std::uint8_t, 10>& out);

// A whole control frame as this side sends it (unmasked, final).
struct WsControlFrame {
  std::array<std::uint8_t, 2 + WS_MAX_CONTROL_PAYLOAD> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// A ping or pong with `payload` (at most 125 bytes; more is cut).
WsControlFrame encode_control(std::uint8_t opcode, std::span<const std::uint8_t> payload);
// A close frame: the code, then the reason (cut to the 123 bytes that fit).
WsControlFrame encode_close(std::uint16_t code, std::string_view reason = {});

// Sec-WebSocket-Accept for a request's Sec-WebSocket-Key: base64 of the SHA-1 of the key and the
// protocol's fixed GUID.
std::string ws_accept_key(std::string_view key);

// The whole 101 answer to an upgrade with this key, headers in the order peers have always seen.
std::string ws_upgrade_response(std::string_view key);

// The answer to an upgrade request this side cannot take although it looked like one (no Host, a
// key too long): 400 with `why` as its body, as peers have always had it.
std::string ws_bad_request_response(std::string_view why);

}  // namespace vardel
