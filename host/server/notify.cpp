/*
 * Keeps one datagram socket in a move-only owner and sends service-manager messages through it.
 * The socket is opened once and never connected: each send builds the destination address afresh
 * from the stored text, so one failed send leaves the notifier usable for the next. A socket of -1
 * is the disabled state, which open_sd_notifier_for returns on failure and sd_notify tests first.
 */
#include "server/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/log.hpp"
#include "server/text.hpp"

namespace vardel::server {

SdNotifier::~SdNotifier() {
  if (socket_ >= 0) ::close(socket_);
}

SdNotifier::SdNotifier(SdNotifier&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), address_(std::move(other.address_)) {}

SdNotifier& SdNotifier::operator=(SdNotifier&& other) noexcept {
  if (this != &other) {
    if (socket_ >= 0) ::close(socket_);
    // The exchange leaves the source at -1, so its destructor does not close the descriptor that
    // now belongs here.
    socket_ = std::exchange(other.socket_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

SdNotifier open_sd_notifier() { return open_sd_notifier_for(std::getenv("NOTIFY_SOCKET")); }

SdNotifier open_sd_notifier_for(const char* value) {
  if (value == nullptr || *value == '\0') return SdNotifier();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SdNotifier();
  return SdNotifier(fd, value);
}

Result<std::size_t> sd_notify(const SdNotifier& notifier, std::string_view message) {
  if (!notifier.enabled()) return 0;
  const std::string& a = notifier.address();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  Result<std::size_t> result = 0;
  constexpr std::size_t kPathField = sizeof(addr.sun_path);
  static_assert(kPathField == 108);
  if (a[0] == '@') {
    // Abstract: a NUL first byte, then the name, not NUL-terminated.
    if (a.size() > kPathField) {
      result = tl::unexpected(IoError::other("the abstract socket name is too long"));
    } else {
      addr.sun_path[0] = '\0';
      std::memcpy(addr.sun_path + 1, a.data() + 1, a.size() - 1);
      // The length tells the kernel where an abstract name ends. It counts the leading NUL that
      // replaces '@' and then the name: "@ab" gives the offset of sun_path plus 3.
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + a.size());
    }
  } else if (a.find('\0') != std::string::npos || a.size() >= kPathField) {
    result = tl::unexpected(IoError::other("the socket path is too long or holds a NUL byte"));
  } else {
    std::memcpy(addr.sun_path, a.data(), a.size());
    addr.sun_path[a.size()] = '\0';
    // A path is sent with its terminator, so it may fill at most 107 of the 108 bytes.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + a.size() + 1);
  }
  if (result) {
    ssize_t n = ::sendto(notifier.socket(), message.data(), message.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&addr), len);
    if (n < 0)
      result = last_os_error();
    else
      result = static_cast<std::size_t>(n);
  }
  if (!result && log::enabled(log::Level::debug, kNotifyTarget))
    log::debug(kNotifyTarget, "sd_notify {} not delivered: {}", quoted(message),
               result.error().text());
  return result;
}

}  // namespace vardel::server
