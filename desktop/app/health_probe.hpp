// Whether a server that holds an office here answers: one GET of its health route on loopback.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace vardel::desktop {

// True when "http://127.0.0.1:{port}/api/health" answers with a 2xx status within `limit`. Only
// the loopback address is asked, with no proxy, no redirect followed and no body read.
boost::asio::awaitable<bool> health_answers(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vardel::desktop
