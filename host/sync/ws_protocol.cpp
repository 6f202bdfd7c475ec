/*
 * Turns a client's WebSocket bytes into steps the caller can act on, and builds the frames and
 * HTTP answers sent back. `WsReader::next` parses and checks a frame header, then hands data
 * payload to `payload`, which unmasks it in place and feeds text to `Utf8Check`; later calls go
 * straight to `payload` until that frame is used up. The reader keeps no input, so the caller must
 * drop `used()` bytes after each step and pass the rest again. Control frames may come between a
 * message's fragments and leave the message's state alone.
 */
#include "sync/ws_protocol.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/version.hpp>
#include <boost/uuid/detail/sha1.hpp>

namespace vardel {

namespace {

// Unmasks `bytes` in place with the key, starting at key byte `at`; gives where the key is after.
std::uint8_t unmask(std::span<std::uint8_t> bytes, const std::array<std::uint8_t, 4>& key,
                    std::uint8_t at) {
  // The returned position must be passed back in for the next piece of the same payload: after 5
  // bytes from key byte 0 the next one needs key byte 1, and starting again at 0 would garble the
  // rest.
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // Byte by byte up to the key's start, then eight bytes at a time: a large update is a few
  // megabytes.
  for (; i < n && at != 0; ++i, at = (at + 1) & 3) bytes[i] ^= key[at];
  // With eight bytes left the key stands at byte 0, and eight bytes use it up exactly twice, so
  // `at` need not move in this loop. Key and data both go through `memcpy`, so neither alignment
  // nor the machine's byte order matters.
  if (n - i >= 8) {
    std::uint8_t wide[8];
    for (int k = 0; k < 8; ++k) wide[k] = key[k & 3];
    std::uint64_t k64;
    std::memcpy(&k64, wide, 8);
    for (; n - i >= 8; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, bytes.data() + i, 8);
      v ^= k64;
      std::memcpy(bytes.data() + i, &v, 8);
    }
  }
  for (; i < n; ++i, at = (at + 1) & 3) bytes[i] ^= key[at];
  return at;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(v >> s) & 0x3f];
  }
  // One byte left over gives two characters and `==`, two give three and `=`: the single byte 0x4D
  // becomes `TQ==`.
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    out += kBase64[(v >> 18) & 0x3f];
    out += kBase64[(v >> 12) & 0x3f];
    out += rest == 2 ? kBase64[(v >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// The state outlives the call, so a character cut between two pieces is judged as if whole: E2 82
// at the end of one piece leaves `need_` at 1, and AC at the start of the next brings it to 0.
bool Utf8Check::feed(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t c : bytes) {
    if (bad_) return false;
    if (need_ > 0) {
      if (c < low_ || c > high_) {
        bad_ = true;
        return false;
      }
      // A narrowed range holds for the first continuation byte alone: after E0 that one must be A0
      // to BF, and the next may again be anything from 80 to BF.
      low_ = 0x80;
      high_ = 0xBF;
      --need_;
      continue;
    }
    if (c < 0x80) continue;
    // The lead byte says how many follow and, for the edges, where the first of them may lie
    // (no overlong form, no surrogate, nothing past U+10FFFF).
    if (c >= 0xC2 && c <= 0xDF) {
      need_ = 1;
    } else if (c == 0xE0) {
      need_ = 2;
      low_ = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need_ = 2;
    } else if (c == 0xED) {
      need_ = 2;
      high_ = 0x9F;
    } else if (c == 0xF0) {
      need_ = 3;
      low_ = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need_ = 3;
    } else if (c == 0xF4) {
      need_ = 3;
      high_ = 0x8F;
    } else {
      // Reached by a continuation byte with no lead before it, by C0 and C1, which could only
      // start overlong forms, and by F5 and up.
      bad_ = true;
      return false;
    }
  }
  return !bad_;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  Utf8Check check;
  return check.feed(bytes) && check.complete();
}

bool is_valid_close_code(std::uint16_t code) {
  // The gap leaves out 1005 and 1006, which only report a state locally and may not appear in a
  // close frame.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000;
}

// `faulted_` is kept apart from `fault_` because 0 is itself a fault code here (drop without a
// close frame) and so cannot mean "no fault".
WsReader::Step WsReader::fail(std::uint16_t code) {
  faulted_ = true;
  fault_ = code;
  Step s;
  s.kind = Kind::fault;
  s.code = code;
  return s;
}

WsReader::Step WsReader::payload(std::span<std::uint8_t> input, std::size_t skip) {
  const std::size_t avail = input.size() - skip;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, avail));
  // With no input in the middle of a frame there is no step to give. Right after a header (`skip`
  // above 0) a step of size 0 is still given, since the caller must drop the header or it would be
  // taken for payload next time. A frame with an empty payload also passes, so that it can end its
  // message.
  if (skip == 0 && n == 0 && payload_left_ > 0) return {};
  const auto bytes = input.subspan(skip, n);
  key_at_ = unmask(bytes, key_, key_at_);
  payload_left_ -= n;
  const bool ends = payload_left_ == 0 && frame_fin_;
  // A fragment may end inside a character; an open sequence is a fault only once the final frame's
  // last byte is in.
  if (text_ && (!utf8_.feed(bytes) || (ends && !utf8_.complete()))) {
    return fail(WS_CLOSE_BAD_PAYLOAD);
  }
  Step s;
  s.kind = Kind::data;
  s.skip = skip;
  s.size = n;
  s.message_end = ends;
  return s;
}

WsReader::Step WsReader::next(std::span<std::uint8_t> input) {
  // Asked before `closed_`: a bad close frame sets both, and has to keep giving its fault.
  if (faulted_) return fail(fault_);
  if (closed_) return {};
  if (payload_left_ > 0) return payload(input, 0);
  if (input.size() < 2) return {};
  const std::uint8_t first = input[0];
  const std::uint8_t second = input[1];
  const std::uint8_t len7 = second & 0x7f;
  const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const bool masked = (second & 0x80) != 0;
  const std::size_t header = 2 + extended + (masked ? 4 : 0);
  // Nothing in the reader has changed up to here, so the same bytes can come again with more
  // behind them. A masked frame of 300 bytes has a header of 8: two, two of length and four of
  // key.
  if (input.size() < header) return {};
  std::uint64_t length = len7;
  if (extended > 0) {
    length = 0;
    for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | input[2 + i];
  }
  // The frame limit is judged from the header alone, before anything else: such a frame is
  // never read, and the connection is dropped without a word.
  if (length > max_frame_) return fail(0);
  const std::uint8_t op = first & 0x0f;
  const bool fin = (first & 0x80) != 0;
  const bool reserved_bits = (first & 0x70) != 0;
  switch (op) {
    case WS_OP_TEXT:
    case WS_OP_BINARY:
      if (in_message_ || reserved_bits) return fail(WS_CLOSE_PROTOCOL_ERROR);
      break;
    case WS_OP_CONTINUATION:
      if (!in_message_ || reserved_bits) return fail(WS_CLOSE_PROTOCOL_ERROR);
      break;
    case WS_OP_CLOSE:
    case WS_OP_PING:
    case WS_OP_PONG:
      if (!fin || length > WS_MAX_CONTROL_PAYLOAD || reserved_bits) {
        return fail(WS_CLOSE_PROTOCOL_ERROR);
      }
      break;
    default:
      return fail(WS_CLOSE_PROTOCOL_ERROR);
  }
  if (!masked) return fail(WS_CLOSE_PROTOCOL_ERROR);
  // A length of 100 sent in two bytes, or 65535 sent in eight, is refused; 126 and 65536 are the
  // smallest that each form may carry.
  if ((extended == 2 && length < 126) || (extended == 8 && length < 0x10000)) {
    return fail(WS_CLOSE_PROTOCOL_ERROR);
  }
  const bool control = op >= WS_OP_CLOSE;
  // A control frame is taken whole: its payload is small and is acted on at once.
  if (control && input.size() - header < length) return {};
  // The key is the header's last four bytes. The old one is no longer needed: a header is read
  // only once the payload before it is used up.
  for (std::size_t i = 0; i < 4; ++i) key_[i] = input[header - 4 + i];
  key_at_ = 0;
  if (control) {
    const auto size = static_cast<std::size_t>(length);
    const auto body = input.subspan(header, size);
    unmask(body, key_, 0);
    Step s;
    s.skip = header;
    s.size = size;
    if (op == WS_OP_PING) {
      s.kind = Kind::ping;
      return s;
    }
    if (op == WS_OP_PONG) {
      s.kind = Kind::pong;
      return s;
    }
    closed_ = true;
    s.kind = Kind::close;
    s.code = WS_CLOSE_NORMAL;  // a close without a code is answered with the normal one
    if (size == 1) return fail(WS_CLOSE_PROTOCOL_ERROR);
    if (size >= 2) {
      const auto code = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
      if (!is_valid_close_code(code) || !is_valid_utf8(body.subspan(2))) {
        return fail(WS_CLOSE_PROTOCOL_ERROR);
      }
      s.code = code;
    }
    return s;
  }
  if (op != WS_OP_CONTINUATION) {
    message_size_ = 0;
    text_ = op == WS_OP_TEXT;
    utf8_.reset();
  }
  // Compared by subtraction because a sum could wrap; `message_size_` never passes `max_message_`,
  // so the difference cannot. With a limit of 1000 and 600 bytes taken, a fragment of 401 is
  // refused from its header.
  if (length > max_message_ - message_size_) return fail(WS_CLOSE_TOO_BIG);
  message_size_ += length;
  in_message_ = !fin;
  frame_fin_ = fin;
  payload_left_ = length;
  return payload(input, header);
}

std::size_t write_frame_header(std::uint8_t opcode, std::uint64_t payload_size,
                               std::array<std::uint8_t, 10>& out) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (payload_size < 126) {
    out[1] = static_cast<std::uint8_t>(payload_size);
    return 2;
  }
  // The length goes high byte first: 300 is written as 126, 0x01, 0x2C.
  if (payload_size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payload_size >> 8);
    out[3] = static_cast<std::uint8_t>(payload_size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payload_size >> (8 * (7 - i)));
  return 10;
}

WsControlFrame encode_control(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  WsControlFrame f;
  // The cut at 125 keeps the size within the seven length bits, with the mask bit clear, and
  // within `bytes`.
  const std::size_t size = std::min(payload.size(), WS_MAX_CONTROL_PAYLOAD);
  f.bytes[0] = static_cast<std::uint8_t>(0x80 | opcode);
  f.bytes[1] = static_cast<std::uint8_t>(size);
  std::copy_n(payload.begin(), size, f.bytes.begin() + 2);
  f.size = 2 + size;
  return f;
}

WsControlFrame encode_close(std::uint16_t code, std::string_view reason) {
  std::array<std::uint8_t, WS_MAX_CONTROL_PAYLOAD> payload{};
  payload[0] = static_cast<std::uint8_t>(code >> 8);
  payload[1] = static_cast<std::uint8_t>(code);
  const std::size_t size = std::min(reason.size(), WS_MAX_CONTROL_PAYLOAD - 2);
  std::copy_n(reason.begin(), size, payload.begin() + 2);
  return encode_control(WS_OP_CLOSE, std::span<const std::uint8_t>(payload.data(), 2 + size));
}

std::string ws_accept_key(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(key.data(), key.size());
  sha.process_bytes(kGuid.data(), kGuid.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  std::array<std::uint8_t, 20> bytes{};
  // The digest is read as five 32-bit words, each written high byte first as SHA-1 defines its
  // output. The 20 bytes then encode to 28 characters, the last one `=`.
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      bytes[4 * i + b] = static_cast<std::uint8_t>(digest[i] >> (8 * (3 - b)));
    }
  }
  return base64(bytes);
}

std::string ws_upgrade_response(std::string_view key) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += ws_accept_key(key);
  out += "\r\nServer: " BOOST_BEAST_VERSION_STRING "\r\n\r\n";
  return out;
}

std::string ws_bad_request_response(std::string_view why) {
  std::string out = "HTTP/1.1 400 Bad Request\r\nContent-Length: ";
  out += std::to_string(why.size());
  out += "\r\nServer: " BOOST_BEAST_VERSION_STRING "\r\n\r\n";
  out += why;
  return out;
}

}  // namespace vardel
