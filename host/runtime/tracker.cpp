/*
 * Counts live tasks through tokens and lets parked waiters go once the tracker is closed and the
 * count is zero. token() raises the count and the token's destructor lowers it; whichever of
 * close() and the last token comes second takes the waiters. Both empty the list under the mutex
 * and complete it after the unlock, so a completion may lock the tracker again.
 */
#include "runtime/tracker.hpp"

namespace vardel::runtime {

namespace asio = boost::asio;

TaskTracker::TaskTracker() : st_(std::make_shared<State>()) {}

TaskTracker::Token::~Token() {
  // A moved-from token holds no state, so a move does not lower the count twice.
  if (!st_) return;
  std::vector<detail::WaitList::Entry> wake;
  {
    std::lock_guard lk(st_->mutex);
    if (--st_->count == 0 && st_->closed) wake = st_->waiters.take_all();
  }
  detail::complete_all(std::move(wake), {});
}

TaskTracker::Token TaskTracker::token() const {
  std::lock_guard lk(st_->mutex);
  ++st_->count;
  return Token(st_);
}

// The token lives in the task's first frame, so the count drops when the frame goes, whether the
// task ran to its end, unwound, or was destroyed unstarted.
TaskHandle TaskTracker::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) const {
  return detail::spawn_counted(ex, std::move(task), token());
}

void TaskTracker::spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) const {
  detail::spawn_detached_counted(ex, std::move(task), token());
}

void TaskTracker::close() const {
  std::vector<detail::WaitList::Entry> wake;
  {
    std::lock_guard lk(st_->mutex);
    st_->closed = true;
    if (st_->count == 0) wake = st_->waiters.take_all();
  }
  detail::complete_all(std::move(wake), {});
}

void TaskTracker::reopen() const {
  std::lock_guard lk(st_->mutex);
  st_->closed = false;
}

bool TaskTracker::is_closed() const {
  std::lock_guard lk(st_->mutex);
  return st_->closed;
}

std::size_t TaskTracker::len() const {
  std::lock_guard lk(st_->mutex);
  return st_->count;
}

asio::awaitable<void> TaskTracker::wait() const {
  // The frame keeps its own share of the state, since the predicate holds only a bare pointer.
  auto st = st_;
  auto wait =
      detail::park(st, &State::waiters, 0, [p = st.get()] { return p->closed && p->count == 0; });
  co_await std::move(wait);
}

}  // namespace vardel::runtime
