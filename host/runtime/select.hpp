// Waiting for the first of several operations.
//
// `first_of(a, b, ...)` runs the awaitables together and returns when the first one ends; the
// others are cancelled at their current wait and awaited (so their locks, guards and frames are
// gone when it returns). The result is a std::variant whose index names the winner; a void
// awaitable stands as std::monostate. An exception from the winner is rethrown.
//
// This is Asio's `a || b` from awaitable_operators; the function just spells it for N operations.
// Everything the operations wait on must honour Asio cancellation (all runtime primitives do).
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vardel::runtime {

template <class A, class B>
auto first_of(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}

template <class A, class B, class C>
auto first_of(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b,
              boost::asio::awaitable<C> c) {
  using namespace boost::asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b) || std::move(c);
}

}  // namespace vardel::runtime
