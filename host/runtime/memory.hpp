// Giving memory that the process freed back to the system.
#pragma once

#include <atomic>

namespace boost::asio {
class io_context;
}

namespace vardel::runtime {

// Memory freed in many scattered pieces (closed databases, evicted documents, the read buffer of
// a large message) stays with the allocator, and the host would stay at its peak long after.
// Asks for the allocator's free memory to be returned. Trimming walks the whole heap (tens of
// milliseconds on a large one), so it runs on the blocking pool, one at a time, and requests that
// come while it runs are folded into one more pass a second later. Never waits; any thread.
void return_freed_memory();

// Called by each thread that a `ThreadCacheReach` reached, after it has flushed its cache (tests
// count the threads).
inline std::atomic<void (*)()> after_thread_cache_flush_for_test{nullptr};

// While it lives, each return of freed memory also has every one of the `threads` threads that
// run `io` hand back what its allocator cache holds. Threads that set up connections and rooms
// and then go quiet keep their caches, and the part-used pages under them, until they allocate
// again: after a thousand rooms had gone, the shared workers' caches held well over a megabyte of
// such pages. Each thread is given one short job that waits (a few milliseconds at most) until
// every thread has its own, so that no thread takes two and leaves another unflushed; a thread
// busy for longer is left for the next pass. Destroy it before `io` goes; the destructor waits
// for a pass that is posting to `io` at that moment. Any thread. On the system allocator the
// threads get their jobs all the same, with nothing to flush.
class ThreadCacheReach {
 public:
  ThreadCacheReach(boost::asio::io_context& io, unsigned threads);
  ~ThreadCacheReach();
  ThreadCacheReach(const ThreadCacheReach&) = delete;
  ThreadCacheReach& operator=(const ThreadCacheReach&) = delete;

 private:
  boost::asio::io_context* io_;
  unsigned threads_;
};

// Keeps the calling thread off the allocator's per-thread cache from now on, handing back what
// the cache holds. Threads of the blocking pool call it after each job: dozens of them, each
// keeping freed pieces of the databases it opened and closed, would hold megabytes between them,
// and flushing the cache after every small job (a room's append) would cost more than going
// without one. Cheap after the first call; a no-op on the system allocator.
void release_thread_cache();

// Moves the calling thread's allocations, from now on, to allocator arenas kept for the threads
// that open, write and close databases. A database allocates and frees some hundred KiB in small
// pieces as it opens and closes; in the arenas that rooms and connections share, what a thousand
// of them left behind pinned pages long after they had closed. Cheap after the first call on a
// thread; a no-op on the system allocator.
void allocate_apart_for_disk_work();

}  // namespace vardel::runtime
