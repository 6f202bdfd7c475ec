// An executor kept in two words.
//
// A plain event loop's executor is kept as its context, anything else (a strand, a pool) as a
// type-erased executor on the heap. What a connection keeps for as long as it lives (where each
// task runs, where a token's cancel is to be delivered) would otherwise be a type-erased executor
// of seven words each time.
//
// Thread safety: `get` may be called from any thread; assignment is not synchronised.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace vardel::runtime {

class SmallExecutor {
 public:
  SmallExecutor() = default;
  explicit SmallExecutor(const boost::asio::any_io_executor& ex) {
    if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) {
      loop_ = &io->context();
    } else {
      other_ = std::make_unique<boost::asio::any_io_executor>(ex);
    }
  }

  // The executor it was made from (an event loop's as the loop's plain executor); empty for a
  // default-made one.
  boost::asio::any_io_executor get() const {
    if (loop_ != nullptr) return loop_->get_executor();
    if (other_) return *other_;
    return {};
  }

 private:
  boost::asio::io_context* loop_ = nullptr;
  std::unique_ptr<boost::asio::any_io_executor> other_;
};

}  // namespace vardel::runtime
