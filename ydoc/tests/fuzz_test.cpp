// Deterministic mutation fuzzing of the update decoder and the update tools: every mutant must
// give a value (success or Error), never a crash, a hang or a sanitizer report.
#include "ydoc/ydoc.hpp"

#include <random>

#include <gtest/gtest.h>

namespace ydoc {
namespace {

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  Doc a(1), b(2);
  std::vector<Bytes> ups;
  auto s = a.observe_update_v1(
      [&](std::span<const std::uint8_t> u) { ups.emplace_back(u.begin(), u.end()); });
  a.map("m").set("k", AnyMap{{"x", Any(AnyArray{Any(1.5), Any("s")})}});
  auto t = a.text("t");
  (void)t.insert(0, "hello \xF0\x9F\x98\x80 world");
  (void)t.format(1, 4, AnyMap{{"bold", Any(true)}});
  (void)t.insert_embed(2, AnyMap{{"image", Any("i")}});
  (void)t.remove(3, 2);
  (void)a.array("l").insert(0, {Any(1), Any(Bytes{1, 2}), Any(BigInt{-3}), Any(Null{})});
  (void)a.array("l").insert_map(1);
  auto x = a.xml_fragment("x").insert_element(0, "p");
  if (x) {
    x->set_attribute("a", "b");
    (void)x->insert_text(0);
  }
  (void)b.apply_update_v1(a.full_state_v1());
  b.map("m").set("k2", 5);
  out = ups;
  out.push_back(a.full_state_v1());
  out.push_back(b.full_state_v1());
  return out;
}

TEST(Fuzz, MutatedUpdatesNeverCrash) {
  auto base = seeds();
  std::mt19937 rng(12345);
  const int rounds = 4000;
  std::size_t ok = 0;
  for (int i = 0; i < rounds; ++i) {
    Bytes u = base[rng() % base.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !u.empty(); ++e) {
      std::size_t pos = rng() % u.size();
      switch (rng() % 5) {
        case 0:
          u[pos] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          u[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 2:
          u.resize(pos);
          break;
        case 3:
          u.insert(u.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(rng()));
          break;
        default:
          // Large var-uints where counts and lengths live.
          u.insert(u.begin() + static_cast<std::ptrdiff_t>(pos), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
          break;
      }
    }
    Doc fresh;
    if (fresh.apply_update_v1(u)) ++ok;
    (void)fresh.full_state_v1();
    if (auto t = fresh.get_text("t")) (void)t->to_delta();
    if (auto m = fresh.get_map("m")) (void)m->to_any();
    if (auto x = fresh.get_xml_fragment("x")) (void)x->to_xml_string();
    // Into a document that already has content, then the pending machinery.
    Doc warm;
    (void)warm.apply_update_v1(base.back());
    (void)warm.apply_update_v1(u);
    (void)warm.apply_update_v1(base[0]);
    (void)warm.full_state_v1();
    (void)warm.diff_v1(fresh.state_vector_v1());
    (void)inspect_update_v1(u);
    (void)merge_updates_v1({u, base[0]});
    (void)diff_update_v1(u, fresh.state_vector_v1());
    (void)decode_state_vector(u);
  }
  EXPECT_GT(ok, 0u);  // some mutants stay valid updates
}

TEST(Fuzz, HostileCountsAreMalformedNotAllocated) {
  // 2^62 clients, 2^62 structs, a string of 2^40 bytes: each must fail fast.
  const Bytes cases[] = {
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F},
      {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x01, 0x00},
      {0x01, 0x01, 0x01, 0x00, 0x04, 0x01, 0x01, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F},
      {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
  };
  for (const auto& c : cases) {
    Doc d;
    EXPECT_FALSE(d.apply_update_v1(c));
    EXPECT_FALSE(inspect_update_v1(c));
  }
}

}  // namespace
}  // namespace ydoc
