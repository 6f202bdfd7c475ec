// DNS messages as multicast DNS uses them (RFC 1035, RFC 6762): parsing and writing.
//
// Packets come from anyone on the network, so the parser trusts nothing: every read is
// bounds-checked, compression pointers may only point backwards and are followed at most a
// fixed number of times, names are limited to 255 bytes and counts to what the packet can hold.
// A malformed packet is an error value; nothing here throws.
//
// Names are kept as lists of labels, so a label holding a dot (an instance name may) stays one
// label. Comparisons of names ignore ASCII letter case, as DNS requires.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vardel::mdns {

using Name = std::vector<std::string>;

// Splits "a.b.local." into labels (no escapes: callers only pass names they made).
Name name_from_text(std::string_view dotted);
// Joins labels with dots and ends with a dot; the root is ".".
std::string name_to_text(const Name& name);
bool names_equal(const Name& a, const Name& b);

enum RecordType : std::uint16_t {
  kTypeA = 1,
  kTypePtr = 12,
  kTypeTxt = 16,
  kTypeAaaa = 28,
  kTypeSrv = 33,
  kTypeAny = 255,
};
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool unicast_response = false;  // the top bit of the class (RFC 6762 section 5.4)
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;  // the top bit of the class (RFC 6762 section 10.2)
  std::uint32_t ttl = 0;
  // Decoded data, by type:
  Name target;                          // PTR, SRV
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::array<std::uint8_t, 4> a{};      // A
  std::array<std::uint8_t, 16> aaaa{};  // AAAA
  std::vector<std::string> txt;         // TXT: each character-string, bytes as received
  std::vector<std::uint8_t> raw;        // any other type: the data as received

  // The record's data in canonical (uncompressed, lower-case names) wire form, for the
  // comparisons of conflict detection and known-answer suppression.
  std::vector<std::uint8_t> canonical_rdata() const;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Fails with a short reason for any malformed packet.
Result<Message, std::string> parse_message(std::span<const std::uint8_t> packet);

// Writes the message with name compression. Fails when a label is empty or longer than 63
// bytes, a name longer than 255, a TXT string longer than 255, or the packet over 9000 bytes.
Result<std::vector<std::uint8_t>, std::string> encode_message(const Message& message);

}  // namespace vardel::mdns
