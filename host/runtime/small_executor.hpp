// An executor kept in one word.
//
// A plain event loop's executor is kept as its context, anything else (a strand, a pool) as a
// type-erased executor on the heap, told apart by the word's low bit. What a connection keeps for
// as long as it lives (where each task runs, where a token's cancel is to be delivered) would
// otherwise be a type-erased executor of seven words each time.
//
// Thread safety: `get` may be called from any thread; assignment is not synchronised.
#pragma once

#include <cstdint>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace vardel::runtime {

class SmallExecutor {
 public:
  SmallExecutor() = default;
  explicit SmallExecutor(const boost::asio::any_io_executor& ex) {
    if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) {
      word_ = reinterpret_cast<std::uintptr_t>(&io->context());
    } else {
      word_ = reinterpret_cast<std::uintptr_t>(new boost::asio::any_io_executor(ex)) | kOnHeap;
    }
  }
  SmallExecutor(SmallExecutor&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  SmallExecutor& operator=(SmallExecutor&& o) noexcept {
    if (this != &o) {
      reset();
      word_ = std::exchange(o.word_, 0);
    }
    return *this;
  }
  ~SmallExecutor() { reset(); }

  // The executor it was made from (an event loop's as the loop's plain executor); empty for a
  // default-made one.
  boost::asio::any_io_executor get() const {
    if ((word_ & kOnHeap) != 0) return *on_heap();
    if (word_ != 0) return reinterpret_cast<boost::asio::io_context*>(word_)->get_executor();
    return {};
  }

 private:
  // Both an io_context and a heap block are aligned to more than one byte.
  static constexpr std::uintptr_t kOnHeap = 1;

  boost::asio::any_io_executor* on_heap() const {
    return reinterpret_cast<boost::asio::any_io_executor*>(word_ & ~kOnHeap);
  }
  void reset() noexcept {
    if ((word_ & kOnHeap) != 0) delete on_heap();
    word_ = 0;
  }

  std::uintptr_t word_ = 0;
};

}  // namespace vardel::runtime
