#include "runtime/cancel.hpp"

#include <algorithm>
#include <condition_variable>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace vardel::runtime {

using Node = CancellationToken::Node;

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<Node>();
  std::lock_guard lk(node_->mutex);
  if (node_->is_cancelled.load(std::memory_order_relaxed)) {
    child->is_cancelled.store(true, std::memory_order_relaxed);
  } else {
    auto& kids = node_->children;
    // Dead children are swept when the list would grow, so a long-lived parent with many
    // short-lived children (a server and its connections) stays small.
    if (kids.size() == kids.capacity() && !kids.empty()) {
      std::erase_if(kids, [](const std::weak_ptr<Node>& w) { return w.expired(); });
    }
    kids.push_back(child);
  }
  return CancellationToken(std::move(child));
}

namespace {
// Signalled whenever a cancel has run and destroyed one callback; waited on by a registration
// being dropped while its callback runs on another thread. Any lock type, since each waiter
// holds its own token's mutex. Never destroyed: tokens may be cancelled while the process exits.
std::condition_variable_any& callback_finished() {
  static auto* cv = new std::condition_variable_any;
  return *cv;
}

// The callbacks this thread is running, innermost first (a callback may cancel another token):
// a registration dropped by the thread that runs its callback must not wait for itself.
struct RunningHere {
  const Node* node;
  std::uint64_t id;
  const RunningHere* outer;
};
thread_local const RunningHere* running_here = nullptr;

bool runs_here(const Node* n, std::uint64_t id) {
  for (const RunningHere* r = running_here; r != nullptr; r = r->outer) {
    if (r->node == n && r->id == id) return true;
  }
  return false;
}

void cancel_node(const std::shared_ptr<Node>& n) {
  std::vector<std::weak_ptr<Node>> kids;
  std::vector<detail::WaitList::Entry> wake;
  {
    std::lock_guard lk(n->mutex);
    if (n->is_cancelled.load(std::memory_order_relaxed)) return;
    n->is_cancelled.store(true, std::memory_order_release);
    n->callback_id = 0;
    kids.swap(n->children);
    wake = n->waiters.take_all();
  }
  detail::complete_all(std::move(wake), {});
  // One callback at a time, taken out under the lock and destroyed before the next: a
  // registration dropped meanwhile either removes its callback before it runs or waits for it.
  for (;;) {
    std::function<void()> f;
    RunningHere here{n.get(), 0, running_here};
    {
      std::lock_guard lk(n->mutex);
      if (n->callbacks.empty()) break;
      n->callback_id = here.id = n->callbacks.front().first;
      f = std::move(n->callbacks.front().second);
      n->callbacks.erase(n->callbacks.begin());
    }
    {
      struct Leave {
        const RunningHere* outer;
        ~Leave() { running_here = outer; }
      } leave{here.outer};
      running_here = &here;
      f();
      f = nullptr;
    }
    {
      std::lock_guard lk(n->mutex);
      n->callback_id = 0;
    }
    callback_finished().notify_all();
  }
  for (auto& w : kids) {
    if (auto k = w.lock()) cancel_node(k);
  }
}
}  // namespace

void CancellationToken::cancel() const { cancel_node(node_); }

bool CancellationToken::is_cancelled() const {
  return node_->is_cancelled.load(std::memory_order_acquire);
}

bool CancellationToken::IsCancelled::operator()() const {
  return node->is_cancelled.load(std::memory_order_relaxed);
}

CancellationToken::Wait CancellationToken::cancelled_wait() const {
  return detail::park(node_, &Node::waiters, 0, IsCancelled{node_.get()});
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto wait = cancelled_wait();
  co_await std::move(wait);
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> f) const {
  Registration reg;
  {
    std::lock_guard lk(node_->mutex);
    if (!node_->is_cancelled.load(std::memory_order_relaxed)) {
      reg.node_ = node_;
      reg.id_ = node_->callback_id++;
      node_->callbacks.emplace_back(reg.id_, std::move(f));
      return reg;
    }
  }
  f();
  return reg;
}

void CancellationToken::Registration::reset() {
  if (auto n = node_.lock()) {
    std::unique_lock lk(n->mutex);
    std::erase_if(n->callbacks, [&](const auto& c) { return c.first == id_; });
    callback_finished().wait(lk, [&] {
      return !n->is_cancelled.load(std::memory_order_relaxed) || n->callback_id != id_ ||
             runs_here(n.get(), id_);
    });
  }
  node_.reset();
}

namespace {

// What one wait of `until_cancelled` shares with the token's callback: the signal bound to the
// operation's own thread, and whether the token fired it. Both are touched only on the waiting
// coroutine's executor.
struct UntilCancelled {
  boost::asio::cancellation_signal signal;
  bool token_fired = false;
};

// Forwards the waiting coroutine's own cancellation into the operation while it runs, and stops
// forwarding however the wait ends.
class ForwardCancellation {
 public:
  ForwardCancellation(boost::asio::cancellation_slot slot, const std::shared_ptr<UntilCancelled>& st)
      : slot_(slot) {
    if (slot_.is_connected()) {
      slot_.assign([st](boost::asio::cancellation_type t) { st->signal.emit(t); });
    }
  }
  ForwardCancellation(const ForwardCancellation&) = delete;
  ForwardCancellation& operator=(const ForwardCancellation&) = delete;
  ~ForwardCancellation() {
    if (slot_.is_connected()) slot_.clear();
  }

 private:
  boost::asio::cancellation_slot slot_;
};

// Whether the operation's exception is the cancellation that the token asked for.
bool cancelled_by_token(const UntilCancelled& st, const std::exception_ptr& e) {
  if (!st.token_fired) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

// The op runs as a thread of its own whose cancellation slot this wait owns: the token's cancel
// and the caller's own cancellation both emit into it. Racing the op with a second thread that
// waits for the token (Asio's `||`) costs a parallel group and two threads per wait, and an idle
// peer's watchdog waits like this all the time.
boost::asio::awaitable<bool> until_cancelled(const CancellationToken& token,
                                             boost::asio::awaitable<void> op) {
  namespace asio = boost::asio;
  if (token.is_cancelled()) co_return false;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<UntilCancelled>();
  // The signal may only be emitted where the operation runs.
  auto registration = token.on_cancel([st, ex] {
    asio::post(ex, [st] {
      st->token_fired = true;
      st->signal.emit(asio::cancellation_type::all);
    });
  });
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  ForwardCancellation forward(outer.slot(), st);
  auto [e] = co_await asio::co_spawn(
      ex, std::move(op),
      asio::bind_cancellation_slot(st->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (!e) co_return true;
  if (cancelled_by_token(*st, e)) co_return false;
  std::rethrow_exception(e);
}

}  // namespace vardel::runtime
