// Peers that send what a well-behaved client never would: updates no Yjs peer could read back,
// cheap messages that ask for expensive answers, huge runs of deletions. The room must stay
// readable and responsive for everyone else, and memory must follow what the room keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ws_clients.hpp"
#include "ydoc/lib0.hpp"

namespace vardel {
namespace {

using namespace testing;

// The string "abc" in the root text "t" by client 77, then a GC struct of length 0: yjs takes
// this update in, and from then on every Yjs peer that receives the document from it fails.
Bytes empty_struct_update() {
  return {1, 2, 77, 0, 0x04, 1, 1, 't', 3, 'a', 'b', 'c', 0x00, 0, 0};
}

Bytes step2(const Bytes& update) { return encode_sync_message(msg::Sync{Step2{update}}); }

ydoc::Doc doc_of_step2(const Bytes& frame) {
  ydoc::Doc d;
  auto messages = read_sync_messages(frame);
  EXPECT_TRUE(messages);
  EXPECT_EQ(messages->size(), 1u);
  const auto& s2 = std::get<Step2>(std::get<msg::Sync>(messages->at(0)).step);
  EXPECT_TRUE(d.apply_update_v1(s2.update));
  return d;
}

// VmHWM and VmRSS of this process, in bytes.
std::size_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}

TEST(HostilePeer, UpdateNoPeerCouldReadIsRefusedAndTheSenderDropped) {
  Server server;
  Client bad;
  ASSERT_FALSE(bad.connect(server.port, board_path("z1")));
  EXPECT_EQ(bad.read(), kEmptyStep1);
  bad.send(step2(empty_struct_update()));
  EXPECT_TRUE(bad.read_error());

  // Nothing of it was kept: a joiner gets an empty state vector and an empty document.
  Client joiner;
  ASSERT_FALSE(joiner.connect(server.port, board_path("z1")));
  EXPECT_EQ(joiner.read(), kEmptyStep1);
  joiner.send(encode_sync_message(msg::Sync{Step1{}}));
  ydoc::Doc copy = doc_of_step2(joiner.read());
  EXPECT_TRUE(copy.state_vector().empty());

  // The room goes on for honest peers.
  joiner.send(encode_sync_message(msg::Sync{Update{text_update("ok")}}));
  EXPECT_EQ(read_sync_messages(joiner.read())->size(), 1u);
}

// A run of one-clock GC structs (two bytes each on the wire) costs one struct in the room, and
// the room's other peer is answered at once afterwards.
TEST(HostilePeer, RunOfGcStructsCostsWhatTheRoomKeeps) {
  Server server;
  Client a;
  ASSERT_FALSE(a.connect(server.port, board_path("z4")));
  EXPECT_EQ(a.read(), kEmptyStep1);
  constexpr std::uint64_t n = 12'000'000;  // 24 MB on the wire
  ydoc::Encoder e(2 * n + 32);
  e.write_var_uint(1);
  e.write_var_uint(n);
  e.write_var_uint(77);
  e.write_var_uint(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    e.write_u8(0);
    e.write_var_uint(1);
  }
  e.write_var_uint(0);
  Bytes message = encode_sync_message(msg::Sync{Update{e.take()}});
  const std::size_t wire = message.size();
  const std::size_t before = status_bytes("VmHWM:");
  a.send(message);
  message = {};
  const Bytes echoed = a.read();  // the room's update: one GC struct
  EXPECT_LT(echoed.size(), 32u);
  // The client's copies of the message count too; 112 bytes per struct would be 1.3 GB.
  EXPECT_LT(status_bytes("VmHWM:"), before + 4 * wire);

  Client b;
  ASSERT_FALSE(b.connect(server.port, board_path("z4")));
  (void)b.read();
  const auto asked = std::chrono::steady_clock::now();
  b.send(encode_sync_message(msg::Sync{Step1{}}));
  ydoc::Doc copy = doc_of_step2(b.read());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
  EXPECT_EQ(copy.state_vector().at(77), n);
}

}  // namespace
}  // namespace vardel
