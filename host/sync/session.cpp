#include "sync/websocket.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "runtime/detached.hpp"
#include "runtime/small_executor.hpp"

namespace vardel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "vardel_host::websocket";
constexpr std::string_view kSyncTarget = "vardel_host::y_sync";

// The frames one gathered write takes: at most this many, and no more payload bytes than this
// (the first frame goes whatever its size), so that what the write holds stays small beside
// the frames queue's own bound.
constexpr std::size_t kGatherFrames = 16;
constexpr std::size_t kGatherBytes = 64 * 1024;

std::size_t frame_weight(const WsFrame& f) { return f.payload ? f.payload->size() : 0; }

// The frames of one gathered write: each frame's header, written here, and its payload, the
// message's shared bytes themselves (never copied).
class GatheredFrames {
 public:
  GatheredFrames() = default;
  // The frames still to be written, with the buffers of their headers pointing into this copy.
  explicit GatheredFrames(GatheredFrames&& from) noexcept
      : frames_(std::move(from.frames_)),
        headers_(from.headers_),
        buffers_(from.buffers_),
        count_(from.count_),
        bytes_(from.bytes_),
        first_(from.first_) {
    for (std::size_t i = 0; i < count_; ++i) {
      auto& header = buffers_[2 * i];
      const auto offset = static_cast<const std::uint8_t*>(header.data()) - from.headers_[i].data();
      header = asio::const_buffer(headers_[i].data() + offset, header.size());
    }
    from.clear();
  }
  GatheredFrames& operator=(GatheredFrames&&) = delete;

  bool empty() const { return count_ == 0; }
  // Whether `f` may join the frames gathered so far.
  bool fits(const WsFrame& f) const { return count_ == 0 || bytes_ + frame_weight(f) <= kGatherBytes; }

  void add(WsFrame f) {
    const bool binary = f.kind == WsFrame::Kind::binary;
    const std::size_t size = binary ? frame_weight(f) : 0;
    const std::size_t header = write_frame_header(binary ? 0x2 : 0x9, size, headers_[count_]);
    buffers_[2 * count_] = asio::const_buffer(headers_[count_].data(), header);
    buffers_[2 * count_ + 1] =
        binary && f.payload ? asio::const_buffer(f.payload->data(), size) : asio::const_buffer();
    bytes_ += size;
    frames_[count_++] = std::move(f);
  }

  // What is still to be written.
  std::span<const asio::const_buffer> buffers() const {
    return std::span<const asio::const_buffer>(buffers_.data() + first_, 2 * count_ - first_);
  }
  bool written() const { return first_ == 2 * count_; }
  // `n` more bytes have left from the front.
  void consume(std::size_t n) {
    while (n > 0 && first_ < 2 * count_) {
      auto& b = buffers_[first_];
      if (n < b.size()) {
        b += n;
        return;
      }
      n -= b.size();
      ++first_;
    }
    while (first_ < 2 * count_ && buffers_[first_].size() == 0) ++first_;
  }

  // Lets the payloads go (the last holder of a reply's bytes tells its sender it has left).
  void clear() {
    for (std::size_t i = 0; i < count_; ++i) frames_[i].payload.reset();
    count_ = 0;
    bytes_ = 0;
    first_ = 0;
  }

 private:
  std::array<WsFrame, kGatherFrames> frames_{};
  // Not cleared first: a header is written before anything reads it, and every write makes one.
  std::array<std::array<std::uint8_t, 10>, kGatherFrames> headers_;
  std::array<asio::const_buffer, 2 * kGatherFrames> buffers_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t first_ = 0;  // the first buffer not wholly written
};

// A cancellation signal that a token fires on the connection's strand, for the waits that every
// message passes through. Racing each of them with the token (`until_cancelled`) would cost two
// coroutines and a thrown exception per message; a bound signal costs nothing until it fires.
class TokenSignal {
 public:
  TokenSignal(const runtime::CancellationToken& token, const asio::any_io_executor& strand)
      : shared_(std::make_shared<Shared>(strand)) {
    // The callback holds no more than this pointer, so it needs no block of its own: the
    // registration goes first when this does, and its drop waits for a callback under way.
    shared_->registration = token.on_cancel([this] {
      asio::post(shared_->strand.get(),
                 [shared = shared_] { shared->signal.emit(asio::cancellation_type::all); });
    });
  }
  // The cancel may still be on its way when the waiting coroutine ends: the handler its last wait
  // left in the slot (pointing into a timer or a socket that goes with the coroutine) must not be
  // called then. Runs on the strand, as the emit does.
  ~TokenSignal() {
    shared_->signal.slot().clear();
    shared_->registration.reset();
  }
  TokenSignal(const TokenSignal&) = delete;
  TokenSignal& operator=(const TokenSignal&) = delete;

  // Call on the strand, for one wait at a time.
  asio::cancellation_slot slot() { return shared_->signal.slot(); }

 private:
  // What a posted emit still needs once the waiting coroutine may be gone, and the registration
  // with it: the waiting coroutine's frame, which stays while the connection lasts, holds one word.
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : strand(ex) {}
    asio::cancellation_signal signal;
    runtime::SmallExecutor strand;
    runtime::CancellationToken::Registration registration;
  };
  std::shared_ptr<Shared> shared_;
};

// An operation (made with `deferred`) that `slot` can cancel. Awaited as it is, an operation costs
// no coroutine frame of its own, as one made with `use_awaitable` does for every wait (an idle
// connection's read among them); Boost 1.81 cannot bind a slot to `deferred` itself.
template <class Op>
struct WithSlot {
  Op op;
  asio::cancellation_slot slot;

  // Declared with its type, so that asking whether some other argument would do is no error.
  template <class Token>
  auto operator()(Token&& token) && -> decltype(std::declval<Op&&>()(
                                          asio::bind_cancellation_slot(slot, std::forward<Token>(token)))) {
    return std::move(op)(asio::bind_cancellation_slot(slot, std::forward<Token>(token)));
  }
};

template <class Op>
WithSlot<std::decay_t<Op>> with_slot(asio::cancellation_slot slot, Op&& op) {
  return {std::forward<Op>(op), slot};
}

// A completion handler that names no executor of its own, for a wait of the connection's socket
// or of a timer made on the waiting coroutine's executor: the two executors are the same, so the
// operation completes where the coroutine runs either way, and it keeps one type-erased executor
// (the socket's or the timer's) while it waits instead of two. An idle connection keeps two such
// waits (its read and the watchdog's timer) for as long as it lasts.
template <class Handler>
struct OnObjectExecutor {
  Handler handler;

  using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler);
  }
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

// The operation `start(handler)` begins, as one that gives its results as a tuple and that a
// coroutine awaits directly (with `with_slot`), its handler naming no executor. Call only for an
// object whose executor is the awaiting coroutine's.
template <class Signature, class Start>
auto on_own_executor(Start start) {
  auto token = asio::as_tuple(asio::deferred);
  return asio::async_initiate<decltype(token), Signature>(
      [start = std::move(start)](auto handler) mutable {
        start(OnObjectExecutor<decltype(handler)>{std::move(handler)});
      },
      token);
}

// Closes the socket when one write has been outstanding for longer than the deadline. One timer
// for the whole connection, looking every quarter of the deadline rather than once per frame, and
// only while a write waits for the socket: it is made for the first write that has to wait, so an
// idle connection, or one whose socket takes every frame at once, keeps none of it and is never
// woken for it.
class WriteDeadline {
 public:
  WriteDeadline() = default;
  ~WriteDeadline() {
    if (!state_) return;
    state_->stopped = true;
    state_->timer.cancel();
  }
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

  void started(const SharedWs& ws, std::chrono::milliseconds deadline) {
    if (!state_) state_ = std::make_shared<State>(ws, deadline);
    state_->since = std::chrono::steady_clock::now();
    if (!state_->looking) arm(state_);
  }
  void ended() {
    if (state_) state_->since.reset();
  }
  bool expired() const { return state_ && state_->expired; }

 private:
  struct State {
    State(SharedWs w, std::chrono::milliseconds d)
        : ws(std::move(w)), deadline(d), timer(ws->get_executor()) {}
    SharedWs ws;
    std::chrono::milliseconds deadline;
    asio::steady_timer timer;
    std::optional<std::chrono::steady_clock::time_point> since;
    bool looking = false;  // the timer is waiting
    bool stopped = false;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& st) {
    const auto tick = std::clamp(st->deadline / 4, std::chrono::milliseconds(1),
                                 std::chrono::milliseconds(1000));
    st->looking = true;
    st->timer.expires_after(tick);
    st->timer.async_wait([st](error_code ec) {
      st->looking = false;
      if (ec || st->stopped || !st->since) return;
      if (std::chrono::steady_clock::now() - *st->since >= st->deadline) {
        st->expired = true;
        close_socket(*st->ws);
        return;
      }
      arm(st);
    });
  }

  std::shared_ptr<State> state_;
};

// Sends on a bounded queue without a coroutine round trip when there is room; otherwise waits
// for room until the token is cancelled. False when the message was not queued. `value` is moved
// from; taken by reference, so that the caller's frame, which stays while the connection lasts,
// keeps no copy of it for the call.
template <class T>
asio::awaitable<bool> queue_send(const runtime::QueueSender<T>& tx, T& value,
                                 const runtime::CancellationToken& token) {
  auto quick = tx.try_send(std::move(value));
  if (quick) co_return true;
  if (quick.error().kind == runtime::SendError<T>::Kind::closed) co_return false;
  auto waited = co_await runtime::until_cancelled(token, tx.send(std::move(quick.error().value)));
  co_return waited&&* waited;
}

using Clock = std::function<std::uint64_t()>;

void stamp(const LastHeard& last_heard, const Clock& now_ms) {
  last_heard->store(now_ms(), std::memory_order_relaxed);
}


}  // namespace

void close_socket(WsStream& ws) { ws.close(); }

std::pair<FrameSender, FrameReceiver> make_frame_queue() {
  return runtime::bounded_queue<WsFrame>(
      FRAME_QUEUE_CAPACITY, FRAME_QUEUE_MAX_BYTES,
      [](const WsFrame& f) { return f.payload ? f.payload->size() : std::size_t{0}; });
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue() {
  return runtime::bounded_queue<EncodedMessage>(
      OUTBOUND_QUEUE_CAPACITY, OUTBOUND_QUEUE_MAX_BYTES,
      [](const EncodedMessage& m) { return m ? m->size() : std::size_t{0}; });
}

std::uint64_t monotonic_now_ms() {
  const auto d = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// --- tasks ---

namespace {

// What one turn of the sink left to do.
struct SinkTurn {
  bool gathered = false;                 // false: nothing was queued
  std::unique_ptr<GatheredFrames> rest;  // what the socket did not take at once
  runtime::QueueLook look;               // the queue as the batch left it
};

// Gathers every frame already queued (within the batch's bounds) and hands it to the socket
// without waiting. A plain function, so that the batch lives on the stack while it is written and
// an idle sink's frame holds none of it; only a batch the socket did not take whole moves to the
// heap, to be finished with an asynchronous write.
SinkTurn send_queued(WsStream& ws, FrameReceiver& frames) {
  GatheredFrames batch;
  SinkTurn turn;
  // Taken under one lock of the queue.
  frames.take_while([&batch](const WsFrame& f) { return batch.fits(f); },
                    [&batch](WsFrame&& f) { batch.add(std::move(f)); }, kGatherFrames, turn.look);
  if (batch.empty()) return turn;
  turn.gathered = true;
  batch.consume(ws.try_write_frames(batch.buffers()));
  if (!batch.written()) turn.rest = std::make_unique<GatheredFrames>(std::move(batch));
  return turn;
}

}  // namespace

namespace {

// What the socket did not take at once, written as before, started with nothing run in between.
// False when the socket has gone: a peer that does not take its frames in time, or a broken
// socket, and the socket goes now, which also ends the receive loop's read. A coroutine of its
// own: only a slow peer's writes wait, and what their wait keeps exists only meanwhile, not in the
// sink's frame.
asio::awaitable<bool> write_rest(const SharedWs& ws, GatheredFrames& rest, WriteDeadline& deadline,
                                 std::chrono::milliseconds write_deadline) {
  deadline.started(ws, write_deadline);
  const auto [ec, n] =
      co_await ws->async_write_frames(rest.buffers(), asio::as_tuple(asio::deferred));
  deadline.ended();
  if (ec || deadline.expired()) {
    close_socket(*ws);
    co_return false;
  }
  co_return true;
}

// The tasks' bodies take only the timings they use: a task's frame keeps its arguments while the
// connection lasts. The tasks themselves are no coroutines of their own.
asio::awaitable<void> sink(SharedWs ws, FrameReceiver frames,
                           std::chrono::milliseconds write_deadline,
                           [[maybe_unused]] EndSignal ended) {
  WriteDeadline deadline;
  for (;;) {
    SinkTurn turn = send_queued(*ws, frames);
    if (!turn.gathered) {
      if (turn.look.drained) co_return;
      auto wait = frames.ready();
      co_await std::move(wait);
      continue;
    }
    if (!turn.rest) continue;
    const bool written = co_await write_rest(ws, *turn.rest, deadline, write_deadline);
    turn.rest.reset();
    if (!written) co_return;
  }
}

}  // namespace

asio::awaitable<void> feed_ws_sink(SharedWs ws, FrameReceiver frames, SyncTiming timing,
                                   EndSignal ended) {
  return sink(std::move(ws), std::move(frames), timing.write_deadline, std::move(ended));
}

namespace {

// Whether the peer was heard from within the limit; logs the drop if not. Plain functions and a
// coroutine of its own for the ping keep their locals out of the watchdog's frame, which stays
// while the connection lasts.
bool heard_lately(const std::atomic<std::uint64_t>& last_heard, std::uint64_t now,
                  std::uint64_t silence_limit_ms) {
  const std::uint64_t heard = last_heard.load(std::memory_order_relaxed);
  const std::uint64_t silence = now > heard ? now - heard : 0;
  if (silence <= silence_limit_ms) return true;
  log::info(kTarget, "WS peer silent for {}ms; dropping half-open connection", silence);
  return false;
}

asio::awaitable<bool> ping(const FrameSender& frames, const runtime::CancellationToken& token) {
  // Built before the co_await: g++ 12 destroys braced temporaries of a co_await's arguments
  // too early.
  WsFrame frame{WsFrame::Kind::ping, nullptr};
  co_return co_await queue_send(frames, frame, token);
}

asio::awaitable<void> watchdog(runtime::CancellationToken connection_token, LastHeard last_heard,
                               FrameSender frames, std::chrono::milliseconds period,
                               std::uint64_t silence_limit_ms, Clock now_ms) {
  // The wait between two looks is a timer that the connection token cancels: raced with the
  // token instead, every idle connection would keep two more coroutines waiting.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TokenSignal cancel_wait(connection_token, timer.get_executor());
  for (;;) {
    // Looked at on this executor before each wait: a cancel after it reaches the wait.
    if (connection_token.is_cancelled()) co_return;
    timer.expires_after(period);
    const auto [waited] = co_await with_slot(
        cancel_wait.slot(),
        on_own_executor<void(error_code)>([&timer](auto h) { timer.async_wait(std::move(h)); }));
    if (waited || connection_token.is_cancelled()) co_return;
    if (!heard_lately(*last_heard, now_ms(), silence_limit_ms)) {
      connection_token.cancel();
      co_return;
    }
    if (!co_await ping(frames, connection_token)) co_return;
  }
}

}  // namespace

asio::awaitable<void> idle_watchdog(runtime::CancellationToken connection_token,
                                    LastHeard last_heard, FrameSender frames, SyncTiming timing) {
  return watchdog(std::move(connection_token), std::move(last_heard), std::move(frames),
                  timing.watchdog_period, timing.silence_limit_ms, std::move(timing.now_ms));
}

namespace {

// One message from the outbound queue into the frames queue, without waiting; what the frames
// queue did not take, if anything. A plain function, so that the forwarder's frame, which stays
// while the connection lasts, keeps none of it.
std::optional<runtime::SendError<WsFrame>> pass_one(OutboundReceiver& outbound,
                                                    const FrameSender& frames,
                                                    runtime::QueueLook& look) {
  std::optional<EncodedMessage> message = outbound.try_recv(look);
  // An empty message is a wake-up, not a message.
  if (!message || *message == nullptr) return std::nullopt;
  auto placed = frames.try_send(WsFrame{WsFrame::Kind::binary, std::move(*message)});
  if (placed) return std::nullopt;
  return std::move(placed.error());
}

}  // namespace

asio::awaitable<bool> forward_outbound(OutboundReceiver outbound, FrameSender frames,
                                       runtime::CancellationToken sync_token,
                                       [[maybe_unused]] EndSignal ended) {
  // Everything queued is passed on before the next wait; a message costs a wait (and a coroutine
  // round trip) only when the frames queue is full.
  for (;;) {
    if (sync_token.is_cancelled()) co_return true;
    runtime::QueueLook look;
    auto left = pass_one(outbound, frames, look);
    if (left) {
      if (left->kind == runtime::SendError<WsFrame>::Kind::closed) co_return false;
      if (!co_await queue_send(frames, left->value, sync_token)) {
        co_return !frames.is_closed();
      }
      continue;
    }
    if (!look.empty) continue;
    if (look.drained || sync_token.is_cancelled()) co_return true;
    // Not raced with the token: the end of the session wakes this wait with an empty message.
    auto wait = outbound.ready();
    co_await std::move(wait);
  }
}

namespace {

// One message from the room broadcast into the outbound queue, without waiting. False when the
// forwarder is to end; `left` is the message the outbound queue had no room for, if any. A plain
// function, so that the forwarder's frame, which stays while the connection lasts, keeps none of
// what a turn uses.
bool pass_broadcast(RoomSubscription& subscription, const OutboundSender& outbound, bool& more,
                    EncodedMessage& left) {
  auto next = subscription.try_recv(more);
  if (next) {
    if (*next == nullptr) return true;  // a wake-up, not a message
    auto placed = outbound.try_send(std::move(*next));
    if (placed) return true;
    if (placed.error().kind == runtime::SendError<EncodedMessage>::Kind::closed) return false;
    left = std::move(placed.error().value);
    return true;
  }
  switch (next.error().kind) {
    case runtime::RecvError::Kind::lagged:
      log::error(kSyncTarget,
                 "y-sync: peer lagged {} broadcast updates; peer state diverged until its next "
                 "sync-step-1 round-trip",
                 next.error().skipped);
      return true;
    case runtime::RecvError::Kind::closed:
      return false;
    case runtime::RecvError::Kind::empty:
      return true;  // `more` is false: the next turn waits
  }
  return true;
}

}  // namespace

asio::awaitable<void> forward_room_broadcast(RoomSubscription subscription, OutboundSender outbound,
                                             runtime::CancellationToken sync_token,
                                             [[maybe_unused]] EndSignal ended) {
  // As the outbound forwarder: everything the broadcast holds for this peer is passed on before
  // the next wait.
  bool more = true;
  EncodedMessage left;
  for (;;) {
    if (sync_token.is_cancelled()) co_return;
    if (!more) {
      // The last look found nothing more. Not raced with the token: a cancelled wait leaves the
      // channel's list of waiters out of order, which the runtime cannot take yet (a Boost 1.81
      // fault). The end of the session wakes this wait with an empty message instead.
      more = true;
      auto wait = subscription.ready();
      co_await std::move(wait);
      continue;
    }
    if (!pass_broadcast(subscription, outbound, more, left)) co_return;
    if (left && !co_await queue_send(outbound, left, sync_token)) co_return;
    left.reset();
  }
}

namespace {

// How long one slice of a frame may hold the room's lock before the others get a turn.
constexpr auto kFrameSlice = std::chrono::milliseconds(2);
// The read buffer keeps this much between messages; after a larger message it shrinks back.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

// The last reply of one kind on its way to the peer. Nothing is kept for a reply once it has gone
// but its shared count (while the loop still looks at it): a token to wait on is made only when the
// peer asks again before it has taken the reply.
class ReplyInFlight {
 public:
  // Bytes that, once every holder has let them go (written to the socket, or dropped with a
  // queue), tell whoever waits for them.
  EncodedMessage track(Bytes bytes) {
    EncodedMessage message(new Bytes(std::move(bytes)), Sent{});
    last_ = message;
    return message;
  }

  // Lets go of a reply that has gone: an idle connection keeps nothing of it.
  void forget_if_gone() {
    if (last_.expired()) last_.reset();
  }

  // Waits until the last reply has gone; false when the sync token was cancelled first.
  asio::awaitable<bool> gone(const runtime::CancellationToken& sync_token) {
    auto held = last_.lock();
    last_.reset();
    if (!held) co_return true;
    runtime::CancellationToken sent;
    std::get_deleter<Sent>(held)->sent.emplace(sent);
    held.reset();  // the last holder: cancels `sent` now
    if (!sent.is_cancelled()) co_await runtime::until_cancelled(sync_token, sent.cancelled());
    co_return sent.is_cancelled();
  }

 private:
  struct Sent {
    // Set only while someone waits. Taken out when the bytes go, so that the count, which the
    // loop may keep a while longer, holds no token.
    std::optional<runtime::CancellationToken> sent;
    void operator()(const Bytes* bytes) {
      delete bytes;
      if (!sent) return;
      const runtime::CancellationToken waiter = std::move(*sent);
      sent.reset();
      waiter.cancel();
    }
  };

  std::weak_ptr<const Bytes> last_;
};

// Ends the connection after the peer's close or a fault of its own: this side's close frame with
// `code` (the peer's own code when it closed), then the protocol's end for a server: the sending
// side shut down, whatever the peer still sends dropped until it closes its side (or the wait is
// cancelled), then the socket closed.
asio::awaitable<void> close_after(WsStream& ws, std::uint16_t code, asio::cancellation_slot slot) {
  {
    const auto [ec] =
        co_await with_slot(slot, ws.async_send_close(code, {}, asio::as_tuple(asio::deferred)));
    if (ec) co_return;
  }
  co_await drain_and_close(ws, slot);
}

// The last answer of each kind, until it has left for the peer (or was dropped).
struct SentReplies {
  ReplyInFlight step2;
  ReplyInFlight awareness;
};

// Queues the answers a message asked for. Its own coroutine: most messages ask for none, and the
// receive loop's frame, which stays while the connection lasts, would keep all it uses. What the
// loop is to return, or none to go on.
asio::awaitable<std::optional<bool>> answer(const OwedReplies& owed, SentReplies& sent,
                                            runtime::RwLock<RoomAwareness>& awareness,
                                            const OutboundSender& outbound,
                                            const runtime::CancellationToken& sync_token) {
  // One answer of each kind on its way to the peer at a time: a peer that asks again before
  // it has taken the last one waits (and is not read meanwhile), so its requests cannot pile
  // up copies of the document or the awareness.
  if (owed.step1 && !co_await sent.step2.gone(sync_token)) co_return true;
  if (owed.awareness && !co_await sent.awareness.gone(sync_token)) co_return true;
  tl::expected<SyncReplies, ReceiveFailure> replies;
  {
    auto guard = co_await awareness.read();
    replies = answer_owed(*guard, owed);
  }
  if (!replies) co_return false;
  // The lock is released before any reply waits for room, so a peer that does not drain its
  // replies stops being read, but never holds the room.
  for (auto& reply : *replies) {
    ReplyInFlight& kind = std::holds_alternative<msg::Sync>(reply) ? sent.step2 : sent.awareness;
    EncodedMessage encoded = kind.track(encode_sync_message(reply));
    if (!co_await queue_send(outbound, encoded, sync_token)) co_return true;
  }
  co_return std::nullopt;
}

// The room's write lock when it is free, else none. It nearly always is (the room's peers share
// one thread, and nobody holds it across a wait), and taken so it costs a message no coroutine of
// its own.
runtime::RwLock<RoomAwareness>::WriteGuard free_write_lock(runtime::RwLock<RoomAwareness>& lock) {
  auto quick = lock.try_write();
  return quick ? std::move(*quick) : runtime::RwLock<RoomAwareness>::WriteGuard();
}

// What one slice of a frame came to. A plain function and a byte in the receive loop's frame, where
// the handler's own result (with the failure's text) would stay while the connection lasts.
enum class FrameSlice : unsigned char { more, done, failed };

FrameSlice run_slice(SyncFrameHandler& handler, RoomAwareness& room, PeerClientIds& ids) {
  const auto done = handler.run(room, ids, kFrameSlice);
  if (!done) return FrameSlice::failed;
  return *done ? FrameSlice::done : FrameSlice::more;
}

// The answer to the last ping. Its own coroutine: its wait is rare, and the receive loop's frame,
// which stays while the connection lasts, keeps every wait it has in it.
asio::awaitable<error_code> send_pong(WsStream& ws, asio::cancellation_slot slot) {
  const auto [ec] = co_await with_slot(slot, ws.async_send_pong(asio::as_tuple(asio::deferred)));
  co_return ec;
}

asio::awaitable<bool> receive_loop(SharedWs ws, LastHeard last_heard,
                                   runtime::CancellationToken sync_token, SharedAwareness awareness,
                                   std::shared_ptr<PeerClientIds> client_ids,
                                   OutboundSender outbound, Clock now_ms,
                                   [[maybe_unused]] EndSignal ended) {
  TokenSignal cancel_read(sync_token, ws->get_executor());
  SentReplies replies;
  for (;;) {
    if (sync_token.is_cancelled()) co_return true;
    switch (ws->next()) {
      case WsStream::Event::read: {
        // An idle peer is waited for with the connection's own small buffer: between messages it
        // holds nothing else.
        replies.step2.forget_if_gone();
        replies.awareness.forget_if_gone();
        const auto [ec, n] = co_await with_slot(
            cancel_read.slot(),
            on_own_executor<void(error_code, std::size_t)>([&c = *ws](auto h) {
              c.socket().async_read_some(c.read_buffer(), std::move(h));
            }));
        if (sync_token.is_cancelled()) co_return true;
        if (ec) co_return false;
        ws->read_done(n);
        continue;
      }
      case WsStream::Event::pong:
        stamp(last_heard, now_ms);
        continue;
      case WsStream::Event::ping: {
        stamp(last_heard, now_ms);
        const error_code ec = co_await send_pong(*ws, cancel_read.slot());
        if (sync_token.is_cancelled()) co_return true;
        if (ec && ec != asio::error::operation_not_supported) co_return false;
        continue;
      }
      case WsStream::Event::closed:
        stamp(last_heard, now_ms);  // the peer's close frame is a message too
        co_await close_after(*ws, ws->close_code(), cancel_read.slot());
        co_return true;
      case WsStream::Event::fault:
        // A frame over the limit is not answered: the connection just ends.
        if (ws->close_code() != 0) co_await close_after(*ws, ws->close_code(), cancel_read.slot());
        co_return false;
      case WsStream::Event::message:
        break;
    }
    stamp(last_heard, now_ms);
    if (ws->message_is_text()) {
      ws->message_done(kKeptReadBuffer);
      continue;
    }
    SyncFrameHandler handler(ws->message());
    bool accepted = true;
    for (;;) {
      // Decoding a large update takes a while: it happens before the lock, which is held only
      // while the decoded messages are applied.
      handler.read_ahead(kFrameSlice);
      FrameSlice slice = FrameSlice::more;
      {
        auto guard = free_write_lock(*awareness);
        if (!guard) guard = co_await awareness->write();
        slice = run_slice(handler, *guard, *client_ids);
      }
      if (slice == FrameSlice::failed) {
        accepted = false;
        break;
      }
      if (slice == FrameSlice::done) break;
      // A frame of many messages lets the room's other peers in between its slices.
      co_await asio::post(asio::use_awaitable);
    }
    // One large message must not pin its buffer while the peer goes on sending (an idle peer's
    // goes back before the wait).
    ws->message_done(kKeptReadBuffer);
    if (!accepted) co_return false;
    if (handler.owed.empty()) continue;
    const std::optional<bool> end =
        co_await answer(handler.owed, replies, *awareness, outbound, sync_token);
    if (end) co_return *end;
  }
}

}  // namespace

asio::awaitable<bool> ws_receive_loop(SharedWs ws, LastHeard last_heard,
                                      runtime::CancellationToken sync_token,
                                      SharedAwareness awareness,
                                      std::shared_ptr<PeerClientIds> client_ids,
                                      OutboundSender outbound, SyncTiming timing, EndSignal ended) {
  return receive_loop(std::move(ws), std::move(last_heard), std::move(sync_token),
                      std::move(awareness), std::move(client_ids), std::move(outbound),
                      std::move(timing.now_ms), std::move(ended));
}

// --- session ---

TaskEnd::Wait end_wait(std::shared_ptr<TaskEnd> end) {
  TaskEnd* const at = end.get();
  return runtime::detail::park(std::move(end), &TaskEnd::waiters, 0, TaskEnd::IsEnded{at});
}

asio::awaitable<void> task_ended(std::shared_ptr<TaskEnd> end) {
  auto wait = end_wait(std::move(end));
  co_await std::move(wait);
}

EndSignal::~EndSignal() {
  if (!end_) return;
  runtime::detail::WaitList::Chain wake;
  {
    std::lock_guard lk(end_->mutex);
    if (end_->ended) return;
    end_->ended = true;
    wake = end_->waiters.take_chain();
  }
  runtime::detail::complete_all(std::move(wake), {});
}

SyncSession::SyncSession(SyncSession&& other) noexcept
    : token(other.token),
      first_end(std::move(other.first_end)),
      room_wake(std::exchange(other.room_wake, std::nullopt)),
      outbound_wake(std::exchange(other.outbound_wake, std::nullopt)),
      active_(std::exchange(other.active_, false)) {}

SyncSession& SyncSession::operator=(SyncSession&& other) noexcept {
  if (this != &other) {
    drop();
    token = other.token;
    first_end = std::move(other.first_end);
    room_wake = std::exchange(other.room_wake, std::nullopt);
    outbound_wake = std::exchange(other.outbound_wake, std::nullopt);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

SyncSession::~SyncSession() { drop(); }

void SyncSession::drop() {
  if (!active_) return;
  active_ = false;
  token.cancel();
  // The forwarders look at the token once they are woken.
  if (room_wake) {
    room_wake->send(nullptr);
    room_wake.reset();
  }
  if (outbound_wake) {
    (void)outbound_wake->try_send(nullptr);
    outbound_wake.reset();
  }
}

// Not a coroutine of its own: the wait it gives lives in the caller's frame while the session
// lasts.
TaskEnd::Wait SyncSession::completed() const { return end_wait(first_end); }

asio::awaitable<WsSession> run_ws_session(SharedWs ws, SessionRoom room,
                                          runtime::CancellationToken task_token,
                                          SyncTiming timing) {
  const auto ex = ws->get_executor();
  WsSession session;
  {
    // Both end signals in one block.
    struct Ends {
      TaskEnd sink;
      TaskEnd first;
    };
    auto ends = std::make_shared<Ends>();
    session.sink_done = std::shared_ptr<TaskEnd>(ends, &ends->sink);
    session.sync.first_end = std::shared_ptr<TaskEnd>(ends, &ends->first);
  }

  auto [frames_tx, frames_rx] = make_frame_queue();
  runtime::spawn_detached(
      ex, feed_ws_sink(ws, std::move(frames_rx), timing, EndSignal(session.sink_done)));
  FrameSender watchdog_frames = frames_tx;

  auto last_heard = std::make_shared<std::atomic<std::uint64_t>>(timing.now_ms());

  session.connection_token = task_token.child_token();
  runtime::spawn_detached(
      ex, idle_watchdog(session.connection_token, last_heard, std::move(watchdog_frames), timing));
  session.client_ids = std::make_shared<PeerClientIds>();

  session.sync.token = session.connection_token.child_token();
  auto [out_tx, out_rx] = make_outbound_queue();
  {
    auto guard = co_await room.awareness->read();
    auto initial = initial_sync_messages(*guard);
    guard.release();
    for (auto& m : initial) (void)out_tx.try_send(std::move(m));
  }
  session.sync.outbound_wake.emplace(out_tx);
  runtime::spawn_detached(
      ex, forward_outbound(std::move(out_rx), std::move(frames_tx), session.sync.token,
                           EndSignal(session.sync.first_end)));
  session.sync.room_wake.emplace(room.sender);
  RoomSubscription subscription = room.sender.subscribe();
  runtime::spawn_detached(
      ex, forward_room_broadcast(std::move(subscription), out_tx, session.sync.token,
                                 EndSignal(session.sync.first_end)));
  runtime::spawn_detached(
      ex, ws_receive_loop(ws, std::move(last_heard), session.sync.token, room.awareness,
                          session.client_ids, std::move(out_tx), timing,
                          EndSignal(session.sync.first_end)));
  co_return session;
}

asio::awaitable<void> end_ws_session(WsSession& session, const SharedAwareness& awareness) {
  // The sync token is cancelled and the forwarders woken to see it.
  session.sync = SyncSession{};
  session.connection_token.cancel();
  const auto ids = session.client_ids->snapshot();
  if (ids.empty()) co_return;
  auto guard = co_await awareness->write();
  guard->awareness.remove_states(ids);
}

}  // namespace vardel
