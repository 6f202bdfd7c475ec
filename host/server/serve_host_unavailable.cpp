// Built while the host library is not part of the tree: starting the host fails plainly.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "server/serve_host.hpp"

namespace vardel::server {

boost::asio::awaitable<ServerResult<std::unique_ptr<ServingHost>>> start_serving_host(
    boost::asio::any_io_executor, const std::filesystem::path&, OpenOffice&, const ServeArgs&) {
  // The co_return makes this a coroutine, so the failure arrives when the result is awaited. No
  // argument is used.
  co_return tl::unexpected(
      ServerError{"Cannot start the host: this build of Vardel Server has no host services.", 1});
}

std::string mdns_host_name() { return "vardel.local"; }

std::vector<std::string> serving_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failed query gives an empty list, not an error.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is tested before its
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) continue;
    std::string s = buf;
    if (s.rfind("127.", 0) == 0) continue;
    out.push_back(s);
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vardel::server
