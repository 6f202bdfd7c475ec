/*
 * Checks the DNS message codec from both ends: valid messages are encoded and parsed back, and
 * broken ones must be refused by the parser or the encoder. Hand-written packets each break one
 * rule, and a loop of random damage covers what they miss. The SRV record built at the top serves
 * both the round trip and that loop.
 */
#include "mdns/dns_message.hpp"

#include <gtest/gtest.h>

namespace vardel::mdns {
namespace {

Record srv_record() {
  Record r;
  r.name = name_from_text("box._vardel._tcp.local.");
  r.type = kTypeSrv;
  r.cache_flush = true;
  r.ttl = 120;
  r.port = 3883;
  r.target = name_from_text("box.local.");
  return r;
}

TEST(DnsMessage, RoundTripsEveryRecordKindWithCompression) {
  Message m;
  m.flags = 0x8400;
  Record ptr;
  ptr.name = name_from_text("_vardel._tcp.local.");
  ptr.type = kTypePtr;
  ptr.ttl = 4500;
  ptr.target = name_from_text("box._vardel._tcp.local.");
  Record txt;
  // Owner name of the TXT record, equal to the PTR target and the SRV name, so the encoder has
  // whole names to share as well as suffixes.
  txt.name = ptr.target;
  txt.type = kTypeTxt;
  txt.ttl = 4500;
  txt.txt = {"ver=1.7.1", "ws=8080", "host=box"};
  Record a;
  a.name = name_from_text("box.local.");
  a.type = kTypeA;
  a.ttl = 120;
  a.a = {10, 0, 0, 2};
  m.answers = {ptr, srv_record(), txt};
  m.additionals = {a};
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes) << bytes.error();
  // The service type is written once; later names point at it.
  EXPECT_LT(bytes->size(), 140u);
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back) << back.error();
  // Stops the test here if records are missing, since the lines below index into answers.
  ASSERT_EQ(back->answers.size(), 3u);
  EXPECT_TRUE(names_equal(back->answers[0].target, ptr.target));
  EXPECT_EQ(back->answers[1].port, 3883);
  EXPECT_TRUE(back->answers[1].cache_flush);
  EXPECT_EQ(back->answers[2].txt, txt.txt);
  EXPECT_EQ(back->additionals[0].a, a.a);
  EXPECT_TRUE(back->is_response());
}

// The final dot is optional in text but is written back on output, and a name without labels
// prints as the root, ".".
TEST(DnsMessage, NamesCompareWithoutLetterCase) {
  EXPECT_TRUE(names_equal(name_from_text("Box.LOCAL."), name_from_text("box.local")));
  EXPECT_FALSE(names_equal(name_from_text("box.local."), name_from_text("box2.local.")));
  EXPECT_EQ(name_to_text(name_from_text("a.b.local")), "a.b.local.");
  EXPECT_EQ(name_to_text({}), ".");
}

TEST(DnsMessage, RefusesMalformedPackets) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // The header takes 12 bytes, so the first name starts at offset 12 and the pointer 0xC0, 12
  // leads to itself. The forward pointer's target, offset 20, is a zero byte inside the packet
  // that would read as a valid root name; only its direction is wrong.
  const std::vector<Case> cases = {
      {"short header", {0, 0, 0}},
      {"counts beyond the packet", {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
      {"pointer to itself", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1}},
      {"forward pointer", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 20, 0, 1, 0, 1, 0, 0, 0}},
      {"label past the end", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b'}},
      {"record data past the end",
       {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 50, 1, 2}},
      {"A record of the wrong size",
       {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 3, 1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_message(c.bytes)) << c.what;
}

TEST(DnsMessage, RefusesNamesThatDnsCannotCarry) {
  Message m;
  // One character over the 63 a label may have; the TXT string below is likewise one over the 255
  // its length byte can hold.
  m.questions.push_back({Name{std::string(64, 'x'), "local"}, kTypeA, kClassIn, false});
  EXPECT_FALSE(encode_message(m));
  Message t;
  Record txt;
  txt.name = name_from_text("a.local.");
  txt.type = kTypeTxt;
  txt.txt = {std::string(256, 'v')};
  t.answers.push_back(txt);
  EXPECT_FALSE(encode_message(t));
}

TEST(DnsMessage, SurvivesArbitraryBytes) {
  // A small deterministic mutation loop over a valid packet: parsing never crashes.
  Message m;
  m.flags = 0x8400;
  m.answers = {srv_record()};
  auto good = *encode_message(m);
  // The fixed seed makes each run damage the same bytes, so a crash can be repeated. The unsigned
  // arithmetic wraps by definition.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    auto bytes = good;
    for (int k = 0; k < 3; ++k) {
      seed = seed * 1103515245u + 12345u;
      bytes[(seed >> 8) % bytes.size()] = static_cast<std::uint8_t>(seed >> 16);
    }
    seed = seed * 1103515245u + 12345u;
    // The + 1 lets the length range from 0 to the full packet, so empty and uncut inputs both
    // occur.
    bytes.resize((seed >> 8) % (bytes.size() + 1));
    (void)parse_message(bytes);
  }
}

}  // namespace
}  // namespace vardel::mdns
