// The server side of one WebSocket connection over a plain socket, after its 101 answer: the
// frames the peer sends, judged by `WsReader` and gathered into messages, and the two writers
// that share the socket (the sink's data frames and pings, the receive loop's pongs and close),
// each writing whole frames in turn.
//
// Small on purpose: a connection that waits for its peer holds its socket, its reader's state and
// 128 bytes of its own for what the next read brings; a larger buffer exists only while a message
// that does not fit there is being read.
//
// Threads: every call on the connection's executor (the socket's), one read at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "sync/ws_protocol.hpp"

namespace vardel {

// What a connection has read and not yet let go of: the message gathered so far (payload only,
// unmasked) and, after it, bytes read but not yet judged. Starts in 128 bytes of its own and moves
// to the heap only for more; large blocks are mapped from the system, so a large message's memory
// leaves the process with it.
class WsReadBuffer {
 public:
  WsReadBuffer() = default;
  ~WsReadBuffer();
  WsReadBuffer(const WsReadBuffer&) = delete;
  WsReadBuffer& operator=(const WsReadBuffer&) = delete;

  std::span<std::uint8_t> message() { return {data() + msg_begin_, msg_end_ - msg_begin_}; }
  std::span<std::uint8_t> unread() { return {data() + unread_begin_, unread_end_ - unread_begin_}; }
  bool empty() const { return msg_end_ == msg_begin_ && unread_end_ == unread_begin_; }
  std::size_t capacity() const { return capacity_; }

  // `skip` unread bytes are dropped and the `n` after them join the message.
  void take_into_message(std::size_t skip, std::size_t n);
  // `n` unread bytes are dropped. They stay where they are until the next `prepare`.
  void take_unread(std::size_t n) { unread_begin_ += n; }
  // The message is let go of; what was read after it stays.
  void drop_message();
  // Room for at least `at_least` more bytes after the unread ones (moving what is held to the
  // front, or to a larger block); gives all the room there is. Before a wait with nothing held,
  // the buffer goes back to its own 128 bytes.
  std::span<std::uint8_t> prepare(std::size_t at_least);
  void commit(std::size_t n) { unread_end_ += n; }
  // Keeps at most `limit` bytes of capacity once the message is let go of.
  void shrink_to(std::size_t limit);

 private:
  std::uint8_t* data() { return heap_ ? heap_ : inline_.data(); }
  void move_to(std::uint8_t* to, std::size_t capacity);

  std::array<std::uint8_t, 128> inline_{};
  std::uint8_t* heap_ = nullptr;
  std::size_t capacity_ = 128;
  std::size_t msg_begin_ = 0;
  std::size_t msg_end_ = 0;
  std::size_t unread_begin_ = 0;
  std::size_t unread_end_ = 0;
};

class WsConnection {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;

  WsConnection(socket_type socket, std::uint64_t max_frame_payload, std::uint64_t max_message)
      : socket_(std::move(socket)), reader_(max_frame_payload, max_message) {}
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& socket() noexcept { return socket_; }

  // Bytes the peer sent after its upgrade request, read along with it: judged before anything
  // read from the socket.
  void replay(std::string_view bytes);

  // --- reading: the receive loop's ---

  enum class Event {
    read,     // nothing more to act on: read the socket into `read_buffer`, then `read_done`
    message,  // a whole message: `message()`, `message_is_text()`; then `message_done()`
    ping,     // answer with `async_send_pong`
    pong,
    closed,   // the peer's close frame: `close_code()` is the code to answer with
    fault,    // the peer broke the protocol: `close_code()` is the code to close with, 0 for none
  };
  // Judges what has been read, up to the next thing to act on. After `closed` or `fault` the
  // connection reads no more.
  Event next();
  std::span<const std::uint8_t> message() { return rx_.message(); }
  bool message_is_text() const { return reader_.text(); }
  // Lets the message go. A buffer grown past `keep` bytes for it shrinks back.
  void message_done(std::size_t keep);
  std::uint16_t close_code() const { return close_code_; }
  boost::asio::mutable_buffer read_buffer();
  void read_done(std::size_t n) { rx_.commit(n); }
  std::size_t read_buffer_capacity() const { return rx_.capacity(); }

  // --- writing ---

  // Writes what the socket takes right now of whole frames (each frame's header and payload, in
  // order) without waiting and without a completion to run: nothing while a control frame is
  // being written, once this side's close frame has gone or a write failed, or when the socket
  // takes nothing (its failure, if any, is left for the asynchronous write to meet). Gives the
  // bytes written; the rest, if any, goes through `async_write_frames` started right after, with
  // nothing else run in between, so that no control frame can come into the middle of a frame.
  std::size_t try_write_frames(std::span<const boost::asio::const_buffer> buffers);

  // Writes whole frames to the socket, after a control frame being written. Completes when every
  // byte is written or on the first failure; with `operation_not_supported` and nothing written
  // once this side's close frame has gone (nothing may follow it). The buffers must stay valid
  // until it completes.
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_frames(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
        FramesWriteOp<ConstBufferSequence>{this, buffers}, token, socket_);
  }

  // The answer to the last ping `next` gave (its payload copied now). Nothing is sent once this
  // side's close frame has gone.
  template <class WriteToken>
  auto async_send_pong(WriteToken&& token) {
    return async_send_control(encode_control(WS_OP_PONG, control_payload()),
                              std::forward<WriteToken>(token));
  }
  // This side's close frame; the sink's frames are refused from here on.
  template <class WriteToken>
  auto async_send_close(std::uint16_t code, std::string_view reason, WriteToken&& token) {
    return async_send_control(encode_close(code, reason), std::forward<WriteToken>(token));
  }

  // The socket shut down both ways and closed, errors ignored; a write waiting for its turn goes
  // ahead (and fails on the closed socket).
  void close();

 private:
  // Each writer waiting for its turn, if any (an empty handler: none), then the flags: together
  // they let the connection fit the allocator's 384-byte block with its shared count.
  struct WriteTurns {
    boost::asio::any_completion_handler<void()> control_waiting;
    boost::asio::any_completion_handler<void()> frames_waiting;
    bool busy = false;          // a write of either side is in flight
    bool broken = false;        // a write failed or the socket is closing: nobody waits any more
    bool close_written = false;  // this side's close frame has gone (or is going)
  };

  // Built in place and swapped in: Boost 1.81's move assignment of a handler wraps the handler it
  // is given instead of taking it over.
  template <class Self>
  static void wait_turn(boost::asio::any_completion_handler<void()>& waiting, Self&& self) {
    boost::asio::any_completion_handler<void()>(std::forward<Self>(self)).swap(waiting);
  }

  static void resume(boost::asio::any_completion_handler<void()>& waiting) {
    if (!waiting) return;
    auto handler = std::move(waiting);
    std::move(handler)();
  }

  std::span<const std::uint8_t> control_payload() {
    return {rx_.unread().data() - control_size_, control_size_};
  }

  template <class WriteToken>
  auto async_send_control(const WsControlFrame& frame, WriteToken&& token) {
    // On the heap: the operation moves while the write is in flight, the bytes must not.
    return boost::asio::async_compose<WriteToken, void(boost::system::error_code)>(
        ControlWriteOp{this, std::make_unique<WsControlFrame>(frame)}, token, socket_);
  }

  struct ControlWriteOp {
    WsConnection* c;
    std::unique_ptr<WsControlFrame> frame;
    enum class Step { start, skipped, writing } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      auto& turns = c->turns_;
      switch (step) {
        case Step::start:
          if (turns.close_written) {
            step = Step::skipped;
            boost::asio::post(c->socket_.get_executor(), std::move(self));
            return;
          }
          if (turns.busy && !turns.broken) {
            wait_turn(turns.control_waiting, std::move(self));
            return;
          }
          step = Step::writing;
          turns.busy = true;
          if (frame->bytes[0] == (0x80 | WS_OP_CLOSE)) turns.close_written = true;
          boost::asio::async_write(c->socket_, boost::asio::buffer(frame->bytes.data(), frame->size),
                                   std::move(self));
          return;
        case Step::skipped:
          self.complete(boost::asio::error::operation_not_supported);
          return;
        case Step::writing:
          turns.busy = false;
          if (ec) turns.broken = true;
          resume(turns.frames_waiting);
          self.complete(ec);
          return;
      }
    }
  };

  template <class ConstBufferSequence>
  struct FramesWriteOp {
    WsConnection* c;
    ConstBufferSequence buffers;
    enum class Step { start, refused, writing } step = Step::start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      auto& turns = c->turns_;
      switch (step) {
        case Step::start:
          if (turns.close_written) {
            step = Step::refused;
            boost::asio::post(c->socket_.get_executor(), std::move(self));
            return;
          }
          if (turns.busy && !turns.broken) {
            wait_turn(turns.frames_waiting, std::move(self));
            return;
          }
          step = Step::writing;
          turns.busy = true;
          boost::asio::async_write(c->socket_, buffers, std::move(self));
          return;
        case Step::refused:
          self.complete(boost::asio::error::operation_not_supported, 0);
          return;
        case Step::writing:
          turns.busy = false;
          if (ec) turns.broken = true;
          resume(turns.control_waiting);
          self.complete(ec, n);
          return;
      }
    }
  };

  socket_type socket_;
  WsReader reader_;
  WsReadBuffer rx_;
  WriteTurns turns_;
  // The last ping's payload: the bytes just before the unread ones, this many.
  std::uint8_t control_size_ = 0;
  std::uint16_t close_code_ = 0;
};

// How a server ends a connection once its close frame has gone: its sending side shut down, what
// the peer still sends dropped until the peer closes its own side (or the wait is cancelled
// through `slot`), then the socket closed.
boost::asio::awaitable<void> drain_and_close(WsConnection& ws,
                                             boost::asio::cancellation_slot slot = {});

}  // namespace vardel
