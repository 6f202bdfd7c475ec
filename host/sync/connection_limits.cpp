/*
 * Admits or refuses new connections under one lock: take counts a connection and returns a Slot,
 * whose destruction calls release to uncount it. Loopback addresses skip the per-address count in
 * both places, so the two stay in step.
 */
#include "sync/connection_limits.hpp"

#include <fmt/format.h>

namespace vardel {

namespace {
constexpr auto kLogEvery = std::chrono::minutes(1);
constexpr std::size_t kLoggedKept = 4096;
}  // namespace

Result<ConnectionLimits::Slot, std::string> ConnectionLimits::take(
    const boost::asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) return tl::unexpected(fmt::format("{} sync connections are open", open_));
  if (!address.is_loopback()) {
    auto& n = per_peer_[address];
    if (n >= per_address_) {
      return tl::unexpected(fmt::format("{} connections from that address are open", n));
    }
    ++n;
  }
  ++open_;
  // The Slot holds a shared_ptr to this object, so release still finds it alive.
  return Slot(shared_from_this(), address);
}

bool ConnectionLimits::should_log(const boost::asio::ip::address& address) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (logged_.size() > kLoggedKept) {
    std::erase_if(logged_, [&](const auto& e) { return now - e.second >= kLogEvery; });
  }
  auto [it, fresh] = logged_.try_emplace(address, now);
  // A suppressed refusal leaves the stored time alone, so steady refusals still log once a minute.
  if (!fresh && now - it->second < kLogEvery) return false;
  it->second = now;
  return true;
}

void ConnectionLimits::release(const boost::asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  --open_;
  if (address.is_loopback()) return;
  auto it = per_peer_.find(address);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

}  // namespace vardel
