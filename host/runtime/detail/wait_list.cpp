#include "runtime/detail/wait_list.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace vardel::runtime::detail {

void BlockingWait::signal(error_code e) {
  {
    std::lock_guard lk(mutex);
    done = true;
    ec = e;
  }
  cv.notify_all();
}

error_code BlockingWait::wait() {
  std::unique_lock lk(mutex);
  cv.wait(lk, [&] { return done; });
  return ec;
}

std::uint64_t WaitList::push(int tag, ErasedWait h) {
  const auto id = next_id_++;
  entries_.push_back(Entry{id, tag, std::move(h), nullptr});
  return id;
}

std::uint64_t WaitList::push_blocking(int tag, std::shared_ptr<BlockingWait> b) {
  const auto id = next_id_++;
  entries_.push_back(Entry{id, tag, ErasedWait{}, std::move(b)});
  return id;
}

std::optional<WaitList::Entry> WaitList::remove(std::uint64_t id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      Entry e = std::move(*it);
      entries_.erase(it);
      return e;
    }
  }
  return std::nullopt;
}

WaitList::Entry WaitList::pop_front() {
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}

std::vector<WaitList::Entry> WaitList::take_all() {
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (auto& e : entries_) out.push_back(std::move(e));
  entries_.clear();
  return out;
}

void post_completion(ErasedWait w, error_code ec) {
  auto ex = w.executor;
  boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable {
    // The slot is left as it is: a coroutine's handler clears its own slot when it resumes, and a
    // handler left behind in any other slot only finds its waiter gone.
    std::move(h)(ec);
  });
}

void complete(WaitList::Entry entry, error_code ec) {
  if (entry.blocking) {
    entry.blocking->signal(ec);
  } else if (entry.wait.handler) {
    post_completion(std::move(entry.wait), ec);
  }
}

void complete_all(std::vector<WaitList::Entry> entries, error_code ec) {
  for (auto& e : entries) complete(std::move(e), ec);
}

}  // namespace vardel::runtime::detail
