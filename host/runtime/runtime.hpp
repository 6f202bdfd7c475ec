// The asynchronous runtime primitives, all in one include.
//
// blocking.hpp   BlockingPool, spawn_blocking: disk work off the Asio workers
// task.hpp       spawn, TaskHandle::abort, sleep_for
// lock.hpp       fair Mutex<T> and RwLock<T> (FIFO), with blocking variants for pool threads
// broadcast.hpp  broadcast channel with lag reports
// bounded.hpp    bounded MPSC queue
// cancel.hpp     CancellationToken tree, until_cancelled
// tracker.hpp    TaskTracker
// watch.hpp      latest-value channel
// select.hpp     first_of (a || b || c)
//
// Executors: a coroutine that waits on these primitives and can be cancelled must run on a strand
// (or a one-thread context), as Asio's cancellation requires: `spawn` gives every task its own
// strand. Completions are always posted to the waiter's executor, never run inline.
#pragma once

#include "runtime/blocking.hpp"
#include "runtime/bounded.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancel.hpp"
#include "runtime/lock.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/tracker.hpp"
#include "runtime/watch.hpp"
