// Whether an executor is one of the event loops (`EventLoops`, loops.hpp), which one thread runs:
// work queued there never runs at the same time as other work of that loop, so it needs no
// strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vardel::runtime {

// True for an executor of an `EventLoops` loop; false for anything else (a strand, a context run
// by several threads, a thread pool).
bool runs_on_one_thread(const boost::asio::any_io_executor& ex);

}  // namespace vardel::runtime
