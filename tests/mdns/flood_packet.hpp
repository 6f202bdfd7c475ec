// A response packet that floods a responder's cache: `count` records with lifetimes of 2^32-1
// seconds, named `<prefix><i>`. "Related" records point at instances of the service type the
// host browses; the others are addresses (`address`) of names of their own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mdns/dns_message.hpp"

namespace vardel::mdns::testing {

inline Result<std::vector<std::uint8_t>, std::string> flood_packet(
    const std::string& prefix, int count, bool related, std::array<std::uint8_t, 4> address) {
  Message m;
  m.flags = 0x8400;
  for (int i = 0; i < count; ++i) {
    Record r;
    r.ttl = 0xFFFFFFFF;
    const std::string label = prefix + std::to_string(i);
    if (related) {
      r.name = name_from_text("_vardel._tcp.local.");
      r.type = kTypePtr;
      r.target = name_from_text(label + "._vardel._tcp.local.");
    } else {
      r.name = name_from_text(label + ".local.");
      r.type = kTypeA;
      r.a = address;
    }
    m.answers.push_back(std::move(r));
  }
  return encode_message(m);
}

}  // namespace vardel::mdns::testing
