// Cancellation tokens that form a tree.
//
// A token is a shared handle: copies are the same token. `child_token()` makes a new token below
// it. Cancelling a token cancels it and every token below it, at once and for good; it never
// touches the tokens above it or beside it. A child made from a cancelled token is born cancelled.
// A parent does not keep its children alive; a child does not keep its parent alive.
//
// Waiting: `co_await token.cancelled()` returns once the token is cancelled (at once when it
// already is). The wait is itself cancellable through Asio's cancellation slot and then throws
// system_error(operation_aborted). `cancelled_wait()` gives the same wait as an operation to keep
// and await in place. `until_cancelled(token, op)` runs `op` and ends it early when
// the token is cancelled: it gives the op's result, or none when the token won.
//
// `on_cancel(f)` runs `f` once when the token is cancelled (immediately, on the calling thread,
// when it already is); `f` runs on the thread that cancels and must be short and must not block.
// Dropping the returned Registration unregisters `f`. When `f` is running on another thread at
// that moment, the drop waits until it has returned and been destroyed, so that nothing `f` holds
// (an executor, a handle) outlives its registration; `f` dropping its own registration does not
// wait.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/detail/wait_list.hpp"
#include "runtime/word_mutex.hpp"

namespace vardel::runtime {

class CancellationToken {
 public:
  struct Node;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& o) noexcept {
      reset();
      node_ = std::move(o.node_);
      id_ = o.id_;
      return *this;
    }
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancellationToken;
    std::weak_ptr<Node> node_;
    std::uint64_t id_ = 0;
  };

  CancellationToken();  // a new root token, not cancelled

  CancellationToken child_token() const;
  void cancel() const;
  bool is_cancelled() const;
  boost::asio::awaitable<void> cancelled() const;

  // The same wait as an operation that the awaiting coroutine keeps in its own frame (`auto wait
  // = token.cancelled_wait(); co_await std::move(wait);`): a wait as long as a connection then
  // leaves no frame of its own behind while it lasts.
  struct IsCancelled {
    const Node* node;
    bool operator()() const;
  };
  using Wait = detail::ParkOp<Node, IsCancelled>;
  Wait cancelled_wait() const;
  [[nodiscard]] Registration on_cancel(std::function<void()> f) const;

  bool operator==(const CancellationToken& o) const { return node_ == o.node_; }

 private:
  explicit CancellationToken(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

struct CancellationToken::Node {
  // A word, not a std::mutex: a connection makes about ten tokens and keeps them while it lives.
  WordMutex mutex;
  // Set under `mutex`, once; read without it by `is_cancelled()`, which every message of a
  // connection's tasks asks.
  std::atomic<bool> is_cancelled{false};
  std::vector<std::weak_ptr<Node>> children;
  detail::WaitList waiters;
  // A vector, not a deque: an empty deque still holds a map and a block (some 600 bytes), and a
  // connection makes several tokens that mostly never get a callback.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // Until the cancel: the id the next callback gets. From the cancel on, when no callback is
  // added any more: the callback that the cancel is running (0: none). One word for both keeps the
  // node in a 96-byte block with its count, not 112, and a connection keeps several tokens.
  //
  // A registration dropped while its callback runs waits for it on one condition shared by every
  // token (`callback_finished`), unless its own thread is the one running it: that wait is rare,
  // and a token is made for every connection and several of its tasks.
  std::uint64_t callback_id = 1;
};

// Runs `op` until it ends or `token` is cancelled, whichever comes first; cancelling ends `op` at
// its current wait. Returns the op's value, or none when the token was cancelled first.
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(const CancellationToken& token,
                                                         boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || token.cancelled());
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// The same for an op without a value: true when the op ended first.
boost::asio::awaitable<bool> until_cancelled(const CancellationToken& token,
                                             boost::asio::awaitable<void> op);

}  // namespace vardel::runtime
