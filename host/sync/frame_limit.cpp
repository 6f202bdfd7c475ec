#include "sync/frame_limit.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

namespace vardel {

namespace {

// Bytes of a frame header once its first two are known: the extended length (0, 2 or 8 bytes)
// and the masking key (4 bytes when the mask bit is set).
std::size_t header_size(std::uint8_t second) {
  const std::uint8_t len7 = second & 0x7f;
  const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t mask = (second & 0x80) ? 4 : 0;
  return 2 + extended + mask;
}

std::uint64_t payload_length(const std::array<std::uint8_t, 14>& h) {
  const std::uint8_t len7 = h[1] & 0x7f;
  if (len7 < 126) return len7;
  const std::size_t bytes = len7 == 126 ? 2 : 8;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | h[2 + i];
  return n;
}

}  // namespace

bool FrameScanner::feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && !refused_) {
    if (payload_left_ > 0) {
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      payload_left_ -= skip;
      data += skip;
      size -= skip;
      position_ += skip;
      if (payload_left_ == 0) frame_ended();
      continue;
    }
    // Within a header: gather it byte by byte (at most 14), then judge its length.
    header_[header_have_++] = *data++;
    --size;
    ++position_;
    if (header_have_ < 2 || header_have_ < header_size(header_[1])) continue;
    const std::uint64_t length = payload_length(header_);
    header_have_ = 0;
    const std::uint8_t opcode = header_[0] & 0x0f;
    if (opcode == 0x8) saw_close_ = true;
    if (length > max_payload_) refused_ = true;
    // FIN on a data frame (continuation, text or binary; control frames are 0x8 and up).
    ends_message_ = (header_[0] & 0x80) != 0 && opcode < 0x8;
    payload_left_ = length;
    if (length == 0) frame_ended();
  }
  return !refused_;
}

void FrameScanner::frame_ended() {
  if (!ends_message_) return;
  ++messages_ended_;
  message_end_ = position_;
}

std::size_t FrameLimitedStream::idle_read_done(const boost::system::error_code& ec,
                                               std::size_t n) {
  idle_.size = n;
  idle_.taken = 0;
  idle_.failure = ec;
  std::size_t pongs = 0;
  for (;;) {
    const std::uint8_t* frame = idle_.bytes.data() + idle_.taken;
    const std::size_t left = idle_.size - idle_.taken;
    // A pong as a peer must send it: final, no reserved bits, masked, at most 125 bytes, and
    // here whole. Anything else goes to the WebSocket layer, which judges it as before.
    if (left < 6 || frame[0] != 0x8A || (frame[1] & 0x80) == 0 || (frame[1] & 0x7f) > 125) break;
    const std::size_t size = 6 + (frame[1] & 0x7f);
    if (left < size) break;
    idle_.taken += size;
    ++pongs;
  }
  return pongs;
}

std::size_t FrameLimitedStream::try_write_frames(
    std::span<const boost::asio::const_buffer> buffers) {
  if (frames_must_wait() || turns_.broken || turns_.layer_frames.saw_close()) return 0;
  auto& sock = next_;
  if (!sock.is_open()) return 0;
  constexpr std::size_t kMaxIov = 64;
  std::array<iovec, kMaxIov> iov{};
  std::size_t count = 0;
  for (const auto& b : buffers) {
    if (count == kMaxIov) break;
    if (b.size() == 0) continue;
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = b.size();
    ++count;
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  const ssize_t n = ::sendmsg(sock.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void teardown(boost::beast::role_type role, FrameLimitedStream& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace vardel
