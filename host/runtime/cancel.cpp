#include "runtime/cancel.hpp"

#include <algorithm>
#include <condition_variable>

namespace vardel::runtime {

using Node = CancellationToken::Node;

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<Node>();
  std::lock_guard lk(node_->mutex);
  if (node_->is_cancelled) {
    child->is_cancelled = true;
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

void cancel_node(const std::shared_ptr<Node>& n) {
  std::vector<std::weak_ptr<Node>> kids;
  std::vector<detail::WaitList::Entry> wake;
  {
    std::lock_guard lk(n->mutex);
    if (n->is_cancelled) return;
    n->is_cancelled = true;
    kids.swap(n->children);
    wake = n->waiters.take_all();
  }
  detail::complete_all(std::move(wake), {});
  // One callback at a time, taken out under the lock and destroyed before the next: a
  // registration dropped meanwhile either removes its callback before it runs or waits for it.
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lk(n->mutex);
      if (n->callbacks.empty()) break;
      n->running = n->callbacks.front().first;
      n->running_on = std::this_thread::get_id();
      f = std::move(n->callbacks.front().second);
      n->callbacks.erase(n->callbacks.begin());
    }
    f();
    f = nullptr;
    {
      std::lock_guard lk(n->mutex);
      n->running = 0;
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
  std::lock_guard lk(node_->mutex);
  return node_->is_cancelled;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto n = node_;
  auto wait = detail::park(n, &Node::waiters, 0, [p = n.get()] { return p->is_cancelled; });
  co_await std::move(wait);
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> f) const {
  Registration reg;
  {
    std::lock_guard lk(node_->mutex);
    if (!node_->is_cancelled) {
      reg.node_ = node_;
      reg.id_ = node_->next_callback++;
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
      return n->running != id_ || n->running_on == std::this_thread::get_id();
    });
  }
  node_.reset();
}

boost::asio::awaitable<bool> until_cancelled(const CancellationToken& token,
                                             boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || token.cancelled());
  co_return r.index() == 0;
}

}  // namespace vardel::runtime
