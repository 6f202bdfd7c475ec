// A read-side layer under the WebSocket stream that enforces a limit on the size of one frame.
//
// The WebSocket layer limits a whole message but not one frame of it, and a frame's payload
// length is announced in its header before any payload arrives. This layer follows the frame
// headers in the bytes the peer sends and fails the read that brings a header announcing more
// than the limit, so that such a frame is refused before its payload is buffered.
//
// It sits between `websocket::stream` and the TCP stream. It must see the peer's bytes from the
// first byte of its first frame on: the upgrade request is read from the TCP stream beneath it
// (`next_layer()`), never through it.
//
// Writes: the connection writes its own frames (binary messages, pings) straight to the socket
// through `async_write_frames`, several in one gathered write, while the WebSocket layer writes
// the frames it makes by itself (pongs, its close frame) through `async_write_some`. Every byte of
// both passes here, and here they take turns: a write of one side starts only when no write of
// the other is in flight and the WebSocket layer is between two of its frames, so no frame is
// ever cut by another and the bytes leave in the order the writes started.
//
// Thread safety: as the stream it wraps (the connection's strand); one read, one write of the
// WebSocket layer and one `async_write_frames` may be outstanding at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "sync/ws_protocol.hpp"

namespace vardel {

// Follows frame headers through a byte stream cut anywhere. Not thread safe.
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t max_payload) : max_payload_(max_payload) {}

  // Takes the next bytes the peer sent. False once a frame header announced a payload longer
  // than the limit; every later call is false too.
  bool feed(const std::uint8_t* data, std::size_t size);

  std::uint64_t max_payload() const { return max_payload_; }
  // Between two frames: no header and no payload is partly through.
  bool at_frame_start() const { return header_have_ == 0 && payload_left_ == 0; }
  // A close frame's header has passed.
  bool saw_close() const { return saw_close_; }
  // The messages whose last frame (a data frame with FIN set) has passed whole.
  std::uint64_t messages_ended() const { return messages_ended_; }
  // Nothing has passed since the end of the last of them.
  bool at_message_end() const { return position_ == message_end_; }

 private:
  void frame_ended();

  std::uint64_t max_payload_;
  std::uint64_t payload_left_ = 0;  // bytes of the current frame's payload still to come
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0;
  bool refused_ = false;
  bool saw_close_ = false;
  bool ends_message_ = false;        // the current frame is the last of a message
  std::uint64_t position_ = 0;       // bytes fed so far
  std::uint64_t message_end_ = 0;    // where the last message to end did
  std::uint64_t messages_ended_ = 0;
};

class FrameLimitedStream {
 public:
  // A plain socket: no time limit of the WebSocket phase is the socket layer's own (the
  // handshake's and the refusal's are the WebSocket layer's timer, the write deadline the sink's).
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  template <class... Args>
  explicit FrameLimitedStream(std::uint64_t max_frame_payload, Args&&... args)
      : next_(std::forward<Args>(args)...), scanner_(max_frame_payload) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Bytes the peer sent after its upgrade request that were read along with the request: the
  // next reads deliver them (scanned as any others) before reading the socket again.
  void replay(std::string bytes) { replay_ = std::move(bytes); }

  // An idle reader's wait for the peer. A read of the WebSocket layer would hold the reader's
  // buffer and a chain of composed operations for as long as the peer says nothing; instead, the
  // reader reads the socket into this small buffer of the layer's own (`idle_read_buffer`) and
  // hands over what that read gave (`idle_read_done`): bytes, or a failure. The next reads of the
  // WebSocket layer deliver them as a read of the socket would (scanned as any others, completed
  // from the executor) before reading the socket again. Only when `holds_nothing_beyond` is true,
  // and one such read at a time.
  boost::asio::mutable_buffer idle_read_buffer() {
    return boost::asio::buffer(idle_.bytes.data(), idle_.bytes.size());
  }
  // Whole, well-formed pongs at the front of what the read gave are taken here and never reach the
  // WebSocket layer, which would do nothing with them but tell the control callback (it sends no
  // pings of its own) and then wait for the next message inside its read. Gives how many were
  // taken: the caller counts each as hearing from the peer, as the control callback would.
  std::size_t idle_read_done(const boost::system::error_code& ec, std::size_t n);
  // True when nothing the peer sent beyond the first `messages` messages has left the socket: not
  // a byte of a later frame is in the WebSocket layer's buffer (which holds what was read but not
  // yet handled), nor one here. The WebSocket layer has delivered `messages` messages whole.
  bool holds_nothing_beyond(std::uint64_t messages) const {
    return replay_.empty() && idle_.taken == idle_.size && !idle_.failure &&
           scanner_.messages_ended() == messages && scanner_.at_message_end();
  }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Completes with `websocket::error::message_too_big` when the bytes read bring a frame header
  // over the limit (the bytes are delivered all the same; the caller is to fail the stream).
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{this, buffers, false, false, 0, {}}, token, next_);
  }

  // The WebSocket layer's own writes. Waits while a write of `async_write_frames` is in flight.
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
        LayerWriteOp<ConstBufferSequence>{this, buffers}, token, next_);
  }

  // Writes whole frames (`buffers`: each frame's header and payload, in order) to the socket at
  // once, waiting first for a write of the WebSocket layer in flight or its frame partly written.
  // Completes when every byte is written or on the first failure; with
  // `websocket::error::closed` and nothing written once the WebSocket layer has written its close
  // frame (nothing may follow it). The buffers must stay valid until it completes.
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_frames(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
        FramesWriteOp<ConstBufferSequence>{this, buffers}, token, next_);
  }

  // Writes what the socket takes right now of whole frames (as `async_write_frames`), without
  // waiting and without a completion to run: nothing when it is not this side's turn, when the
  // WebSocket layer has written its close frame or a write failed, or when the socket takes
  // nothing (its failure, if any, is left for the asynchronous write to meet). Gives the bytes
  // written; the rest, if any, goes through `async_write_frames` started right after, with nothing
  // else run in between, so that no frame of the WebSocket layer can come into the middle.
  std::size_t try_write_frames(std::span<const boost::asio::const_buffer> buffers);

  // From here on the WebSocket layer writes frames: its bytes are followed frame by frame (before,
  // it wrote its handshake answer, which is no frame). Call once the handshake is done.
  void frames_begin() {
    turns_.layer_frames = FrameScanner(std::numeric_limits<std::uint64_t>::max());
    turns_.tracking = true;
  }

  // The socket is being closed: a write waiting for its turn goes ahead now (and fails on the
  // closed socket) instead of waiting for a frame boundary that may never come.
  void abandon_turns() {
    turns_.broken = true;
    if (!turns_.busy) resume(turns_.frames_waiting);
    if (!turns_.busy) resume(turns_.layer_waiting);
  }

 private:
  // Whose turn it is on the socket's write side.
  struct WriteTurns {
    bool busy = false;    // a write of either side is in flight
    bool broken = false;  // a write failed: nobody waits for a frame boundary any more
    bool tracking = false;  // the WebSocket layer's bytes are frames (the handshake is done)
    FrameScanner layer_frames{std::numeric_limits<std::uint64_t>::max()};
    // A side waiting for its turn (rare: a pong while frames are being written, or the reverse).
    std::optional<boost::asio::any_completion_handler<void()>> layer_waiting;
    std::optional<boost::asio::any_completion_handler<void()>> frames_waiting;
  };

  bool frames_must_wait() const {
    return turns_.busy || (!turns_.broken && !turns_.layer_frames.at_frame_start());
  }

  static void resume(std::optional<boost::asio::any_completion_handler<void()>>& waiting) {
    if (!waiting) return;
    auto handler = std::move(*waiting);
    waiting.reset();
    std::move(handler)();
  }

  template <class ConstBufferSequence>
  struct LayerWriteOp {
    FrameLimitedStream* stream;
    ConstBufferSequence buffers;
    bool writing = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      auto& turns = stream->turns_;
      if (!writing) {
        if (turns.busy) {
          turns.layer_waiting.emplace(std::move(self));
          return;
        }
        writing = true;
        turns.busy = true;
        stream->next_.async_write_some(buffers, std::move(self));
        return;
      }
      turns.busy = false;
      if (ec) turns.broken = true;
      stream->note_layer_bytes(buffers, n);
      if (!stream->frames_must_wait()) resume(turns.frames_waiting);
      self.complete(ec, n);
    }
  };

  template <class ConstBufferSequence>
  struct FramesWriteOp {
    FrameLimitedStream* stream;
    ConstBufferSequence buffers;
    enum class Step { start, refused, writing } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      auto& turns = stream->turns_;
      switch (step) {
        case Step::start:
          if (turns.layer_frames.saw_close()) {
            step = Step::refused;
            boost::asio::post(stream->next_.get_executor(), std::move(self));
            return;
          }
          if (stream->frames_must_wait()) {
            turns.frames_waiting.emplace(std::move(self));
            return;
          }
          step = Step::writing;
          turns.busy = true;
          boost::asio::async_write(stream->next_, buffers, std::move(self));
          return;
        case Step::refused:
          self.complete(boost::beast::websocket::error::closed, 0);
          return;
        case Step::writing:
          turns.busy = false;
          if (ec) turns.broken = true;
          resume(turns.layer_waiting);
          self.complete(ec, n);
          return;
      }
    }
  };

  template <class ConstBufferSequence>
  void note_layer_bytes(const ConstBufferSequence& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b = *it;
      const std::size_t take = b.size() < n ? b.size() : n;
      if (!turns_.tracking) return;
      turns_.layer_frames.feed(static_cast<const std::uint8_t*>(b.data()), take);
      n -= take;
    }
  }

  template <class MutableBufferSequence>
  struct ReadOp {
    FrameLimitedStream* stream;
    MutableBufferSequence buffers;
    bool started = false;

    // What this read delivers without reading the socket, when it does.
    bool held = false;
    std::size_t held_bytes = 0;
    boost::system::error_code held_failure;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (boost::asio::buffer_size(buffers) > 0 && take_held()) {
          // Handed over as a read of the socket would be: completed from the executor, never
          // from inside the call that started the read.
          held = true;
          boost::asio::post(stream->next_.get_executor(), std::move(self));
          return;
        }
        stream->next_.async_read_some(buffers, std::move(self));
        return;
      }
      if (held) {
        n = held_bytes;
        ec = held_failure;
      }
      if (!stream->scan(buffers, n) && !ec) ec = boost::beast::websocket::error::message_too_big;
      self.complete(ec, n);
    }

    // Bytes read along with the upgrade request, then those of an idle read, then its failure.
    bool take_held() {
      auto& s = *stream;
      if (!s.replay_.empty()) {
        held_bytes = boost::asio::buffer_copy(buffers, boost::asio::buffer(s.replay_));
        s.replay_.erase(0, held_bytes);
        return true;
      }
      auto& idle = s.idle_;
      if (idle.taken < idle.size) {
        held_bytes = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(idle.bytes.data() + idle.taken, idle.size - idle.taken));
        idle.taken += held_bytes;
        return true;
      }
      if (idle.failure) {
        held_failure = idle.failure;
        idle.failure = {};
        return true;
      }
      return false;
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

  // What an idle read gave and the WebSocket layer has not taken yet. Small: it is there for every
  // connection, and one frame of an edit or a cursor fits; a larger message's rest is read as
  // before.
  struct IdleRead {
    std::array<std::uint8_t, 128> bytes{};
    std::size_t size = 0;
    std::size_t taken = 0;
    boost::system::error_code failure;
  };

  next_layer_type next_;
  FrameScanner scanner_;
  WriteTurns turns_;
  std::string replay_;
  IdleRead idle_;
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
