// How parked tasks are resumed on an event loop: in the order they were woken, never nested in
// the call that woke them, and never holding the loop from other work for long.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/bounded.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/lock.hpp"
#include "runtime/loops.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::runtime::bounded_queue;
using vardel::runtime::EventLoops;
using vardel::runtime::QueueReceiver;
using vardel::runtime::QueueSender;

namespace {

// Where the stack is now: a coroutine's own locals live in its frame on the heap.
[[gnu::noinline]] std::uintptr_t stack_mark() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

TEST(LoopWakeUps, WaitersResumeInTheOrderTheyWereWoken) {
  auto loops = EventLoops::start(1);
  ASSERT_TRUE(loops);
  const auto ex = (*loops)->at(0);
  constexpr int kTasks = 40;
  std::vector<QueueSender<int>> senders;
  std::vector<int> resumed;  // touched on the loop's thread only
  std::promise<void> all;
  std::atomic<int> left{kTasks};
  for (int i = 0; i < kTasks; ++i) {
    auto [tx, rx] = bounded_queue<int>(4);
    senders.push_back(tx);
    vardel::runtime::spawn(
        ex, [](QueueReceiver<int> q, std::vector<int>& out, std::atomic<int>& n,
               std::promise<void>& done) -> asio::awaitable<void> {
          auto v = co_await q.recv();
          out.push_back(*v);
          if (--n == 0) done.set_value();
        }(std::move(rx), resumed, left, all));
  }
  // Woken from the loop itself, in an order that is neither the tasks' nor its reverse.
  std::vector<int> order;
  for (int i = 0; i < kTasks; ++i) order.push_back((i * 17) % kTasks);
  asio::post(ex, [&] {
    for (int i : order) ASSERT_TRUE(senders[static_cast<std::size_t>(i)].try_send(i));
  });
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  std::promise<std::vector<int>> seen;
  asio::post(ex, [&] { seen.set_value(resumed); });
  EXPECT_EQ(seen.get_future().get(), order);
}

// A ring of tasks passes a counter round and round; each hand-off wakes the next task. Resumed
// inside the call that woke it, each task would sit one level deeper on the stack than the one
// before it, all round the ring; a loop that resumed every waiter woken meanwhile before
// anything else would run nothing else until the counter stops.
TEST(LoopWakeUps, ALongChainOfHandOffsNeitherNestsNorHoldsTheLoop) {
  auto loops = EventLoops::start(1);
  ASSERT_TRUE(loops);
  const auto ex = (*loops)->at(0);
  constexpr int kRing = 2000;
  constexpr int kHandOffs = 200000;
  struct Shared {
    std::uintptr_t lowest = UINTPTR_MAX;
    std::uintptr_t highest = 0;
    bool done = false;
    int ticks = 0;  // turns of the loop seen by another task while the counter went round
  } shared;  // touched on the loop's thread only
  std::promise<void> finished;
  auto player = [](QueueReceiver<int> in, QueueSender<int> out, Shared& s,
                   std::promise<void>& last) -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await in.recv();
      if (!v || s.done) co_return;
      const auto at = stack_mark();
      s.lowest = std::min(s.lowest, at);
      s.highest = std::max(s.highest, at);
      if (*v >= kHandOffs) {
        s.done = true;
        last.set_value();
        co_return;
      }
      if (!out.try_send(*v + 1)) co_return;
    }
  };
  std::vector<QueueSender<int>> inputs;
  std::vector<QueueReceiver<int>> outputs;
  for (int i = 0; i < kRing; ++i) {
    auto [tx, rx] = bounded_queue<int>(1);
    inputs.push_back(std::move(tx));
    outputs.push_back(std::move(rx));
  }
  for (int i = 0; i < kRing; ++i) {
    vardel::runtime::spawn(ex, player(std::move(outputs[static_cast<std::size_t>(i)]),
                                      inputs[static_cast<std::size_t>((i + 1) % kRing)], shared,
                                      finished));
  }
  vardel::runtime::spawn(ex, [](Shared& s) -> asio::awaitable<void> {
    while (!s.done) {
      ++s.ticks;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }(shared));
  asio::post(ex, [tx = inputs[0]] { (void)tx.try_send(0); });
  ASSERT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
  std::promise<void> read;
  std::uintptr_t spread = 0;
  int ticks = 0;
  asio::post(ex, [&] {
    spread = shared.highest - shared.lowest;
    ticks = shared.ticks;
    read.set_value();
  });
  read.get_future().wait();
  inputs.clear();
  EXPECT_LT(spread, 64u * 1024u) << "resumptions nest on the stack";
  EXPECT_GE(ticks, 20) << "the hand-offs kept the loop from its other work";
}

// Waiters parked together on one channel, some of them cancelled while parked (from the middle
// and the end of the list), one cancelled after it was woken but before it ran: the ones cancelled
// while parked end with operation_aborted, every woken one resumes once, in the order they parked,
// and the list is whole afterwards (a second round wakes exactly the survivors).
TEST(LoopWakeUps, WaitersLeavingThemselvesOrWokenLeaveTheOthersInOrder) {
  auto loops = EventLoops::start(1);
  ASSERT_TRUE(loops);
  const auto ex = (*loops)->at(0);
  constexpr int kTasks = 6;
  auto [tx, first] = vardel::runtime::broadcast_channel<int>(16);
  std::vector<std::string> seen;  // touched on the loop's thread only
  std::vector<asio::cancellation_signal> signals(kTasks);
  std::promise<void> round_one;
  std::promise<void> round_two;
  // The first round's 6 ends and task 2's end at its next wait, then 3 wake-ups.
  std::atomic<int> left{kTasks + 4};
  auto waiter = [](vardel::runtime::BroadcastReceiver<int> rx, int i, std::vector<std::string>& out,
                   std::atomic<int>& n, std::promise<void>& one,
                   std::promise<void>& two) -> asio::awaitable<void> {
    for (int round = 0; round < 2; ++round) {
      try {
        auto wait = rx.ready();
        co_await std::move(wait);
      } catch (const boost::system::system_error& e) {
        out.push_back((e.code() == asio::error::operation_aborted ? "aborted " : "failed ") +
                      std::to_string(i));
        if (--n == 4) one.set_value();
        co_return;
      }
      out.push_back("woken " + std::to_string(i));
      (void)rx.try_recv();
      const int now = --n;
      if (now == 4) one.set_value();
      if (now == 0) two.set_value();
    }
  };
  std::vector<vardel::runtime::BroadcastReceiver<int>> receivers;
  receivers.push_back(std::move(first));
  for (int i = 1; i < kTasks; ++i) receivers.push_back(tx.subscribe());
  std::promise<void> parked;
  asio::post(ex, [&] {
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(ex,
                     waiter(std::move(receivers[static_cast<std::size_t>(i)]), i, seen, left,
                            round_one, round_two),
                     asio::bind_cancellation_slot(signals[static_cast<std::size_t>(i)].slot(),
                                                  asio::detached));
    }
    // Spawned tasks start on later turns: park them all before anything else happens.
    asio::post(ex, [&] { asio::post(ex, [&] { parked.set_value(); }); });
  });
  ASSERT_EQ(parked.get_future().wait_for(10s), std::future_status::ready);
  asio::post(ex, [&] {
    signals[1].emit(asio::cancellation_type::terminal);
    signals[5].emit(asio::cancellation_type::terminal);
    tx.send(1);
    // Woken already: this cancellation finds nothing to take back.
    signals[2].emit(asio::cancellation_type::terminal);
  });
  ASSERT_EQ(round_one.get_future().wait_for(10s), std::future_status::ready);
  asio::post(ex, [&] { tx.send(2); });
  ASSERT_EQ(round_two.get_future().wait_for(10s), std::future_status::ready);
  std::promise<std::vector<std::string>> out;
  asio::post(ex, [&] { out.set_value(seen); });
  EXPECT_EQ(out.get_future().get(),
            (std::vector<std::string>{"aborted 1", "aborted 5", "woken 0", "woken 2",
                                      // its coroutine still saw the cancellation: its next wait
                                      // ends at once
                                      "aborted 2", "woken 3", "woken 4", "woken 0", "woken 3",
                                      "woken 4"}));
}

// Threads of the blocking pool park on the lock's list beside coroutines: each is handed the lock
// in turn, none is left asleep, and none loses another's update.
TEST(LoopWakeUps, ThreadsAndTasksTakingOneLockInTurnLoseNothing) {
  auto loops = EventLoops::start(1);
  ASSERT_TRUE(loops);
  const auto ex = (*loops)->at(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  auto count = std::make_shared<vardel::runtime::Mutex<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([count, done] {
      for (int i = 0; i < kRounds; ++i) {
        auto g = count->blocking_lock();
        ++*g;
      }
      ++*done;
    });
  }
  asio::co_spawn(
      ex,
      [](auto m, auto d) -> asio::awaitable<void> {
        const auto here = co_await asio::this_coro::executor;
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await m->lock();
          ++*g;
          g.release();
          // Another turn of the loop, so the threads queue up behind and between these.
          co_await asio::post(here, asio::use_awaitable);
        }
        ++*d;
      }(count, done),
      asio::detached);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (done->load() < kThreads + 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  if (done->load() < kThreads + 1) {
    // A waiter left asleep: the others cannot be joined either.
    for (auto& t : threads) t.detach();
    FAIL() << "a waiter was never handed the lock (" << done->load() << " of " << kThreads + 1
           << " finished)";
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*count->blocking_lock(), (kThreads + 1) * kRounds);
}

}  // namespace
