// Updates a hostile or broken peer may send: shapes after which a Yjs peer could no longer read
// the document are refused before anything of them integrates, and cheap-to-send runs of
// deletions cost what the document keeps, not what was sent.
#include <gtest/gtest.h>

#include "../src/core.hpp"
#include "ydoc/lib0.hpp"
#include "ydoc/ydoc.hpp"

namespace ydoc {
namespace {

// An update of one client (77) from clock 0 with the given raw structs and no deletions.
Bytes one_client(const std::vector<Bytes>& structs, std::uint64_t client = 77) {
  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(structs.size());
  e.write_var_uint(client);
  e.write_var_uint(0);
  for (const auto& s : structs) e.write_bytes(s);
  e.write_var_uint(0);
  return e.take();
}

// The string "abc" at the start of the root text "t".
const Bytes kItem{0x04, 1, 1, 't', 3, 'a', 'b', 'c'};

std::size_t pool_items(const Doc& d) {
  std::size_t n = 0;
  for (std::size_t i = 0, size = 16; i < d.impl()->chunks.size(); ++i, size = std::min<std::size_t>(size * 2, 1024))
    n += size;
  return n;
}

// yjs 13.6 takes each of these in (or throws half-way through) and then holds a store whose
// encoding no Yjs peer can read back ("Unexpected case", or a TypeError reading 'id'): refused
// whole, the document unchanged.
TEST(HostileUpdates, EmptyStructsAreRefusedWhole) {
  const struct {
    const char* name;
    std::vector<Bytes> structs;
  } cases[] = {
      {"GC of length 0 after an item", {kItem, {0x00, 0}}},
      {"deleted content of length 0 after an item", {kItem, {0x81, 77, 2, 0}}},
      {"deleted content of length 0 in a root", {kItem, {0x01, 1, 1, 't', 0}}},
      {"deleted content of length 0 before an item", {{0x01, 1, 1, 't', 0}, kItem}},
      {"GC of length 0 alone", {{0x00, 0}}},
      {"empty string", {{0x04, 1, 1, 't', 0}}},
      {"empty GC between items", {kItem, {0x00, 0}, {0x84, 77, 2, 1, 'd'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d(1);
    const Bytes before = d.full_state_v1();
    int updates = 0;
    auto sub = d.observe_update_v1([&](std::span<const std::uint8_t>) { ++updates; });
    auto r = d.apply_update_v1(one_client(c.structs));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::InvalidStruct);
    EXPECT_EQ(d.full_state_v1(), before);
    EXPECT_TRUE(d.state_vector().empty());
    EXPECT_EQ(updates, 0);
    EXPECT_FALSE(d.has_pending_structs());
  }
}

TEST(HostileUpdates, EmptySkipStandsForNothing) {
  Doc d(1);
  ASSERT_TRUE(d.apply_update_v1(one_client({kItem, {10, 0}})));
  EXPECT_EQ(d.get_text("t")->to_string(), "abc");
  Doc plain(1);
  ASSERT_TRUE(plain.apply_update_v1(one_client({kItem})));
  EXPECT_EQ(d.full_state_v1(), plain.full_state_v1());
}

// A board stored by an earlier version that accepted such an update still loads: the empty
// structs are dropped (they cover no clock) and counted, and what the document then holds is
// what the same update without them gives.
TEST(HostileUpdates, StoredEmptyStructsAreDroppedAndCounted) {
  Doc d(1);
  auto txn = d.transact();
  auto dropped = txn.apply_stored_update_v1(
      one_client({kItem, {0x00, 0}, {0x81, 77, 2, 0}, {0x84, 77, 2, 1, 'd'}}));
  txn.commit();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 2u);
  Doc clean(1);
  ASSERT_TRUE(clean.apply_update_v1(one_client({kItem, {0x84, 77, 2, 1, 'd'}})));
  EXPECT_EQ(d.full_state_v1(), clean.full_state_v1());
  EXPECT_EQ(d.get_text("t")->to_string(), "abcd");
  // Still refused on the strict road.
  Doc strict(1);
  EXPECT_FALSE(strict.apply_update_v1(one_client({kItem, {0x00, 0}})));
}

Bytes gc_run(std::uint64_t n, std::uint64_t client = 77) {
  Encoder e(2 * n + 16);
  e.write_var_uint(1);
  e.write_var_uint(n);
  e.write_var_uint(client);
  e.write_var_uint(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    e.write_u8(0);
    e.write_var_uint(1);
  }
  e.write_var_uint(0);
  return e.take();
}

// What yjs writes for any run of GC structs: one GC over the whole run; its whole state also
// lists the run as deleted, the update of the transaction that brought it does not.
Bytes one_gc(std::uint64_t len, bool whole_state = true, std::uint64_t client = 77) {
  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(1);
  e.write_var_uint(client);
  e.write_var_uint(0);
  e.write_u8(0);
  e.write_var_uint(len);
  if (whole_state) {
    e.write_var_uint(1);
    e.write_var_uint(client);
    e.write_var_uint(1);
    e.write_var_uint(0);
    e.write_var_uint(len);
  } else {
    e.write_var_uint(0);
  }
  return e.take();
}

TEST(HostileUpdates, RunOfOneClockGcStructsCostsOneStruct) {
  constexpr std::uint64_t n = 1'000'000;  // 2 MB on the wire
  Doc d(1);
  Bytes seen;
  auto sub = d.observe_update_v1(
      [&](std::span<const std::uint8_t> u) { seen.assign(u.begin(), u.end()); });
  ASSERT_TRUE(d.apply_update_v1(gc_run(n)));
  EXPECT_EQ(d.full_state_v1(), one_gc(n));
  EXPECT_EQ(seen, one_gc(n, false));  // what the update observers (broadcast, storage) get
  EXPECT_EQ(d.state_vector().at(77), n);
  EXPECT_LT(pool_items(d), 64u);

  // The same run sent as many small updates into one transaction (a room's replay) merges as
  // it integrates, and continues a run already in the store.
  Doc r(1);
  {
    auto txn = r.transact();
    for (std::uint64_t at = 0; at < 20'000; at += 2) {
      Encoder e;
      e.write_var_uint(1);
      e.write_var_uint(2);
      e.write_var_uint(77);
      e.write_var_uint(at);
      for (int k = 0; k < 2; ++k) {
        e.write_u8(0);
        e.write_var_uint(1);
      }
      e.write_var_uint(0);
      ASSERT_TRUE(txn.apply_update_v1(e.bytes()));
    }
  }
  EXPECT_EQ(r.full_state_v1(), one_gc(20'000));
  EXPECT_LT(pool_items(r), 64u);
}

// A run of GCs out of order waits as pending data and then integrates like any other.
TEST(HostileUpdates, GcRunAfterAGapWaitsAsPending) {
  Doc d(1);
  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(3);
  e.write_var_uint(77);
  e.write_var_uint(5);
  for (int k = 0; k < 3; ++k) {
    e.write_u8(0);
    e.write_var_uint(1);
  }
  e.write_var_uint(0);
  ASSERT_TRUE(d.apply_update_v1(e.bytes()));
  EXPECT_TRUE(d.has_pending_structs());
  EXPECT_TRUE(d.state_vector().empty());
  ASSERT_TRUE(d.apply_update_v1(gc_run(5)));
  EXPECT_FALSE(d.has_pending_structs());
  EXPECT_EQ(d.full_state_v1(), one_gc(8));
}

// Structs whose decoded form takes far more than the update's size are refused before any of
// them integrates: a million nulls in one array insert take about forty times their wire size.
TEST(HostileUpdates, ExpansionBeyondTheBoundIsRefused) {
  auto nulls = [](std::size_t n) {
    Bytes s{0x08, 1, 1, 'a'};
    Encoder e;
    e.write_var_uint(n);
    s.insert(s.end(), e.bytes().begin(), e.bytes().end());
    s.insert(s.end(), n, 0x7e);
    return one_client({s});
  };
  Doc d(1);
  EXPECT_TRUE(Doc(2).apply_update_v1(nulls(4'000'000)));  // no bound unless one is set
  d.set_limits({.max_expansion = 32});
  auto r = d.apply_update_v1(nulls(4'000'000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidStruct);
  EXPECT_TRUE(d.state_vector().empty());
  ASSERT_TRUE(d.apply_update_v1(nulls(1000)));
  EXPECT_EQ(d.get_array("a")->size(), 1000u);
}

// Nesting is bounded for documents that set a bound: within one update (a chain of parents it
// carries itself) and across updates (a type that goes into one the document already holds).
TEST(HostileUpdates, NestingBeyondTheBoundIsRefused) {
  auto nested = [](int levels) {
    Doc d(5);
    {
      auto t = d.transact();
      MapRef m = d.map("root").set_map("n");
      for (int i = 1; i < levels; ++i) m = m.set_map("n");
    }
    return d.full_state_v1();
  };
  Doc d(1);
  d.set_limits({.max_depth = 16});
  auto r = d.apply_update_v1(nested(17));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NestingTooDeep);
  EXPECT_TRUE(d.state_vector().empty());
  ASSERT_TRUE(d.apply_update_v1(nested(16)));

  // One level more under the deepest type the document holds, and a sibling beside it.
  Doc src(5);
  ASSERT_TRUE(src.apply_update_v1(nested(16)));
  MapRef deepest = *src.get_map("root");
  for (int i = 0; i < 16; ++i) deepest = *deepest.get("n")->as_map();
  auto diff_of = [&](auto edit) {
    const Bytes sv = src.state_vector_v1();
    edit();
    return *src.diff_v1(sv);
  };
  const Bytes deeper = diff_of([&] { (void)deepest.set_map("n"); });
  auto r2 = d.apply_update_v1(deeper);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code, ErrorCode::NestingTooDeep);
  src.map("root").set("k", Any(1.0));
  Doc plain(1);
  ASSERT_TRUE(plain.apply_update_v1(src.full_state_v1()));  // no bound unless one is set
}

}  // namespace
}  // namespace ydoc
