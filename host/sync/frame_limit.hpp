// A read-side layer under the WebSocket stream that enforces a limit on the size of one frame.
//
// The WebSocket layer limits a whole message but not one frame of it, and a frame's payload
// length is announced in its header before any payload arrives. This layer follows the frame
// headers in the bytes the peer sends and fails the read that brings a header announcing more
// than the limit, so that such a frame is refused before its payload is buffered.
//
// It sits between `websocket::stream` and the TCP stream; writes pass through untouched. It
// must see the peer's bytes from the first byte of its first frame on: the upgrade request is
// read from the TCP stream beneath it (`next_layer()`), never through it.
//
// Thread safety: as the stream it wraps; one read and one write may be outstanding at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vardel {

// Follows frame headers through a byte stream cut anywhere. Not thread safe.
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t max_payload) : max_payload_(max_payload) {}

  // Takes the next bytes the peer sent. False once a frame header announced a payload longer
  // than the limit; every later call is false too.
  bool feed(const std::uint8_t* data, std::size_t size);

  std::uint64_t max_payload() const { return max_payload_; }

 private:
  std::uint64_t max_payload_;
  std::uint64_t payload_left_ = 0;  // bytes of the current frame's payload still to come
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0;
  bool refused_ = false;
};

class FrameLimitedStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  template <class... Args>
  explicit FrameLimitedStream(std::uint64_t max_frame_payload, Args&&... args)
      : next_(std::forward<Args>(args)...), scanner_(max_frame_payload) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Completes with `websocket::error::message_too_big` when the bytes read bring a frame header
  // over the limit (the bytes are delivered all the same; the caller is to fail the stream).
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{this, buffers}, token, next_);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  template <class MutableBufferSequence>
  struct ReadOp {
    FrameLimitedStream* stream;
    MutableBufferSequence buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        stream->next_.async_read_some(buffers, std::move(self));
        return;
      }
      if (!stream->scan(buffers, n) && !ec) ec = boost::beast::websocket::error::message_too_big;
      self.complete(ec, n);
    }
  };

  template <class MutableBufferSequence>
  bool scan(const MutableBufferSequence& buffers, std::size_t n) {
    bool ok = true;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b = *it;
      const std::size_t take = b.size() < n ? b.size() : n;
      ok = scanner_.feed(static_cast<const std::uint8_t*>(b.data()), take) && ok;
      n -= take;
    }
    return ok;
  }

  next_layer_type next_;
  FrameScanner scanner_;
};

// The WebSocket layer closes its transport through these (found by argument-dependent lookup).
void teardown(boost::beast::role_type role, FrameLimitedStream& stream,
              boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameLimitedStream& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace vardel
