#include "runtime/detail/wait_list.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/one_thread.hpp"

namespace vardel::runtime::detail {

void BlockingWait::signal(error_code e) {
  // Notified under the mutex: once the waiter sees `done` it returns, and this goes with it.
  std::lock_guard lk(mutex);
  done = true;
  ec = e;
  cv.notify_all();
}

error_code BlockingWait::wait() {
  std::unique_lock lk(mutex);
  cv.wait(lk, [&] { return done; });
  return ec;
}

void WaitList::push(Node& n) {
  n.prev = tail_;
  n.next = nullptr;
  n.linked = true;
  if (tail_ != nullptr) {
    tail_->next = &n;
  } else {
    head_ = &n;
  }
  tail_ = &n;
}

bool WaitList::unlink(Node& n) {
  if (!n.linked) return false;
  if (n.prev != nullptr) {
    n.prev->next = n.next;
  } else {
    head_ = n.next;
  }
  if (n.next != nullptr) {
    n.next->prev = n.prev;
  } else {
    tail_ = n.prev;
  }
  n.prev = n.next = nullptr;
  n.linked = false;
  return true;
}

std::size_t WaitList::size() const {
  std::size_t n = 0;
  for (const Node* p = head_; p != nullptr; p = p->next) ++n;
  return n;
}

namespace {
WaitList::Entry take_entry(WaitList::Node& n) {
  return WaitList::Entry{n.tag, n.take_handler(), n.take_blocking()};
}
}  // namespace

WaitList::Entry WaitList::pop_front() {
  Node& n = *head_;
  unlink(n);
  return take_entry(n);
}

std::vector<WaitList::Entry> WaitList::take_all() {
  std::vector<Entry> out;
  out.reserve(size());
  while (head_ != nullptr) out.push_back(pop_front());
  return out;
}

WaitList::~WaitList() {
  while (head_ != nullptr) {
    // The handler owns the frame that holds the node: the node is done with before it goes.
    Entry e = pop_front();
  }
}

void WaitList::Chain::complete(error_code ec) {
  while (head_ != nullptr) {
    // Everything the node holds is taken before its waiter is woken: the waiter may resume on
    // another thread at once, and its node goes with its frame.
    Node* n = std::exchange(head_, head_->next);
    detail::complete(take_entry(*n), ec);
  }
}

namespace {

namespace asio = boost::asio;

// The waiters woken on one event loop, by its own thread, and not resumed yet. Touched only by
// that thread (and by the context's shutdown, once the thread has stopped).
class ReadyList final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ReadyList(asio::execution_context& ctx) : service(ctx) {}

  void add(AwaitHandler h, const asio::io_context::executor_type& ex) {
    pending_.emplace_back(std::move(h));
    if (posted_) return;
    posted_ = true;
    asio::post(ex, [this, ex] { drain(ex); });
  }

 private:
  // Resumptions per turn of the loop; the rest wait for the next turn, behind the sockets.
  static constexpr std::size_t kPerTurn = 1024;

  void drain(const asio::io_context::executor_type& ex) {
    // Waiters woken while this runs join it: a hand-off from task to task to socket completes
    // within one turn. Each is moved out before it runs, since it may add to the list.
    std::size_t i = 0;
    for (; i < pending_.size() && i < kPerTurn; ++i) {
      AwaitHandler h = std::move(*pending_[i]);
      pending_[i].reset();
      std::move(h)(error_code{});
    }
    if (i == pending_.size()) {
      pending_.clear();
      posted_ = false;
      return;
    }
    std::vector<std::optional<AwaitHandler>> rest;
    rest.reserve(pending_.size() - i);
    for (; i < pending_.size(); ++i) rest.emplace_back(std::move(*pending_[i]));
    pending_ = std::move(rest);
    asio::post(ex, [this, ex] { drain(ex); });
  }

  // Handlers not resumed by the time the context shuts down go with it, as posted ones do.
  void shutdown() override {
    pending_.clear();
    posted_ = false;
  }

  std::vector<std::optional<AwaitHandler>> pending_;
  bool posted_ = false;
};

// The ready list of the event loop this thread runs, when `ex` is that loop's executor.
ReadyList* ready_list_here(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  if (io == nullptr || !io->running_in_this_thread()) return nullptr;
  // A thread runs one context at a time, nearly always the same one: remember what it was.
  thread_local const asio::execution_context* known = nullptr;
  thread_local ReadyList* list = nullptr;
  auto& ctx = io->context();
  if (&ctx != known) {
    known = &ctx;
    list = runs_on_one_thread(ex) ? &asio::use_service<ReadyList>(ctx) : nullptr;
  }
  return list;
}

}  // namespace

void resume(AwaitHandler h, error_code ec) {
  auto ex = h.get_executor();
  if (!ec) {
    if (auto* list = ready_list_here(ex)) {
      list->add(std::move(h), *ex.target<asio::io_context::executor_type>());
      return;
    }
  }
  // The slot is left as it is: a coroutine's handler clears its own slot when it resumes, and a
  // handler left behind in any other slot only finds its waiter gone.
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

void complete(WaitList::Entry entry, error_code ec) {
  if (entry.blocking) {
    entry.blocking->signal(ec);
  } else if (entry.handler) {
    resume(std::move(*entry.handler), ec);
  }
}

void complete_all(std::vector<WaitList::Entry> entries, error_code ec) {
  for (auto& e : entries) complete(std::move(e), ec);
}


}  // namespace vardel::runtime::detail
