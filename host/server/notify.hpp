// Notifications to the service manager over the datagram socket that NOTIFY_SOCKET names.
//
// A notifier made without NOTIFY_SOCKET (or when no socket can be opened) is disabled and every
// send does nothing. A message that cannot be delivered is logged at debug level (target
// "vardel_host::server::notify") and otherwise ignored: notification never changes what the
// server does.
//
// Thread safety: one notifier is used by one task at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vardel::server {

inline constexpr std::string_view kNotifyTarget = "vardel_host::server::notify";

class SdNotifier {
 public:
  SdNotifier() = default;  // disabled
  SdNotifier(int socket, std::string address) : socket_(socket), address_(std::move(address)) {}
  ~SdNotifier();
  SdNotifier(SdNotifier&& other) noexcept;
  SdNotifier& operator=(SdNotifier&& other) noexcept;
  SdNotifier(const SdNotifier&) = delete;
  SdNotifier& operator=(const SdNotifier&) = delete;

  bool enabled() const { return socket_ >= 0; }
  const std::string& address() const { return address_; }
  int socket() const { return socket_; }

 private:
  int socket_ = -1;
  std::string address_;  // raw bytes of NOTIFY_SOCKET: a path, or "@name" for an abstract socket
};

// Reads NOTIFY_SOCKET and opens an unconnected, blocking, close-on-exec datagram socket.
SdNotifier open_sd_notifier();
// The same for a given value (null or empty: disabled).
SdNotifier open_sd_notifier_for(const char* value);

// Sends `message` as one datagram. Returns the bytes sent, 0 for a disabled notifier, or the
// error (already logged at debug level).
Result<std::size_t> sd_notify(const SdNotifier& notifier, std::string_view message);

}  // namespace vardel::server
