// Tasks without a handle.
//
// `spawn_detached(ex, coroutine)` starts a coroutine where `spawn` (task.hpp) would and as it
// would, for a task that nothing will abort or ask about: there is no handle, and the task costs
// nothing beyond its frames (no shared state, no cancellation state, no handler memory in its
// waits). It ends however its own waits make it end (a token, a closed queue); an exception that
// escapes it is logged as a spawned task's is.
//
// Thread safety: may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vardel::runtime {

void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
// The same for a task whose value nobody looks at: it is dropped, with no frame around the task to
// drop it.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<bool> task);

}  // namespace vardel::runtime
