// The embedded mDNS responder: a thread of its own with its own multicast socket.
//
// Requests (register, unregister, browse, shutdown) are posted to the thread and return at
// once; a request made after the responder shut down is "not delivered" and fails with a reason.
// The socket is bound to 0.0.0.0:5353 with SO_REUSEADDR and SO_REUSEPORT so that another
// responder on the machine keeps working beside this one, and joins the mDNS group on every
// interface address that the filter accepts, re-reading the interface list every two seconds.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <ifaddrs.h>

#include "common/result.hpp"
#include "mdns/responder_core.hpp"

namespace vardel::mdns {

// A closable queue between the responder's thread and a waiting caller.
template <class T>
class EventChannel {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next item; none when the deadline passed or the channel is closed and drained.
  std::optional<T> pop_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

using InterfaceFilter = std::function<bool(const ifaddrs&)>;

class Responder {
 public:
  struct Browsed {
    Name type;
    ResolvedService service;
  };
  using Reply = std::shared_ptr<EventChannel<bool>>;
  using Events = std::shared_ptr<EventChannel<ResolvedService>>;

  // Opens the socket and starts the thread. Fails with the system's reason.
  static Result<std::shared_ptr<Responder>, std::string> create(InterfaceFilter filter);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Starts probing and then announcing the service; gives the key to unregister it by.
  Result<std::string, std::string> register_service(ServiceDescription service);
  // The reply channel receives `true` once the goodbyes went out.
  Result<Reply, std::string> unregister(const std::string& key);
  // Goodbyes for everything, then the thread ends; the reply channel reports it.
  Result<Reply, std::string> shutdown();
  Result<Events, std::string> browse(const Name& type);
  Result<void, std::string> stop_browse(const Name& type);
  // The full name the service holds now, after any renames on conflict.
  std::optional<std::string> current_full_name(const std::string& key) const;
  // How many records the cache held after the last packet or timer.
  std::size_t cached_records() const { return cached_.load(); }

 private:
  explicit Responder(int socket_fd, int wake_fd, InterfaceFilter filter);
  Result<void, std::string> post(std::function<void()> job);
  void run();
  void refresh_interfaces(Clock::time_point now);
  void send(const std::vector<Outgoing>& out);
  void publish_names();

  int fd_;
  int wake_fd_;
  InterfaceFilter filter_;
  ResponderCore core_;
  std::vector<Ipv4> joined_;
  std::map<Name, Events> browse_events_;  // by type as given (lower-cased)

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::map<std::string, std::string> names_;  // key -> current full name
  std::vector<std::string> registered_keys_;
  std::atomic<std::size_t> cached_{0};
  std::thread thread_;
};

}  // namespace vardel::mdns
