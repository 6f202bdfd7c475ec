// A first-in, first-out ring of values for the runtime's queues and broadcast channels.
//
// It grows by doubling and gives its storage back once it is empty and holds room for more than
// a few values: a queue or channel that is idle holds almost nothing, and one that passes single
// messages along never allocates for them. Holds fewer than 2^31 values (every queue and channel
// of the runtime is bounded far below that); its counts are 32-bit, since every connection keeps
// several rings. Not thread safe (its owner's mutex guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace vardel::runtime {

// How much a message weighs against the weight bound of a queue or channel that keeps it in a
// ring: a plain function, since the queue keeps it for its whole life.
template <class T>
using WeightOf = std::size_t (*)(const T&);

}  // namespace vardel::runtime

namespace vardel::runtime::detail {

template <class T>
class Ring {
 public:
  // Storage for this many values is kept when the ring empties; more is given back.
  static constexpr std::size_t kKept = 4;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t allocated() const { return cap_; }

  T& front() { return buf_[head_]; }
  const T& front() const { return buf_[head_]; }
  // The i-th value from the front.
  T& operator[](std::size_t i) { return buf_[(head_ + i) & (cap_ - 1)]; }
  const T& operator[](std::size_t i) const { return buf_[(head_ + i) & (cap_ - 1)]; }

  void push_back(T value) {
    if (size_ == cap_) grow();
    buf_[(head_ + size_) & (cap_ - 1)] = std::move(value);
    ++size_;
  }

  void pop_front() {
    buf_[head_] = T();
    head_ = (head_ + 1) & (cap_ - 1);
    if (--size_ == 0) reset_empty();
  }

  void clear() {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i] = T();
    size_ = 0;
    reset_empty();
  }

 private:
  using Count = std::uint32_t;

  void reset_empty() {
    head_ = 0;
    if (cap_ > kKept) {
      buf_.reset();
      cap_ = 0;
    }
  }

  void grow() {
    const Count cap = cap_ == 0 ? 1 : 2 * cap_;
    auto buf = std::make_unique<T[]>(cap);
    for (Count i = 0; i < size_; ++i) buf[i] = std::move((*this)[i]);
    buf_ = std::move(buf);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<T[]> buf_;
  Count cap_ = 0;  // a power of two, or 0
  Count head_ = 0;
  Count size_ = 0;
};

}  // namespace vardel::runtime::detail
