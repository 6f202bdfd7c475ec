// The pool for blocking work (disk, file copies, image work) and `spawn_blocking`.
//
// `co_await spawn_blocking(f)` runs `f()` on a pool thread and resumes the awaiting coroutine on
// its own executor with `f`'s result. The Asio workers are never blocked by `f`.
//
// Failures are values: the result is `Result<R, TaskFailure>`; an exception escaping `f` becomes
// TaskFailure::panicked with its message. When the awaiting coroutine is cancelled (an aborted
// task, a deadline in `op || timer`), the wait ends at once with TaskFailure::cancelled while `f`
// runs on to its end; its result is then dropped. Nothing stops a callable once it has started.
// When the awaiting coroutine's execution context shuts down first, the wait goes with the
// context's other pending handlers (the coroutine is never resumed) and the result is dropped.
//
// Ownership, the one rule for blocking work: `f` owns everything it uses. Capture by value, by
// move or by shared ownership, never a reference to the caller's locals or arguments: a caller
// that is cancelled resumes (and may unwind its frame) while `f` is still running. A caller that
// must lend `f` something borrowed waits for `f` itself instead of relying on this wait.
// Whatever `f` holds is destroyed on the pool thread, which is where a last database handle or
// file should be dropped anyway. The caller's executor is always released on the caller's side.
//
// Thread safety: all functions may be called from any thread.
//
// With g++ 12, pass a named callable (`auto job = [...]{}; co_await spawn_blocking(job);`): a
// lambda temporary with captures that own memory, written inside the co_await expression, is
// destroyed twice by that compiler's coroutine lowering.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"
#include "runtime/detail/wait_list.hpp"

namespace vardel::runtime {

struct TaskFailure {
  enum class Kind { panicked, cancelled };
  Kind kind = Kind::panicked;
  std::string message;
  // "task panicked: <message>" or "task was cancelled".
  std::string text() const;
};

// A pool of at most `threads` threads that come and go with the work: a thread is made when a job
// finds none idle, and one that has found no job for `idle_keep` ends. The thread that went idle
// last takes the next job, so a trickle of work keeps few threads, and the others end. A thread
// that has ended gives its stack's pages back, and libraries that keep state per thread (the
// databases' per-thread slots) let go of it then.
//
// A job whose thread cannot be made (the system refuses one) waits for the next thread that
// becomes free or is made; with none running, it waits for the next post.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads,
                        std::chrono::milliseconds idle_keep = std::chrono::seconds(5));
  // Stops the pool: work not yet started is dropped, running work is waited for.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The most threads the pool runs at once.
  std::size_t threads() const { return max_threads_; }
  // The threads it runs now (idle ones included).
  std::size_t live_threads() const;
  bool running_in_this_thread() const;
  // Waits until every queued callable has run, jobs they posted included, and the threads have
  // ended. The pool then runs nothing more: what is posted later stays queued until the pool goes.
  void join();

  // Runs `f()` on a pool thread, counted until it ends (see `wait_idle`). `f` owns what it uses.
  template <class F>
  void post(F f) {
    busy_.fetch_add(1);
    execute([this, f = std::move(f)]() mutable {
      struct Done {
        BlockingPool* pool;
        ~Done() { pool->job_ended(); }
      } done{this};
      // Whatever the job holds (a database handle, say) goes before it counts as ended, so that
      // nothing of it is let go after `wait_idle` returned at the end of the process.
      F job = std::move(f);
      job();
    });
  }
  // Runs `f()` on a pool thread without counting it for `wait_idle`: for work that the end of
  // the process need not wait for. `f` owns what it uses.
  template <class F>
  void execute(F f) {
    struct Held final : Job {
      explicit Held(F&& g) : f(std::move(g)) {}
      void run() override { f(); }
      F f;
    };
    push(std::make_unique<Held>(std::move(f)));
  }
  // Waits until every job handed to `post` (and to spawn_blocking) has ended, jobs they posted
  // included, or until `limit` passed; true when none is left. For the end of the process.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
    Job* next = nullptr;
  };
  struct Idle;

  void push(std::unique_ptr<Job> job);
  void work(std::list<std::thread>::iterator self);
  void job_ended();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_keep_;
  mutable std::mutex mutex_;
  // Guarded by `mutex_`: the queue (oldest first, owned), the threads, the idle ones (the one
  // that went idle last first).
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  std::list<std::thread> workers_;
  Idle* idle_ = nullptr;
  // A thread that has left its work but may still be ending: the next one to leave joins it.
  std::thread ended_;
  bool joining_ = false;
  bool stopped_ = false;
  std::condition_variable all_left_;

  std::atomic<std::size_t> busy_{0};
  std::mutex idle_mutex_;
  std::condition_variable idle_done_;
};

// The process-wide pool (made on first use; up to 64 threads, which is plenty for a few rooms'
// disk work and the odd thread waiting for a document lock; an idle one ends after 5 s).
BlockingPool& default_blocking_pool();

// The pool for the work that opens, writes and closes the rooms' databases (made on first use; a
// few threads, an idle one ending after 2 s). RocksDB keeps state per thread for every database
// open at once, and its open and close run deep into the stack: spread over the 64 threads of the
// default pool, every one of them would keep its share of both after the databases have closed,
// and a thread of this pool keeps it only until it ends. A job here may wait for a
// lock or for a job that is running, never for a job of this pool that has not started: with so
// few threads, that one may be queued behind the waiter.
BlockingPool& database_pool();

// Whether the calling thread is one of the two pools' above (a blocking job), not an event loop.
bool on_blocking_pool();

namespace detail {

struct PoolWait;

// The waits still parked on the pool by the coroutines of one execution context. When that
// context shuts down (a test's teardown, the end of a process whose blocking work outlived its
// workers) it drops them with its other pending handlers: a result delivered later would be
// posted into a context that is gone. The callable runs on to its end and its result is dropped.
struct PoolWaits {
  std::mutex mutex;
  bool closed = false;
  PoolWait* head = nullptr;
};

// One parked wait, linked into its context's `PoolWaits` while its waiter is in it. All of
// it is guarded by that mutex.
struct PoolWait {
  std::shared_ptr<PoolWaits> waits;
  PoolWait* prev = nullptr;
  PoolWait* next = nullptr;
  bool linked = false;

  virtual ~PoolWait() = default;
  // The waiter, moved out into something that destroys it, for the context's end.
  virtual std::shared_ptr<void> take_erased() = 0;

  void link() {
    next = waits->head;
    if (next) next->prev = this;
    prev = nullptr;
    waits->head = this;
    linked = true;
  }
  void unlink() {
    if (!linked) return;
    if (prev) prev->next = next; else waits->head = next;
    if (next) next->prev = prev;
    prev = next = nullptr;
    linked = false;
  }
};

// The execution context's end of it: its shutdown takes every wait still parked.
class PoolWaitService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit PoolWaitService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), waits(std::make_shared<PoolWaits>()) {}
  const std::shared_ptr<PoolWaits> waits;

 private:
  void shutdown() override;
};

template <class R>
struct BlockingOp final : PoolWait {
  using Handler = boost::asio::any_completion_handler<void(Result<R, TaskFailure>)>;
  // The waiting coroutine's handler and the executor it resumes on (taken before erasure: an
  // erased completion executor cannot be told never to run inline). Taken out together, so that
  // whoever drops the op last holds nothing of the caller's context.
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;
  };
  std::optional<Waiter> waiter;

  std::shared_ptr<void> take_erased() override {
    if (!waiter) return nullptr;
    auto w = std::make_shared<Waiter>(std::move(*waiter));
    waiter.reset();
    return w;
  }
  // Under `waits->mutex`.
  std::optional<Waiter> take() {
    std::optional<Waiter> w = std::move(waiter);
    waiter.reset();
    unlink();
    return w;
  }
  ~BlockingOp() override {
    if (!waits) return;
    std::optional<Waiter> left;
    std::lock_guard lk(waits->mutex);
    left = take();
  }
};

// Called where a pool thread has posted a completion and still holds copies of the caller's
// executor (tests widen that moment to show that the caller waits it out).
inline std::atomic<void (*)()> after_post_for_test{nullptr};

// Posts the result to the waiter's executor. The caller's executor (a strand, whose state belongs
// to its execution context) must be let go of on the caller's side: once the caller has resumed,
// its context may be destroyed at any moment, and a copy dropped later on a pool thread would
// touch freed memory. So the completion carries the waiter's own copy (`keep`, dropped with the
// completion on the caller's executor), and it starts only after this thread has dropped every
// copy that posting made.
template <class R>
void deliver(typename BlockingOp<R>::Waiter w, Result<R, TaskFailure> r) {
  auto gate = std::make_shared<std::mutex>();
  std::unique_lock posting(*gate);
  {
    const boost::asio::any_io_executor ex = w.executor;
    boost::asio::post(ex, [h = std::move(w.handler), r = std::move(r),
                           keep = std::move(w.executor), gate]() mutable {
      { std::lock_guard wait_for_poster(*gate); }
      (void)keep;
      std::move(h)(std::move(r));
    });
    if (auto hook = after_post_for_test.load()) hook();
  }
  posting.unlock();
}

// Ends the wait with `r`, unless it has ended already (cancelled, or dropped with its context).
// The post happens under the context's lock of its waits, so the context cannot shut down in the
// middle of it; a result that goes nowhere is dropped after that lock.
template <class R>
void finish(BlockingOp<R>& op, Result<R, TaskFailure>& r) {
  std::lock_guard lk(op.waits->mutex);
  if (auto w = op.take()) deliver<R>(std::move(*w), std::move(r));
}

template <class R, class F>
Result<R, TaskFailure> run_catching(F& f) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return tl::unexpected(TaskFailure{TaskFailure::Kind::panicked, e.what()});
  } catch (...) {
    return tl::unexpected(TaskFailure{TaskFailure::Kind::panicked, "unknown exception"});
  }
}
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<Result<R, TaskFailure>> spawn_blocking(BlockingPool& pool, F f) {
  auto init = [&pool, f = std::move(f)](auto handler) mutable {
    auto op = std::make_shared<detail::BlockingOp<R>>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor ex(
        boost::asio::get_associated_executor(handler, boost::asio::system_executor()));
    op->waits = boost::asio::use_service<detail::PoolWaitService>(
                    boost::asio::query(ex, boost::asio::execution::context))
                    .waits;
    {
      std::lock_guard lk(op->waits->mutex);
      // A context already shut down resumes nothing: the handler goes here, unresumed.
      if (!op->waits->closed) {
        op->waiter.emplace(typename detail::BlockingOp<R>::Waiter{
            typename detail::BlockingOp<R>::Handler(std::move(handler)), std::move(ex)});
        op->link();
      }
    }
    if (slot.is_connected()) {
      slot.assign(
          [weak = std::weak_ptr<detail::BlockingOp<R>>(op)](boost::asio::cancellation_type) {
            if (auto o = weak.lock()) {
              Result<R, TaskFailure> r = tl::unexpected(TaskFailure{TaskFailure::Kind::cancelled, {}});
              detail::finish<R>(*o, r);
            }
          });
    }
    pool.post([op, f = std::move(f)]() mutable {
      auto r = detail::run_catching<R>(f);
      detail::finish<R>(*op, r);
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result<R, TaskFailure>)>(
      std::move(init), boost::asio::use_awaitable);
}

template <class F>
auto spawn_blocking(F&& f) {
  return spawn_blocking(default_blocking_pool(), std::forward<F>(f));
}

}  // namespace vardel::runtime
