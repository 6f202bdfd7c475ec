#include "sync/ws_connection.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vardel {

namespace {

// Blocks from here up are mapped from the system and unmapped when freed: the allocator would
// keep such a block and, once it has seen one, serve and keep further large ones from its heaps.
constexpr std::size_t kMapFrom = 256 * 1024;

std::uint8_t* allocate(std::size_t bytes) {
  if (bytes < kMapFrom) return static_cast<std::uint8_t*>(::operator new(bytes));
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

void deallocate(std::uint8_t* p, std::size_t bytes) noexcept {
  if (bytes < kMapFrom) {
    ::operator delete(p);
  } else {
    ::munmap(p, bytes);
  }
}

// What one read of the socket asks room for: the rest of a long frame (and the next header) up to
// a bound, so that a peer announcing a large frame gets no large buffer before it sends; the
// buffer grows by doubling as the bytes come.
constexpr std::size_t kReadAhead = 256 * 1024;

}  // namespace

WsReadBuffer::~WsReadBuffer() {
  if (heap_) deallocate(heap_, capacity_);
}

void WsReadBuffer::take_into_message(std::size_t skip, std::size_t n) {
  const std::size_t from = unread_begin_ + skip;
  if (msg_begin_ == msg_end_) {
    // The message's first bytes stay where they were read.
    msg_begin_ = msg_end_ = from;
  } else if (from != msg_end_ && n > 0) {
    // A later frame's payload closes up behind the message, over the headers between.
    std::memmove(data() + msg_end_, data() + from, n);
  }
  msg_end_ += n;
  unread_begin_ = from + n;
}

void WsReadBuffer::drop_message() {
  msg_begin_ = msg_end_ = unread_begin_;
  if (unread_begin_ == unread_end_) msg_begin_ = msg_end_ = unread_begin_ = unread_end_ = 0;
}

void WsReadBuffer::move_to(std::uint8_t* to, std::size_t capacity) {
  const std::size_t m = msg_end_ - msg_begin_;
  const std::size_t u = unread_end_ - unread_begin_;
  std::uint8_t* from = data();
  // Both move towards the front (or to another block): the message first, then what follows it.
  std::memmove(to, from + msg_begin_, m);
  std::memmove(to + m, from + unread_begin_, u);
  if (to != from) {
    if (heap_) deallocate(heap_, capacity_);
    heap_ = to == inline_.data() ? nullptr : to;
    capacity_ = capacity;
  }
  msg_begin_ = 0;
  msg_end_ = m;
  unread_begin_ = m;
  unread_end_ = m + u;
}

std::span<std::uint8_t> WsReadBuffer::prepare(std::size_t at_least) {
  if (empty() && heap_) {
    // Nothing held: a connection waiting for its peer keeps no heap block.
    deallocate(heap_, capacity_);
    heap_ = nullptr;
    capacity_ = inline_.size();
    msg_begin_ = msg_end_ = unread_begin_ = unread_end_ = 0;
  }
  if (capacity_ - unread_end_ < at_least) {
    const std::size_t held = (msg_end_ - msg_begin_) + (unread_end_ - unread_begin_);
    if (held + at_least <= capacity_) {
      move_to(data(), capacity_);
    } else {
      const std::size_t grown = std::max(capacity_ * 2, held + at_least);
      move_to(allocate(grown), grown);
    }
  }
  return {data() + unread_end_, capacity_ - unread_end_};
}

void WsReadBuffer::shrink_to(std::size_t limit) {
  if (!heap_ || capacity_ <= limit) return;
  const std::size_t held = (msg_end_ - msg_begin_) + (unread_end_ - unread_begin_);
  if (held <= inline_.size()) {
    move_to(inline_.data(), inline_.size());
  } else if (held <= limit) {
    move_to(allocate(limit), limit);
  }
}

void WsConnection::replay(std::string_view bytes) {
  auto room = rx_.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  rx_.commit(bytes.size());
}

WsConnection::Event WsConnection::next() {
  for (;;) {
    const auto step = reader_.next(rx_.unread());
    switch (step.kind) {
      case WsReader::Kind::need_more:
        return Event::read;
      case WsReader::Kind::data:
        rx_.take_into_message(step.skip, step.size);
        if (step.message_end) return Event::message;
        continue;
      case WsReader::Kind::ping:
        rx_.take_unread(step.used());
        control_size_ = static_cast<std::uint8_t>(step.size);
        return Event::ping;
      case WsReader::Kind::pong:
        rx_.take_unread(step.used());
        return Event::pong;
      case WsReader::Kind::close:
        rx_.take_unread(step.used());
        close_code_ = step.code;
        return Event::closed;
      case WsReader::Kind::fault:
        close_code_ = step.code;
        return Event::fault;
    }
  }
}

void WsConnection::message_done(std::size_t keep) {
  rx_.drop_message();
  rx_.shrink_to(keep);
}

boost::asio::mutable_buffer WsConnection::read_buffer() {
  // Between frames a read asks for little (an idle peer's next message comes into the buffer's
  // own bytes); inside a long frame, for its rest.
  const std::uint64_t left = reader_.payload_left();
  const std::size_t want = left == 0 ? 14 : static_cast<std::size_t>(std::min<std::uint64_t>(left + 14, kReadAhead));
  const auto room = rx_.prepare(want);
  return boost::asio::buffer(room.data(), room.size());
}

std::size_t WsConnection::try_write_frames(std::span<const boost::asio::const_buffer> buffers) {
  if (turns_.busy || turns_.broken || turns_.close_written) return 0;
  if (!socket_.is_open()) return 0;
  constexpr std::size_t kMaxIov = 64;
  // Not cleared first: only the entries filled below are handed to the kernel.
  std::array<iovec, kMaxIov> iov;
  std::size_t count = 0;
  for (const auto& b : buffers) {
    if (count == kMaxIov) break;
    if (b.size() == 0) continue;  // a ping's payload, say, which points nowhere
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = b.size();
    ++count;
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void WsConnection::close() {
  boost::system::error_code ignored;
  socket_.shutdown(socket_type::shutdown_both, ignored);
  socket_.close(ignored);
  turns_.broken = true;
  if (!turns_.busy) resume(turns_.frames_waiting);
  if (!turns_.busy) resume(turns_.control_waiting);
}

boost::asio::awaitable<void> drain_and_close(WsConnection& ws, boost::asio::cancellation_slot slot) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  ws.socket().shutdown(WsConnection::socket_type::shutdown_send, ec);
  if (!ec) {
    std::array<char, 512> dropped;
    for (;;) {
      const auto [read_ec, n] = co_await ws.socket().async_read_some(
          asio::buffer(dropped), asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
      if (read_ec) break;
    }
  }
  ws.close();
}

}  // namespace vardel
