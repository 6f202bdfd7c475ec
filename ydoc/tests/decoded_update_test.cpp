// Updates decoded ahead of applying them (no document at hand) integrate exactly as their bytes
// would: the same document, the same committed updates, the same refusals.
#include <gtest/gtest.h>

#include "ydoc/lib0.hpp"
#include "ydoc/ydoc.hpp"

namespace ydoc {
namespace {

// Edits of every kind a board makes, each one update, in the order they were made.
std::vector<Bytes> edits() {
  Doc src(9);
  std::vector<Bytes> out;
  auto sub = src.observe_update_v1(
      [&](std::span<const std::uint8_t> u) { out.emplace_back(u.begin(), u.end()); });
  MapRef records = src.map("records");
  records.set("title", Any(std::string("Case")));
  MapRef note = records.set_map("note-1");
  note.set("x", Any(12.5));
  TextRef body = note.set_text("body");
  (void)body.insert(0, "hello world");
  (void)body.remove(2, 3);
  ArrayRef list = src.array("order");
  (void)list.push_back(Any(std::string("note-1")));
  (void)list.insert_map(0);
  XmlFragmentRef xml = src.xml_fragment("prose");
  (void)xml.insert_element(0, "paragraph");
  records.remove("title");
  (void)src.text("t").insert(0, "tail");
  return out;
}

TEST(DecodedUpdates, IntegrateAsTheirBytesWould) {
  const auto updates = edits();
  ASSERT_GT(updates.size(), 8u);
  // In order, and with every second update held back (pending data) and sent at the end.
  std::vector<std::vector<Bytes>> orders{updates, {}};
  for (std::size_t i = 0; i < updates.size(); i += 2) orders[1].push_back(updates[i]);
  for (std::size_t i = 1; i < updates.size(); i += 2) orders[1].push_back(updates[i]);
  for (const auto& order : orders) {
    Doc by_bytes(1);
    Doc by_decoded(1);
    // A root and a key the documents already know, so that decoded ones must be matched to them.
    for (Doc* d : {&by_bytes, &by_decoded}) d->map("records").set("note-1", Any(1.0));
    std::vector<Bytes> seen_bytes, seen_decoded;
    auto s1 = by_bytes.observe_update_v1(
        [&](std::span<const std::uint8_t> u) { seen_bytes.emplace_back(u.begin(), u.end()); });
    auto s2 = by_decoded.observe_update_v1(
        [&](std::span<const std::uint8_t> u) { seen_decoded.emplace_back(u.begin(), u.end()); });
    for (const auto& u : order) {
      ASSERT_TRUE(by_bytes.apply_update_v1(u));
      auto decoded = DecodedUpdate::decode_v1(u);
      ASSERT_TRUE(decoded);
      ASSERT_TRUE(by_decoded.apply_decoded_update(std::move(*decoded)));
    }
    EXPECT_EQ(by_decoded.full_state_v1(), by_bytes.full_state_v1());
    EXPECT_EQ(seen_decoded, seen_bytes);
    EXPECT_FALSE(by_decoded.has_pending_structs());
    EXPECT_EQ(by_decoded.get_map("records")->to_any(), by_bytes.get_map("records")->to_any());
    EXPECT_EQ(by_decoded.get_text("t")->to_string(), "tail");
  }
}

TEST(DecodedUpdates, RefusalsComeBeforeTheDocumentIsTouched) {
  // A struct of length 0 after a valid item, and an update beyond its expansion bound, fail to
  // decode; a decoded update that is never applied leaves nothing behind.
  const Bytes empty_struct{1, 2, 77, 0, 0x04, 1, 1, 't', 3, 'a', 'b', 'c', 0x00, 0, 0};
  auto r = DecodedUpdate::decode_v1(empty_struct);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidStruct);

  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(1);
  e.write_var_uint(77);
  e.write_var_uint(0);
  e.write_u8(0x08);
  e.write_var_uint(1);
  e.write_var_string("a");
  e.write_var_uint(4'000'000);
  for (int i = 0; i < 4'000'000; ++i) e.write_u8(0x7e);
  e.write_var_uint(0);
  const Bytes nulls = e.take();
  EXPECT_TRUE(DecodedUpdate::decode_v1(nulls));  // no bound unless one is given
  auto bounded = DecodedUpdate::decode_v1(nulls, {.max_expansion = 32});
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().code, ErrorCode::InvalidStruct);

  // The depth bound depends on the document: checked when applied, and nothing integrates.
  Doc deep_src(5);
  {
    auto t = deep_src.transact();
    MapRef m = deep_src.map("root").set_map("n");
    for (int i = 1; i < 17; ++i) m = m.set_map("n");
  }
  auto deep = DecodedUpdate::decode_v1(deep_src.full_state_v1());
  ASSERT_TRUE(deep);
  Doc d(1);
  d.set_limits({.max_depth = 16});
  auto applied = d.apply_decoded_update(std::move(*deep));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, ErrorCode::NestingTooDeep);
  EXPECT_TRUE(d.state_vector().empty());
  // Used up: applying it again is refused.
  EXPECT_FALSE(d.apply_decoded_update(std::move(*deep)));
}

}  // namespace
}  // namespace ydoc
