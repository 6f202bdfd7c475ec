// The sync server's count of open connections, per peer address and in all.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"

namespace vardel {

// Shared by the accept loop and every connection task it starts; any thread. Loopback peers are
// this machine itself and count only towards the total.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  ConnectionLimits(std::size_t per_address, std::size_t total)
      : per_address_(per_address), total_(total) {}

  // One open connection; its place is given back when it is destroyed.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionLimits> owner, boost::asio::ip::address address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(address_);
    }

   private:
    std::shared_ptr<ConnectionLimits> owner_;
    boost::asio::ip::address address_;
  };

  // A place for a new connection from `address`, or why there is none (for the log line).
  Result<Slot, std::string> take(const boost::asio::ip::address& address);

  // Whether a refusal of `address` is to be logged now: once per address and minute.
  bool should_log(const boost::asio::ip::address& address);

 private:
  void release(const boost::asio::ip::address& address);

  std::mutex mutex_;
  const std::size_t per_address_;
  const std::size_t total_;
  std::size_t open_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_peer_;
  std::map<boost::asio::ip::address, std::chrono::steady_clock::time_point> logged_;
};

}  // namespace vardel
