// A small program for the network-namespace tests: announces a host service for a while, or
// browses and prints what it found, one JSON object a line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mdns/mdns.hpp"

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
  if (mode == "browse") {
    MdnsSlot slot(true);
    for (const auto& h : browse_hosts(slot)) {
      std::printf("%s\n", write_json(discovered_host_json(h), JsonLayout::compact)->c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "usage: mdns_tool announce HTTP WS MILLISECONDS | browse\n");
  return 2;
}
