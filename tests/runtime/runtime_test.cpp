#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "runtime/detached.hpp"
#include "runtime/loops.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardel::runtime;

namespace {

// Runs a test coroutine on a 4-thread context and waits for it (with a bound).
template <class F>
void run(F body) {
  asio::thread_pool ctx(4);
  auto fut = asio::co_spawn(asio::make_strand(ctx.get_executor()), body(), asio::use_future);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready) << "test coroutine hung";
  fut.get();
  ctx.join();
}

// Lets other tasks run for a moment (they only need a few hops).
asio::awaitable<void> settle() { co_await sleep_for(20ms); }

TEST(RwLock, WaitingWriterHoldsBackLaterReadersAndOrderIsFifo) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto lock = std::make_shared<RwLock<std::vector<std::string>>>();
    auto first = co_await lock->read();
    std::vector<TaskHandle> tasks;
    auto add = [&](std::string name, bool write) {
      tasks.push_back(spawn(ex, [](auto l, std::string n, bool w) -> asio::awaitable<void> {
        if (w) {
          auto g = co_await l->write();
          g->push_back(n);
        } else {
          auto g = co_await l->read();
          // readers log through a write after they were let in; order of entry is what counts
          g.release();
          auto wg = co_await l->write();
          wg->push_back(n);
        }
      }(lock, std::move(name), write)));
    };
    add("w1", true);
    co_await settle();
    EXPECT_FALSE(lock->try_read().has_value()) << "a reader jumped a waiting writer";
    add("r2", false);
    co_await settle();
    first.release();
    for (int i = 0; i < 100 && !(tasks[0].is_finished() && tasks[1].is_finished()); ++i) {
      co_await settle();
    }
    auto g = co_await lock->read();
    EXPECT_EQ(*g, (std::vector<std::string>{"w1", "r2"}));
  });
}

TEST(Mutex, AbortedWaiterLeavesQueueAndNextWaiterGetsLock) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto m = std::make_shared<Mutex<int>>(0);
    auto held = co_await m->lock();
    auto a = spawn(ex, [](auto mm) -> asio::awaitable<void> {
      auto g = co_await mm->lock();
      *g += 100;  // must never run
    }(m));
    auto b = spawn(ex, [](auto mm) -> asio::awaitable<void> {
      auto g = co_await mm->lock();
      *g += 1;
    }(m));
    co_await settle();
    EXPECT_EQ(m->waiting(), 2u);
    a.abort();
    co_await settle();
    EXPECT_TRUE(a.is_finished());
    EXPECT_EQ(m->waiting(), 1u);
    held.release();
    co_await settle();
    EXPECT_TRUE(b.is_finished());
    auto g = co_await m->lock();
    EXPECT_EQ(*g, 1);
  });
}

TEST(RwLock, BlockingReaderFromPoolThreadWaitsForAsyncWriter) {
  run([]() -> asio::awaitable<void> {
    auto lock = std::make_shared<RwLock<int>>(1);
    auto w = co_await lock->write();
    std::atomic<int> seen{0};
    std::thread t([&] { seen = *lock->blocking_read(); });
    co_await settle();
    EXPECT_EQ(seen.load(), 0);
    *w = 7;
    w.release();
    t.join();
    EXPECT_EQ(seen.load(), 7);
  });
}

TEST(Broadcast, EveryReceiverGetsEveryMessageAndSlotsAreFreed) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx1] = broadcast_channel<int>(8);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.send(1), 2u);
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(*co_await rx1.recv(), 1);
    EXPECT_EQ(*co_await rx1.recv(), 2);
    EXPECT_EQ(tx.held(), 2u);
    EXPECT_EQ(*co_await rx2.recv(), 1);
    EXPECT_EQ(tx.held(), 1u);
    EXPECT_EQ(*co_await rx2.recv(), 2);
    EXPECT_EQ(tx.held(), 0u);
    EXPECT_EQ(rx1.try_recv().error().kind, RecvError::Kind::empty);
  });
}

TEST(Broadcast, SlowReceiverIsToldHowManyItLagged) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = broadcast_channel<int>(4);
    for (int i = 0; i < 10; ++i) tx.send(i);
    auto r = co_await rx.recv();
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().kind, RecvError::Kind::lagged);
    EXPECT_EQ(r.error().skipped, 6u);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(*co_await rx.recv(), i);
  });
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndLastSenderClosesAfterDrain) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<BroadcastSender<int>> tx;
    tx.emplace(16);
    EXPECT_EQ(tx->send(1), 0u);
    auto rx = tx->subscribe();
    auto copy = *tx;
    tx->send(5);
    std::atomic<int> got{0};
    std::atomic<bool> closed{false};
    auto t = spawn(ex,
                   [](BroadcastReceiver<int>& r, std::atomic<int>& g,
                      std::atomic<bool>& c) -> asio::awaitable<void> {
                     for (;;) {
                       auto m = co_await r.recv();
                       if (!m) {
                         c = m.error().kind == RecvError::Kind::closed;
                         co_return;
                       }
                       g += *m;
                     }
                   }(rx, got, closed));
    co_await settle();
    EXPECT_EQ(got.load(), 5);
    tx.reset();
    co_await settle();
    EXPECT_FALSE(closed.load()) << "one sender is still there";
    { auto gone = std::move(copy); }
    co_await settle();
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(t.is_finished());
  });
}

TEST(BoundedQueue, SendWaitsWhenFullAndCloseEndsTheWait) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded_queue<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_EQ(tx.try_send(3).error().kind, SendError<int>::Kind::full);
    std::atomic<int> state{0};
    auto t = spawn(ex, [](QueueSender<int> s, std::atomic<int>& st) -> asio::awaitable<void> {
      auto r = co_await s.send(3);
      st = r ? 1 : 2;
      auto r2 = co_await s.send(4);
      auto r3 = co_await s.send(5);
      st = r2 && !r3 ? 3 : 4;
    }(tx, state));
    co_await settle();
    EXPECT_EQ(state.load(), 0);
    EXPECT_EQ(*co_await rx.recv(), 1);
    co_await settle();
    EXPECT_EQ(state.load(), 1);
    rx.close();
    co_await settle();
    EXPECT_EQ(state.load(), 4) << "send after close must fail at once";
    // queued messages stay receivable after close
    EXPECT_EQ(*co_await rx.recv(), 2);
    EXPECT_EQ(*co_await rx.recv(), 3);
  });
}

// A queue with a weight bound takes any message while it is empty, and otherwise only what keeps
// its weight within the bound; a waiting sender goes on once enough has been taken.
TEST(BoundedQueue, AWeightBoundHoldsBackWhatWouldPassIt) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded_queue<int>(8, 10, [](const int& v) { return static_cast<std::size_t>(v); });
    EXPECT_TRUE(tx.try_send(25));  // over the bound, into an empty queue
    EXPECT_EQ(tx.try_send(0).error().kind, SendError<int>::Kind::full);
    EXPECT_EQ(*co_await rx.recv(), 25);
    EXPECT_TRUE(tx.try_send(6));
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(tx.try_send(1).error().kind, SendError<int>::Kind::full);
    std::atomic<bool> sent{false};
    auto t = spawn(ex, [](QueueSender<int> s, std::atomic<bool>& done) -> asio::awaitable<void> {
      done = static_cast<bool>(co_await s.send(5));
    }(tx, sent));
    co_await settle();
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(*co_await rx.recv(), 6);  // 4 + 5 fit now
    co_await settle();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(*co_await rx.recv(), 4);
    EXPECT_EQ(*co_await rx.recv(), 5);
  });
}

TEST(BoundedQueue, RecvEndsWhenSendersAreGoneAndWaitEndsOnAbort) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto q = bounded_queue<int>(64);
    auto rx = std::move(q.second);
    {
      auto tx = std::move(q.first);
      tx.try_send(9);
    }
    EXPECT_EQ(*co_await rx.recv(), 9);
    EXPECT_FALSE((co_await rx.recv()).has_value());

    auto [tx2, rx2] = bounded_queue<int>(1);
    tx2.try_send(1);
    auto t =
        spawn(ex, [](QueueSender<int> s) -> asio::awaitable<void> { co_await s.send(2); }(tx2));
    co_await settle();
    EXPECT_FALSE(t.is_finished());
    t.abort();
    co_await settle();
    EXPECT_TRUE(t.is_finished());
    EXPECT_EQ(rx2.size(), 1u);
  });
}

// A queue and a broadcast channel that passed a burst along and emptied give its storage back;
// one passing single messages along keeps the little it needs for them.
TEST(BoundedQueue, AnEmptiedQueueOrChannelHoldsNoStorageForItsBurst) {
  run([]() -> asio::awaitable<void> {
    auto [qtx, qrx] = bounded_queue<int>(64);
    auto [btx, brx1] = broadcast_channel<int>(1024);
    auto brx2 = btx.subscribe();
    EXPECT_EQ(qrx.slots_allocated(), 0u);
    EXPECT_EQ(btx.slots_allocated(), 0u);
    for (int i = 0; i < 64; ++i) {
      EXPECT_TRUE(qtx.try_send(i));
      btx.send(i);
    }
    EXPECT_GE(qrx.slots_allocated(), 64u);
    EXPECT_GE(btx.slots_allocated(), 64u);
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(*qrx.try_recv(), i);
      EXPECT_EQ(*brx1.try_recv(), i);
    }
    EXPECT_EQ(qrx.slots_allocated(), 0u);
    EXPECT_GE(btx.slots_allocated(), 64u) << "the second receiver has not read them yet";
    for (int i = 0; i < 64; ++i) EXPECT_EQ(*brx2.try_recv(), i);
    EXPECT_EQ(btx.slots_allocated(), 0u);
    EXPECT_EQ(btx.held(), 0u);
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(qtx.try_send(i));
      btx.send(i);
      EXPECT_EQ(*qrx.try_recv(), i);
      EXPECT_EQ(*brx1.try_recv(), i);
      EXPECT_EQ(*brx2.try_recv(), i);
    }
    EXPECT_LE(qrx.slots_allocated(), 4u);
    EXPECT_LE(btx.slots_allocated(), 4u);
    co_return;
  });
}

// A receive also says what it left behind, under the same lock, so that a task can wait at once
// after taking the last message: what it says must match what a second look would find.
TEST(BoundedQueue, AReceiveSaysWhatItLeftBehind) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto q = bounded_queue<int>(3, 10, [](const int& v) { return static_cast<std::size_t>(v); });
    auto rx = std::move(q.second);
    std::optional<QueueSender<int>> tx(std::move(q.first));
    QueueLook look;
    EXPECT_FALSE(rx.try_recv(look));
    EXPECT_TRUE(look.empty);
    EXPECT_FALSE(look.drained);
    for (int v : {1, 2, 3}) EXPECT_TRUE(tx->try_send(v));
    // A sender waiting for room goes on once a batch take has made it.
    std::atomic<bool> sent{false};
    auto t = spawn(ex, [](QueueSender<int> s, std::atomic<bool>& done) -> asio::awaitable<void> {
      done = static_cast<bool>(co_await s.send(4));
    }(*tx, sent));
    co_await settle();
    EXPECT_FALSE(sent.load());
    std::vector<int> got;
    // Stops at `max`, and where `take` says no; the rest stays queued in order.
    EXPECT_EQ(rx.take_while([](const int& v) { return v < 3; }, [&](int&& v) { got.push_back(v); },
                            1, look),
              1u);
    EXPECT_FALSE(look.empty);
    EXPECT_EQ(rx.take_while([](const int& v) { return v < 3; }, [&](int&& v) { got.push_back(v); },
                            8, look),
              1u);
    EXPECT_FALSE(look.empty);
    co_await settle();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(rx.take_while([](const int&) { return true; }, [&](int&& v) { got.push_back(v); }, 8,
                            look),
              2u);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(look.empty);
    EXPECT_FALSE(look.drained) << "a sender is still there";
    EXPECT_TRUE(tx->try_send(5));
    tx.reset();
    EXPECT_EQ(*rx.try_recv(look), 5);
    EXPECT_TRUE(look.empty);
    EXPECT_TRUE(look.drained) << "the last sender is gone";

    auto [tx2, rx2] = bounded_queue<int>(4);
    EXPECT_TRUE(tx2.try_send(1));
    EXPECT_TRUE(tx2.try_send(2));
    rx2.close();
    EXPECT_EQ(*rx2.try_recv(look), 1);
    EXPECT_FALSE(look.empty);
    EXPECT_FALSE(look.drained);
    EXPECT_EQ(*rx2.try_recv(look), 2);
    EXPECT_TRUE(look.drained) << "closed and empty";

    auto [btx, brx] = broadcast_channel<int>(8);
    bool more = true;
    EXPECT_EQ(brx.try_recv(more).error().kind, RecvError::Kind::empty);
    EXPECT_FALSE(more);
    btx.send(1);
    btx.send(2);
    EXPECT_EQ(*brx.try_recv(more), 1);
    EXPECT_TRUE(more);
    EXPECT_EQ(*brx.try_recv(more), 2);
    EXPECT_FALSE(more);
    co_return;
  });
}

// The channel's ring keeps only what some receiver still wants: a receiver that keeps up never
// sees a lag however many messages pass, and one that falls behind by more than the capacity does,
// with the count, while the other goes on.
TEST(Broadcast, LagCountsStayExactWhileTheRingFollowsItsReaders) {
  run([]() -> asio::awaitable<void> {
    auto [tx, fast] = broadcast_channel<int>(8);
    auto slow = tx.subscribe();
    for (int i = 0; i < 5; ++i) tx.send(i);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*fast.try_recv(), i);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*slow.try_recv(), i);
    for (int i = 5; i < 20; ++i) {
      tx.send(i);
      EXPECT_EQ(*fast.try_recv(), i);
    }
    // slow was at 3; the ring keeps 12..19.
    auto r = slow.try_recv();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, RecvError::Kind::lagged);
      EXPECT_EQ(r.error().skipped, 9u);
    }
    for (int i = 12; i < 20; ++i) EXPECT_EQ(*slow.try_recv(), i);
    EXPECT_EQ(tx.held(), 0u);
    auto late = tx.subscribe();
    tx.send(20);
    EXPECT_EQ(*late.try_recv(), 20);
    EXPECT_EQ(*fast.try_recv(), 20);
    EXPECT_EQ(*slow.try_recv(), 20);
    co_return;
  });
}

TEST(CancellationToken, CancelReachesDescendantsNeverAncestorsOrSiblings) {
  CancellationToken root;
  auto a = root.child_token();
  auto b = root.child_token();
  auto a1 = a.child_token();
  auto a1x = a1.child_token();
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_TRUE(a1x.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_TRUE(a.child_token().is_cancelled());
  int called = 0;
  auto reg = b.on_cancel([&] { ++called; });
  {
    auto reg2 = b.on_cancel([&] { called += 100; });
  }
  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_EQ(called, 1);
}

TEST(CancellationToken, WaitersWakeAndUntilCancelledEndsTheOperation) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    CancellationToken root;
    auto child = root.child_token();
    std::atomic<bool> woke{false};
    spawn(ex, [](CancellationToken t, std::atomic<bool>& w) -> asio::awaitable<void> {
      co_await t.cancelled();
      w = true;
    }(child, woke));
    std::atomic<bool> finished{false};
    spawn(ex, [](CancellationToken t, std::atomic<bool>& f) -> asio::awaitable<void> {
      bool done = co_await until_cancelled(t, sleep_for(1h));
      f = !done;
    }(child, finished));
    co_await settle();
    EXPECT_FALSE(woke.load());
    root.cancel();
    co_await settle();
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(finished.load());
    auto v = co_await until_cancelled(CancellationToken{},
                                      []() -> asio::awaitable<int> { co_return 4; }());
    EXPECT_EQ(v, std::optional<int>(4));
    // Aborting the waiting task ends the operation too (the token is never cancelled), and an
    // operation that ends first gives true.
    CancellationToken quiet;
    std::atomic<bool> unwound{false};
    auto task = spawn(ex, [](CancellationToken t, std::atomic<bool>& u) -> asio::awaitable<void> {
      struct Mark {
        std::atomic<bool>& m;
        ~Mark() { m = true; }
      } mark{u};
      (void)co_await until_cancelled(t, sleep_for(1h));
    }(quiet, unwound));
    co_await settle();
    EXPECT_FALSE(unwound.load());
    task.abort();
    co_await settle();
    EXPECT_TRUE(unwound.load());
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(co_await until_cancelled(quiet, sleep_for(1ms)));
  });
}

// Takes a while to destroy and says when it is done: shows whether a drop waited for it.
struct SlowToDestroy {
  explicit SlowToDestroy(std::atomic<bool>* g) : gone(g) {}
  SlowToDestroy(const SlowToDestroy&) = delete;
  SlowToDestroy& operator=(const SlowToDestroy&) = delete;
  ~SlowToDestroy() {
    std::this_thread::sleep_for(30ms);
    *gone = true;
  }
  std::atomic<bool>* gone;
};

// A callback may hold what only lives as long as its registration (an executor of a context
// that goes once its tasks end): a registration dropped while the cancel runs its callback on
// another thread waits until the callback has returned and is destroyed. A callback dropping its
// own registration does not wait for itself.
TEST(CancellationToken, DroppingARegistrationWaitsForItsRunningCallback) {
  CancellationToken token;
  std::atomic<bool> running{false}, gone{false};
  auto held = std::make_shared<SlowToDestroy>(&gone);
  auto registration = std::make_unique<CancellationToken::Registration>(
      token.on_cancel([held, &running] {
        running = true;
        std::this_thread::sleep_for(50ms);
      }));
  held.reset();  // the callback holds the only copy now
  std::thread canceller([&token] { token.cancel(); });
  while (!running.load()) std::this_thread::yield();
  registration.reset();
  EXPECT_TRUE(gone.load()) << "the drop returned before the callback was done with";
  canceller.join();

  CancellationToken other;
  std::optional<CancellationToken::Registration> own;
  own.emplace(other.on_cancel([&own] { own.reset(); }));
  other.cancel();
  EXPECT_FALSE(own.has_value());
}

TEST(TaskTracker, WaitCompletesOnlyWhenClosedAndEmpty) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskTracker tracker;
    CancellationToken stop;
    auto waiter = [](CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); };
    // Tasks with a handle and without one count alike.
    for (int i = 0; i < 4; ++i) {
      if (i % 2 == 0) {
        tracker.spawn(ex, waiter(stop));
      } else {
        tracker.spawn_detached(ex, waiter(stop));
      }
    }
    co_await settle();
    EXPECT_EQ(tracker.len(), 4u);
    std::atomic<bool> done{false};
    spawn(ex, [](TaskTracker tr, std::atomic<bool>& d) -> asio::awaitable<void> {
      co_await tr.wait();
      d = true;
    }(tracker, done));
    stop.cancel();
    co_await settle();
    EXPECT_EQ(tracker.len(), 0u);
    EXPECT_FALSE(done.load()) << "not closed yet";
    tracker.close();
    co_await settle();
    EXPECT_TRUE(done.load());
  });
}

// An abort reaches a task however far it got: queued and not started yet (it never runs), running
// (it ends at its next wait) or waiting (it unwinds there). A failure is logged, an abort is not.
// A tracker counts a task until it has ended or was destroyed without running.
TEST(TaskHandle, AbortEndsATaskWhereverItIsAndOnlyFailuresAreLogged) {
  vardel::log::ScopedCapture capture;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Strands of their own on the pool, apart from the test's.
    const auto pool =
        ex.target<asio::strand<asio::thread_pool::executor_type>>()->get_inner_executor();
    struct Marks {
      std::atomic<bool> started{false}, unwound{false}, waiting{false}, go{false};
    };
    auto body = [](Marks& m) -> asio::awaitable<void> {
      struct Unwound {
        Marks& m;
        ~Unwound() { m.unwound = true; }
      } unwound{m};
      m.started = true;
      while (!m.go.load()) std::this_thread::yield();
      m.waiting = true;
      co_await sleep_for(1h);
    };

    // Queued behind a strand's busy handler: aborted before it runs, it never starts.
    auto busy = asio::make_strand(pool);
    std::atomic<bool> release{false};
    asio::post(busy, [&release] {
      while (!release.load()) std::this_thread::yield();
    });
    Marks queued;
    queued.go = true;
    auto never = spawn(busy, body(queued));
    never.abort();
    release = true;
    co_await settle();
    EXPECT_TRUE(never.is_finished());
    EXPECT_FALSE(queued.started.load());

    // Running when aborted (the abort comes before its first wait): it ends at that wait. Spawned
    // from a thread outside the pool, so that it does not start inside the spawn.
    Marks running;
    TaskHandle busy_task;
    std::thread([&busy_task, &running, &pool, &body] {
      busy_task = spawn(asio::make_strand(pool), body(running));
    }).join();
    while (!running.started.load()) std::this_thread::yield();
    busy_task.abort();
    running.go = true;
    co_await settle();
    EXPECT_TRUE(running.waiting.load());
    EXPECT_TRUE(running.unwound.load());
    EXPECT_TRUE(busy_task.is_finished());

    // Waiting when aborted: it unwinds at its wait.
    Marks waiting;
    waiting.go = true;
    auto parked = spawn(ex, body(waiting));
    co_await settle();
    EXPECT_TRUE(waiting.waiting.load());
    EXPECT_FALSE(parked.is_finished());
    parked.abort();
    co_await settle();
    EXPECT_TRUE(waiting.unwound.load());
    EXPECT_TRUE(parked.is_finished());

    auto failing = spawn(ex, []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("out of paper");
    }());
    co_await settle();
    EXPECT_TRUE(failing.is_finished());
  });
  const auto lines = capture.sink().lines();
  std::vector<std::string> errors;
  for (const auto& l : lines) {
    if (l.target == "vardel_host::runtime") errors.push_back(l.message);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"A task failed: out of paper"});

  // A context that goes before its queued task ran destroys the task, and its count with it,
  // even while a handle to the task is still held (on an event loop, whose handles may outlive
  // it: a strand may not outlive its context).
  TaskTracker tracker;
  std::atomic<bool> ran{false};
  auto held = std::make_shared<int>(0);
  TaskHandle kept;
  {
    auto started = EventLoops::start(1);
    ASSERT_TRUE(started);
    auto& never_run = **started;
    never_run.stop();
    kept = tracker.spawn(never_run.at(0),
                         [](std::atomic<bool>& r, std::shared_ptr<int>) -> asio::awaitable<void> {
                           r = true;
                           co_return;
                         }(ran, held));
    EXPECT_EQ(tracker.len(), 1u);
    EXPECT_EQ(held.use_count(), 2);
    never_run.shutdown();
    EXPECT_EQ(tracker.len(), 0u);
    EXPECT_EQ(held.use_count(), 1) << "the unstarted task outlived its context";
  }
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(kept.is_finished());
}

// Waits up to 5 s for `done()`; false if it never came.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// On an event loop a task runs on the loop's thread with no strand of its own; its handle is
// still the task's from any thread: an abort reaches it queued (it never starts) or waiting (it
// unwinds there), copies are the same task, and a task whose handles are gone runs on.
TEST(TaskHandle, OnAnEventLoopATaskIsTheLoopsAndItsHandleWorksFromAnyThread) {
  auto started = EventLoops::start(1);
  ASSERT_TRUE(started);
  auto& loops = **started;
  const auto ex = loops.at(0);
  std::promise<std::thread::id> loop_id;
  asio::post(ex, [&loop_id] { loop_id.set_value(std::this_thread::get_id()); });
  const auto loop_thread = loop_id.get_future().get();

  struct Marks {
    std::atomic<bool> started{false}, unwound{false}, on_loop{false};
  };
  auto body = [loop_thread](Marks& m, std::chrono::steady_clock::duration wait)
      -> asio::awaitable<void> {
    struct Unwound {
      Marks& m;
      ~Unwound() { m.unwound = true; }
    } unwound{m};
    m.on_loop = std::this_thread::get_id() == loop_thread;
    m.started = true;
    co_await sleep_for(wait);
  };

  // Queued behind the loop's busy handler and aborted from this thread: it never starts.
  std::atomic<bool> release{false};
  asio::post(ex, [&release] {
    while (!release.load()) std::this_thread::yield();
  });
  Marks queued;
  auto never = spawn(ex, body(queued, 1h));
  never.abort();
  release = true;
  EXPECT_TRUE(eventually([&] { return never.is_finished(); }));
  EXPECT_FALSE(queued.started.load());

  // Spawned on the loop from the loop: it starts before the spawn returns.
  Marks waiting;
  std::promise<TaskHandle> spawned;
  asio::post(ex, [&] {
    auto h = spawn(ex, body(waiting, 1h));
    EXPECT_TRUE(waiting.started.load()) << "did not start inside the spawn";
    spawned.set_value(std::move(h));
  });
  TaskHandle parked = spawned.get_future().get();
  EXPECT_TRUE(waiting.on_loop.load());
  EXPECT_FALSE(parked.is_finished());
  // Aborted through a copy, from this thread: the task unwinds at its wait.
  const TaskHandle copy = parked;
  EXPECT_TRUE(copy == parked);
  copy.abort();
  EXPECT_TRUE(eventually([&] { return parked.is_finished(); }));
  EXPECT_TRUE(waiting.unwound.load());
  parked.abort();  // a finished task: nothing happens

  // Every handle dropped at once: the task runs to its end all the same.
  Marks dropped;
  spawn(ex, body(dropped, 5ms));
  EXPECT_TRUE(eventually([&] { return dropped.unwound.load(); }));
  EXPECT_TRUE(dropped.on_loop.load());

  loops.stop();
  loops.shutdown();
}

// A task without a handle runs where a spawned one would, to its own end, and its failure is
// logged as any task's; nothing of it is left once it has ended.
TEST(TaskHandle, ADetachedTaskRunsToItsEndAndItsFailureIsLogged) {
  vardel::log::ScopedCapture capture;
  auto started = EventLoops::start(1);
  ASSERT_TRUE(started);
  auto& loops = **started;
  std::promise<std::thread::id> loop_id;
  asio::post(loops.at(0), [&loop_id] { loop_id.set_value(std::this_thread::get_id()); });
  const auto loop_thread = loop_id.get_future().get();
  asio::thread_pool pool(2);

  auto held = std::make_shared<int>(0);
  std::atomic<int> ended{0};
  std::atomic<bool> on_loop{false};
  CancellationToken stop;
  auto waiter = [](CancellationToken t, std::shared_ptr<int>, std::atomic<int>& e,
                   std::thread::id want, std::atomic<bool>& here) -> asio::awaitable<void> {
    if (want != std::thread::id()) here = std::this_thread::get_id() == want;
    co_await t.cancelled();
    ++e;
  };
  spawn_detached(loops.at(0), waiter(stop, held, ended, loop_thread, on_loop));
  spawn_detached(pool.get_executor(), waiter(stop, held, ended, {}, on_loop));
  spawn_detached(loops.at(0), []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("out of ink");
  }());
  EXPECT_TRUE(eventually([&] { return held.use_count() == 3; })) << "a task was not kept";
  EXPECT_EQ(ended.load(), 0);
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
  EXPECT_TRUE(on_loop.load());
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1; })) << "a task's frame outlived it";
  EXPECT_TRUE(eventually([&] {
    return capture.sink().contains(vardel::log::Level::error, "vardel_host::runtime",
                                   "A task failed: out of ink");
  }));
  loops.stop();
  loops.shutdown();
  pool.join();
}

TEST(Watch, ReceiverSeesLatestValueAndEndsWhenSenderGoes) {
  run([]() -> asio::awaitable<void> {
    auto tx = std::make_unique<WatchSender<int>>(1);
    auto rx = tx->subscribe();
    EXPECT_FALSE(rx.has_changed());
    tx->send(2);
    tx->send(3);
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(rx.has_changed());
    tx.reset();
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 3);
  });
}

TEST(SpawnBlocking, ResultExceptionAndCancelledWait) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BlockingPool pool(2);
    auto r = co_await spawn_blocking(pool, [] { return 6 * 7; });
    EXPECT_EQ(r.value(), 42);
    auto bad = co_await spawn_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
    EXPECT_FALSE(bad);
    if (bad) co_return;
    EXPECT_EQ(bad.error().text(), "task panicked: boom");

    // A deadline ends the wait; the callable still runs to its end.
    std::atomic<bool> release{false}, ended{false};
    auto v = co_await first_of(spawn_blocking(pool,
                                              [&] {
                                                while (!release) std::this_thread::yield();
                                                ended = true;
                                              }),
                               sleep_for(20ms));
    EXPECT_EQ(v.index(), 1u);
    EXPECT_FALSE(ended.load());
    release = true;
    pool.join();
    EXPECT_TRUE(ended.load());
    (void)ex;
  });
}

// What a posted job holds goes before the job counts as ended: the process waits for idle jobs
// at its end before the libraries' statics go (a database closed by a job's last handle after
// that would touch them).
TEST(BlockingPool, AJobsCapturesAreGoneWhenItCountsAsEnded) {
  BlockingPool pool(2);
  std::atomic<bool> gone{false};
  auto held = std::make_shared<SlowToDestroy>(&gone);
  pool.post([held = std::move(held)] {});
  EXPECT_TRUE(pool.wait_idle(5s));
  EXPECT_TRUE(gone.load());
}

// Database work stays on the few threads of its own pool, however much of it comes at once: each
// thread that touches a database keeps state for it. Both pools' threads count as blocking ones
// (a database handle let go there closes there); the caller's thread and an event loop do not.
TEST(BlockingPool, DatabaseJobsStayOnTheirOwnFewThreads) {
  BlockingPool& db = database_pool();
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> off_pool{0};
  for (int i = 0; i < 200; ++i) {
    db.post([&] {
      if (!on_blocking_pool() || default_blocking_pool().running_in_this_thread()) {
        ++off_pool;
      }
      std::this_thread::sleep_for(100us);
      std::lock_guard lk(mutex);
      threads.insert(std::this_thread::get_id());
    });
  }
  ASSERT_TRUE(db.wait_idle(10s));
  EXPECT_EQ(off_pool.load(), 0);
  EXPECT_LE(threads.size(), db.threads());
  EXPECT_LT(db.threads(), default_blocking_pool().threads());

  std::promise<bool> on_default;
  default_blocking_pool().post([&] { on_default.set_value(on_blocking_pool()); });
  EXPECT_TRUE(on_default.get_future().get());
  EXPECT_FALSE(on_blocking_pool());
  asio::io_context loop;
  bool on_loop = true;
  asio::post(loop, [&] { on_loop = on_blocking_pool(); });
  loop.run();
  EXPECT_FALSE(on_loop);
}

// The caller's strand belongs to its context: a pool thread that still held a copy of it after
// the caller resumed could drop it after the context is gone (a test's teardown, a host's exit).
// The pool thread is made to linger right after it posts the completion; the context is
// destroyed the moment its coroutine is done. Under AddressSanitizer a late release is a
// use after free inside the strand's state.
TEST(SpawnBlocking, TheCallersExecutorIsReleasedOnTheCallersSide) {
  BlockingPool pool(2);
  vardel::runtime::detail::after_post_for_test = [] { std::this_thread::sleep_for(20ms); };
  for (int i = 0; i < 3; ++i) {
    auto io = std::make_unique<asio::io_context>();
    int got = 0;
    asio::co_spawn(
        asio::make_strand(*io),
        [&pool, &got]() -> asio::awaitable<void> {
          auto job = [] { return 7; };
          auto r = co_await spawn_blocking(pool, job);
          got = r.value_or(0);
        },
        asio::detached);
    io->run();
    io.reset();
    EXPECT_EQ(got, 7);
  }
  vardel::runtime::detail::after_post_for_test = nullptr;
}

// Waits on a job that runs until released, noting when its frame goes and whether it resumed.
asio::awaitable<void> wait_for_held_job(BlockingPool& pool, std::atomic<bool>& started,
                                        std::atomic<bool>& release,
                                        std::shared_ptr<std::atomic<bool>> frame_gone,
                                        std::shared_ptr<std::atomic<bool>> resumed) {
  struct Gone {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Gone() { *flag = true; }
  } gone{std::move(frame_gone)};
  auto job = [&started, &release] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return 7;
  };
  (void)co_await spawn_blocking(pool, job);
  *resumed = true;
}

// A context may end while one of its coroutines waits on the pool (a test's teardown, a host
// whose blocking work outlived its workers). The wait goes with the context, like its other
// pending handlers, and the job's result goes nowhere. Without that the waiting frame outlives
// its context, and the result is posted into the freed context when the job ends (under
// AddressSanitizer a use after free).
TEST(SpawnBlocking, AWaitOutlivedByItsContextGoesWithTheContext) {
  BlockingPool pool(2);
  std::atomic<bool> started{false}, release{false};
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release_at_end{release};
  for (const bool on_strand : {true, false}) {
    SCOPED_TRACE(on_strand ? "on a strand" : "on the context itself");
    started = false;
    release = false;
    auto frame_gone = std::make_shared<std::atomic<bool>>(false);
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    auto io = std::make_unique<asio::io_context>();
    auto wait = wait_for_held_job(pool, started, release, frame_gone, resumed);
    if (on_strand) {
      asio::co_spawn(asio::make_strand(*io), std::move(wait), asio::detached);
    } else {
      asio::co_spawn(*io, std::move(wait), asio::detached);
    }
    for (int i = 0; i < 5000 && !started; ++i) {
      io->poll();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(started.load());
    io.reset();
    EXPECT_TRUE(frame_gone->load()) << "the waiting coroutine went with its context";
    release = true;
    EXPECT_TRUE(pool.wait_idle(5s));
    EXPECT_FALSE(resumed->load());
  }
}

TEST(FirstOf, ThreeWayReturnsWinnerAndCancelsTheRest) {
  run([]() -> asio::awaitable<void> {
    auto m = std::make_shared<Mutex<int>>(0);
    auto held = co_await m->lock();
    auto r = co_await first_of(m->lock(), sleep_for(1h), sleep_for(10ms));
    EXPECT_EQ(r.index(), 2u);
    EXPECT_EQ(m->waiting(), 0u);
  });
}

}  // namespace
