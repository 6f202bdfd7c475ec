// A small program for the network-namespace tests: announces a host service for a while, or
// browses and prints what it found, one JSON object a line; or runs a responder while another
// namespace floods the link with responses, and prints how many records its cache kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mdns/mdns.hpp"
#include "mdns/responder.hpp"
#include "flood_packet.hpp"

namespace {

using namespace vardel::mdns;

// `count` response packets of 20 records each, with lifetimes of 2^32-1 seconds, sent to the
// group from the mDNS port on the interface of `interface_address`. "related" records point at
// instances of the service type the host browses; "unrelated" ones are addresses of other names.
int flood(int count, bool related, const char* interface_address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(5353);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return 1;
  in_addr ifa{};
  ::inet_pton(AF_INET, interface_address, &ifa);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  for (int p = 0; p < count; ++p) {
    auto packet = testing::flood_packet("flood" + std::to_string(p) + "-", 20, related,
                                        {10, 211, 0, 99});
    if (!packet) return 1;
    ::sendto(fd, packet->data(), packet->size(), 0, reinterpret_cast<sockaddr*>(&group),
             sizeof group);
    // Paced a little, so that the receiver's socket buffer does not simply drop the flood.
    if (p % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vardel;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "announce" && argc == 5) {
    MdnsSlot slot(true);
    auto http = static_cast<std::uint16_t>(std::atoi(argv[2]));
    auto ws = static_cast<std::uint16_t>(std::atoi(argv[3]));
    if (auto ok = start_mdns(slot, http, ws); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
    std::printf("announcing\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
    stop_mdns(slot);
    std::printf("stopped\n");
    return 0;
  }
  if (mode == "announce-and-browse" && argc == 4) {
    MdnsSlot slot(true);
    if (auto ok = start_mdns(slot, static_cast<std::uint16_t>(std::atoi(argv[2])),
                             static_cast<std::uint16_t>(std::atoi(argv[3])));
        !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // probed and announced
    for (const auto& h : browse_hosts(slot)) {
      std::printf("%s\n", write_json(discovered_host_json(h), JsonLayout::compact)->c_str());
    }
    stop_mdns(slot);
    return 0;
  }
  if (mode == "hold" && argc == 4) {
    // A responder as the host runs it, browsing or not, for a while; then its cache's size.
    auto responder = mdns::Responder::create(is_lan_ipv4_interface);
    if (!responder) {
      std::fprintf(stderr, "%s\n", responder.error().c_str());
      return 1;
    }
    if (std::string(argv[3]) == "browse") (void)(*responder)->browse(name_from_text("_vardel._tcp.local."));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    std::printf("{\"cached\":%zu}\n", (*responder)->cached_records());
    return 0;
  }
  if (mode == "flood" && argc == 5) {
    return flood(std::atoi(argv[2]), std::string(argv[3]) == "related", argv[4]);
  }
  if (mode == "browse") {
    MdnsSlot slot(true);
    for (const auto& h : browse_hosts(slot)) {
      std::printf("%s\n", write_json(discovered_host_json(h), JsonLayout::compact)->c_str());
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: mdns_tool announce HTTP WS MILLISECONDS | browse | hold MILLISECONDS "
               "browse|quiet | flood PACKETS related|unrelated INTERFACE-ADDRESS\n");
  return 2;
}
