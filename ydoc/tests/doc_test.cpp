#include "ydoc/ydoc.hpp"

#include <gtest/gtest.h>

namespace ydoc {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Golden updates, each written by yjs 13.6.27 with the JavaScript in its comment.

// const d = new Y.Doc(); d.clientID = 1; d.getMap('m').set('k', 'v'); Y.encodeStateAsUpdate(d)
constexpr std::string_view kMap = "010101002801016d016b0177017600";

// const d = new Y.Doc(); d.clientID = 7; const m = d.getMap('m'); m.set('int', 42);
// m.set('neg', -5); m.set('float', 1.5); m.set('double', 0.1); m.set('big', 2 ** 40);
// m.set('bigint', 12345678901234n); m.set('t', true); m.set('n', null);
// m.set('bytes', new Uint8Array([1, 2, 255])); m.set('obj', { b: 1, a: [1, 'x'], 2: 'two' })
constexpr std::string_view kAnys =
    "010a07002801016d03696e74017d2a2801016d036e6567017d452801016d05666c6f6174017c3fc000002801016d06"
    "646f"
    "75626c65017b3fb999999999999a2801016d03626967017c538000002801016d06626967696e74017a00000b3a73ce"
    "2ff2"
    "2801016d017401782801016d016e017e2301016d056279746573030102ff2801016d036f626a017603013277037477"
    "6f01"
    "627d01016175027d0177017800";

// const d = new Y.Doc(); d.clientID = 2; const t = d.getText('t'); t.insert(0, 'hello world');
// t.format(0, 5, { bold: true }); t.delete(5, 1); t.insert(5, '😀')
// toDelta(): [{"insert":"hello😀","attributes":{"bold":true}},{"insert":"world"}]
constexpr std::string_view kText =
    "01060200040101740568656c6c6f8102040184020505776f726c6446020004626f6c640474727565c6020402050462"
    "6f"
    "6c64046e756c6cc40204020c04f09f98800102010501";

// const d = new Y.Doc(); d.clientID = 3; const x = d.getXmlFragment('x');
// const p = new Y.XmlElement('paragraph'); x.insert(0, [p]); p.setAttribute('level', '1');
// const tx = new Y.XmlText(); p.insert(0, [tx]); tx.insert(0, 'Hi', { bold: true });
// tx.insert(2, ' there'); x.insert(1, [new Y.XmlElement('hardBreak')])
// x.toString(): <paragraph level="1"><bold>Hi there</bold></paragraph><hardbreak></hardbreak>
constexpr std::string_view kXml =
    "0108030007010178030970617261677261706828000300056c6576656c0177013107000300060600030204626f6c64"
    "047"
    "472756584030302486986030504626f6c64046e756c6cc403050306062074686572658703000309686172644272656"
    "16b"
    "00";

// const a = new Y.Doc(); a.clientID = 5; const ups = []; a.on('update', u => ups.push(u))
// a.getArray('a').insert(0, [1]); a.getArray('a').insert(1, [2]); a.getArray('a').delete(0, 1)
constexpr std::string_view kPending[] = {"0101050008010161017d0100", "01010501880500017d0200",
                                         "000105010001"};
// const b = new Y.Doc(); Y.applyUpdate(b, ups[1]); Y.applyUpdate(b, ups[2]);
// Y.encodeStateAsUpdate(b), Y.encodeStateVector(b)
constexpr std::string_view kPendingFull = "01010501880500017d020105010001";

TEST(Golden, MapReadsAndReencodes) {
  Doc d;
  ASSERT_TRUE(d.apply_update_v1(hex(kMap)));
  auto m = d.get_map("m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to_any().to_json(), R"({"k":"v"})");
  EXPECT_EQ(to_hex(d.full_state_v1()), kMap);
  // The same write in C++ gives the same bytes.
  Doc w(1);
  w.map("m").set("k", "v");
  EXPECT_EQ(to_hex(w.full_state_v1()), kMap);
}

TEST(Golden, EveryAnyKind) {
  Doc d;
  ASSERT_TRUE(d.apply_update_v1(hex(kAnys)));
  EXPECT_EQ(
      d.get_map("m")->to_any().to_json(),
      R"({"big":1099511627776,"bigint":12345678901234,"bytes":{"0":1,"1":2,"2":255},"double":0.1,)"
      R"("float":1.5,"int":42,"n":null,"neg":-5,"obj":{"2":"two","b":1,"a":[1,"x"]},"t":true})");
  auto bytes = d.get_map("m")->get("bytes");
  ASSERT_TRUE(bytes && bytes->as_any() && bytes->as_any()->as_bytes());
  EXPECT_EQ(to_hex(d.full_state_v1()), kAnys);
  Doc w(7);
  {
    auto t = w.transact();
    auto m = w.map("m");
    m.set("int", 42);
    m.set("neg", -5);
    m.set("float", 1.5);
    m.set("double", 0.1);
    m.set("big", 1099511627776.0);
    m.set("bigint", BigInt{12345678901234});
    m.set("t", true);
    m.set("n", Null{});
    m.set("bytes", Bytes{1, 2, 255});
    AnyMap obj;
    any_map_set(obj, "b", 1);
    any_map_set(obj, "a", AnyArray{Any(1), Any("x")});
    any_map_set(obj, "2", "two");
    m.set("obj", std::move(obj));
  }
  EXPECT_EQ(to_hex(w.full_state_v1()), kAnys);
}

TEST(Golden, FormattedText) {
  Doc d;
  ASSERT_TRUE(d.apply_update_v1(hex(kText)));
  auto t = d.get_text("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->to_string(), "hello\xF0\x9F\x98\x80world");
  EXPECT_EQ(t->length(), 12u);  // UTF-16 units: the emoji counts two
  auto delta = t->to_delta();
  ASSERT_EQ(delta.size(), 2u);
  EXPECT_EQ(*delta[0].insert.as_any()->as_string(), "hello\xF0\x9F\x98\x80");
  EXPECT_EQ(Any(delta[0].attributes).to_json(), R"({"bold":true})");
  EXPECT_TRUE(delta[1].attributes.empty());
  EXPECT_EQ(to_hex(d.full_state_v1()), kText);
  Doc w(2);
  auto wt = w.text("t");
  ASSERT_TRUE(wt.insert(0, "hello world"));
  ASSERT_TRUE(wt.format(0, 5, AnyMap{{"bold", Any(true)}}));
  ASSERT_TRUE(wt.remove(5, 1));
  ASSERT_TRUE(wt.insert(5, "\xF0\x9F\x98\x80"));
  EXPECT_EQ(to_hex(w.full_state_v1()), kText);
}

TEST(Golden, XmlFragment) {
  Doc d;
  ASSERT_TRUE(d.apply_update_v1(hex(kXml)));
  auto x = d.get_xml_fragment("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->to_xml_string(),
            R"(<paragraph level="1"><bold>Hi there</bold></paragraph><hardbreak></hardbreak>)");
  auto kids = x->children();
  ASSERT_EQ(kids.size(), 2u);
  ASSERT_TRUE(kids[0].as_xml_element());
  EXPECT_EQ(kids[0].as_xml_element()->name(), "paragraph");
  EXPECT_EQ(*kids[0].as_xml_element()->get_attribute("level")->as_any()->as_string(), "1");
  auto inner = kids[0].as_xml_element()->children();
  ASSERT_EQ(inner.size(), 1u);
  ASSERT_TRUE(inner[0].as_xml_text());
  EXPECT_EQ(inner[0].as_xml_text()->to_delta().size(), 1u);
  EXPECT_EQ(to_hex(d.full_state_v1()), kXml);
  Doc w(3);
  {
    auto t = w.transact();
    auto p = w.xml_fragment("x").insert_element(0, "paragraph");
    ASSERT_TRUE(p);
    p->set_attribute("level", "1");
    auto tx = p->insert_text(0);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->insert(0, "Hi", AnyMap{{"bold", Any(true)}}));
    ASSERT_TRUE(tx->insert(2, " there"));
    ASSERT_TRUE(w.xml_fragment("x").insert_element(1, "hardBreak"));
  }
  EXPECT_EQ(to_hex(w.full_state_v1()), kXml);
}

// const d = new Y.Doc(); d.clientID = 4; const m = d.getMap('m')
// m.set('sub', new Y.Doc({ guid: 'g1', meta: { a: 1 }, autoLoad: true }))
// const hook = new Y.XmlHook('h'); m.set('hook', hook); hook.set('x', 1)
// const t = d.getText('t'); t.insert(0, 'ab'); const em = new Y.Map(); t.insertEmbed(1, em)
// em.set('k', 'v')
constexpr std::string_view kRareKinds =
    "010704002901016d037375620267317602086175746f4c6f616478046d657461760101617d012701016d04686f6f6b"
    "050168280004010178017d010401017401618404030162c7040304040128000405016b0177017600";

// ContentJSON as older yjs wrote it: [1, undefined, {a: 2}] in root array 'a' (yjs 13.6 reads it
// and encodes it back unchanged).
constexpr std::string_view kJsonContent =
    "010109000201016103013109756e646566696e6564077b2261223a327d00";

TEST(Golden, SubDocHookEmbeddedTypeAndJsonContent) {
  Doc d;
  ASSERT_TRUE(d.apply_update_v1(hex(kRareKinds)));
  EXPECT_EQ(to_hex(d.full_state_v1()), kRareKinds);
  auto m = d.get_map("m");
  ASSERT_TRUE(m);
  auto sub = m->get("sub");
  ASSERT_TRUE(sub && sub->as_sub_doc());
  EXPECT_EQ(sub->as_sub_doc()->guid, "g1");
  EXPECT_EQ(m->get("hook")->to_any().to_json(), R"({"x":1})");
  auto delta = d.get_text("t")->to_delta();
  ASSERT_EQ(delta.size(), 3u);
  ASSERT_TRUE(delta[1].insert.as_map());
  EXPECT_EQ(delta[1].insert.to_any().to_json(), R"({"k":"v"})");

  Doc j;
  ASSERT_TRUE(j.apply_update_v1(hex(kJsonContent)));
  EXPECT_EQ(j.get_array("a")->to_any().to_json(), R"([1,null,{"a":2}])");
  EXPECT_TRUE(j.get_array("a")->get(1)->as_any()->is_undefined());
  EXPECT_EQ(to_hex(j.full_state_v1()), kJsonContent);
}

TEST(StateVector, EncodingAndClientIdMask) {
  // Y.encodeStateVector of a doc with client 300 at clock 7 and client 1 at clock 3.
  EXPECT_EQ(to_hex(encode_state_vector({{1, 3}, {300, 7}})), "02ac02070103");
  auto sv = decode_state_vector(hex("02ac02070103"));
  ASSERT_TRUE(sv);
  EXPECT_EQ(*sv, (StateVector{{1, 3}, {300, 7}}));
  // An id of 2^53 + 5 counts as client 5.
  auto wide =
      decode_state_vector(hex("01858080808080808010"
                              "02"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, (StateVector{{5, 2}}));
  EXPECT_FALSE(decode_state_vector(hex("05")));  // count beyond input
  Doc empty;
  EXPECT_EQ(to_hex(empty.state_vector_v1()), "00");
}

TEST(Pending, KeptEncodedAndIntegratedLater) {
  Doc b;
  int calls = 0;
  auto sub = b.observe_update_v1([&](std::span<const std::uint8_t>) { ++calls; });
  ASSERT_TRUE(b.apply_update_v1(hex(kPending[1])));
  ASSERT_TRUE(b.apply_update_v1(hex(kPending[2])));
  EXPECT_TRUE(b.has_pending_structs());
  EXPECT_TRUE(b.has_pending_delete_set());
  EXPECT_EQ(calls, 0);  // nothing integrated, nothing to report
  EXPECT_EQ(to_hex(b.state_vector_v1()), "00");
  EXPECT_EQ(to_hex(b.full_state_v1()), kPendingFull);  // pending data is part of the full state
  // The pending structs name their parent only through an origin, so no root is known yet.
  EXPECT_FALSE(b.get_array("a"));
  ASSERT_TRUE(b.apply_update_v1(hex(kPending[0])));
  EXPECT_FALSE(b.has_pending_structs());
  EXPECT_FALSE(b.has_pending_delete_set());
  EXPECT_EQ(b.get_array("a")->to_any().to_json(), "[2]");
  EXPECT_EQ(calls, 1);
  // A snapshot taken while pending restores the pending state in a fresh document.
  Doc c;
  ASSERT_TRUE(c.apply_update_v1(hex(kPendingFull)));
  EXPECT_TRUE(c.has_pending_structs());
  ASSERT_TRUE(c.apply_update_v1(hex(kPending[0])));
  EXPECT_EQ(c.get_array("a")->to_any().to_json(), "[2]");
}

TEST(Update, InspectMarksSkips) {
  auto info = inspect_update_v1(hex(kPendingFull));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->clients.size(), 1u);
  EXPECT_EQ(info->clients[0].client, 5u);
  ASSERT_EQ(info->clients[0].ranges.size(), 1u);
  EXPECT_EQ(info->clients[0].ranges[0].clock, 1u);
  EXPECT_FALSE(info->is_contiguous_from_zero());  // starts at clock 1
  auto whole = inspect_update_v1(hex(kText));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->is_contiguous_from_zero());
  EXPECT_EQ(whole->deletes.at(2).size(), 1u);
  // A merge of updates with a gap writes a Skip, which inspection reports as such.
  Doc a(9);
  Bytes first, third;
  {
    std::vector<Bytes> ups;
    auto s = a.observe_update_v1(
        [&](std::span<const std::uint8_t> u) { ups.emplace_back(u.begin(), u.end()); });
    a.map("m").set("x", 1);
    a.map("m").set("y", 2);
    a.map("m").set("z", 3);
    first = ups[0];
    third = ups[2];
  }
  auto merged = merge_updates_v1({first, third});
  ASSERT_TRUE(merged);
  auto mi = inspect_update_v1(*merged);
  ASSERT_TRUE(mi);
  ASSERT_EQ(mi->clients.size(), 1u);
  ASSERT_EQ(mi->clients[0].ranges.size(), 3u);
  EXPECT_TRUE(mi->clients[0].ranges[1].skip);
  EXPECT_FALSE(mi->is_contiguous_from_zero());
  Doc empty;
  auto ei = inspect_update_v1(empty.full_state_v1());
  ASSERT_TRUE(ei);
  EXPECT_TRUE(ei->is_contiguous_from_zero());
}

TEST(Observers, OncePerChangingTransactionAndUnregisterOnDrop) {
  Doc src(11);
  std::vector<Bytes> ups;
  auto s1 = src.observe_update_v1(
      [&](std::span<const std::uint8_t> u) { ups.emplace_back(u.begin(), u.end()); });
  src.map("m").set("a", 1);
  src.array("l").push_back("x");
  ASSERT_EQ(ups.size(), 2u);

  Doc dst(12);
  std::vector<Bytes> seen;
  auto s2 = dst.observe_update_v1(
      [&](std::span<const std::uint8_t> u) { seen.emplace_back(u.begin(), u.end()); });
  {
    auto t = dst.transact();
    ASSERT_TRUE(t.apply_update_v1(ups[0]));
    ASSERT_TRUE(t.apply_update_v1(ups[1]));
    EXPECT_TRUE(seen.empty());  // nothing before the commit
  }
  ASSERT_EQ(seen.size(), 1u);
  // Re-applying what is known changes nothing and reports nothing.
  ASSERT_TRUE(dst.apply_update_v1(ups[0]));
  EXPECT_EQ(seen.size(), 1u);
  // The reported update carries the whole change.
  Doc third(13);
  ASSERT_TRUE(third.apply_update_v1(seen[0]));
  EXPECT_EQ(third.get_map("m")->to_any().to_json(), R"({"a":1})");
  EXPECT_EQ(third.get_array("l")->to_any().to_json(), R"(["x"])");
  s2.reset();
  dst.map("m").set("b", 2);
  EXPECT_EQ(seen.size(), 1u);
  // A subscription that outlives its document is harmless.
  Subscription late;
  {
    Doc gone;
    late = gone.observe_update_v1([](std::span<const std::uint8_t>) {});
  }
  late.reset();
}

TEST(Observers, MayWriteAndForwardFromInsideTheCallback) {
  Doc a(51), b(52);
  std::vector<Bytes> from_b;
  auto sb = b.observe_update_v1(
      [&](std::span<const std::uint8_t> u) { from_b.emplace_back(u.begin(), u.end()); });
  // a forwards each of its updates to b; the first one also makes a write of its own in a.
  bool wrote = false;
  auto sa = a.observe_update_v1([&](std::span<const std::uint8_t> u) {
    ASSERT_TRUE(b.apply_update_v1(u));
    if (!wrote) {
      wrote = true;
      a.map("m").set("echo", true);  // a new transaction, reported on its own
    }
  });
  a.map("m").set("k", 1);
  EXPECT_EQ(from_b.size(), 2u);
  EXPECT_EQ(b.get_map("m")->to_any().to_json(), R"({"echo":true,"k":1})");
}

TEST(Transactions, LocalWritesAndAppliedUpdatesCommitTogether) {
  Doc src(61);
  src.array("l").push_back(1);
  Doc d(62);
  std::vector<Bytes> seen;
  auto s = d.observe_update_v1(
      [&](std::span<const std::uint8_t> u) { seen.emplace_back(u.begin(), u.end()); });
  {
    auto t = d.transact();
    ASSERT_TRUE(t.apply_update_v1(src.full_state_v1()));
    ASSERT_TRUE(d.array("l").push_back(2));
    t.commit();
    EXPECT_FALSE(t.apply_update_v1(src.full_state_v1()));  // committed: refused, not crashed
  }
  ASSERT_EQ(seen.size(), 1u);
  Doc check;
  ASSERT_TRUE(check.apply_update_v1(seen[0]));
  EXPECT_EQ(check.get_array("l")->to_any().to_json(), "[1,2]");
}

TEST(Doc, ArrayIndexingAcrossItems) {
  Doc d(71);
  auto a = d.array("a");
  ASSERT_TRUE(a.insert(0, {Any(0), Any(1), Any(2)}));
  ASSERT_TRUE(a.insert(3, {Any(6), Any(7)}));
  ASSERT_TRUE(a.insert(3, {Any(3), Any(4), Any(5)}));
  ASSERT_TRUE(a.remove(1, 1));
  ASSERT_TRUE(a.insert(1, {Any(1)}));
  ASSERT_EQ(a.size(), 8u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto v = a.get(i);
    ASSERT_TRUE(v && v->as_any() && v->as_any()->as_number()) << i;
    EXPECT_EQ(*v->as_any()->as_number(), static_cast<double>(i));
  }
  EXPECT_FALSE(a.get(8));
  EXPECT_EQ(a.to_any().to_json(), "[0,1,2,3,4,5,6,7]");
}

TEST(Doc, RootsAreLookedUpWithoutCreation) {
  Doc d;
  EXPECT_FALSE(d.get_map("objects"));
  EXPECT_FALSE(d.get_xml_fragment("note:1"));
  EXPECT_TRUE(d.root_names().empty());
  EXPECT_EQ(to_hex(d.full_state_v1()), "0000");
}

TEST(Doc, NestedValuesConvertToPlainValues) {
  Doc d(21);
  {
    auto t = d.transact();
    auto obj = d.map("objects").set_map("r1");
    obj.set("type", "text");
    obj.set("x", 3.0);
    auto tags = obj.set_array("tags");
    ASSERT_TRUE(tags.insert(0, {Any("a"), Any(Bytes{1})}));
    auto note = obj.set_text("title");
    ASSERT_TRUE(note.insert(0, "Hi"));
  }
  Doc copy;
  ASSERT_TRUE(copy.apply_update_v1(d.full_state_v1()));
  auto objects = copy.get_map("objects");
  ASSERT_TRUE(objects);
  EXPECT_EQ(objects->to_any().to_json(),
            R"({"r1":{"tags":["a",{"0":1}],"title":"Hi","type":"text","x":3}})");
  auto r1 = objects->get("r1");
  ASSERT_TRUE(r1 && r1->as_map());
  EXPECT_TRUE(r1->as_map()->get("title")->as_text());
}

TEST(Doc, RemoteWriteWithOurClientIdChangesIt) {
  Doc a(77), b(77);
  a.map("m").set("k", 1);
  ASSERT_TRUE(b.apply_update_v1(a.full_state_v1()));
  EXPECT_NE(b.client_id(), 77u);
  b.map("m").set("k", 2);  // must not reuse clock 0 of client 77
  ASSERT_TRUE(a.apply_update_v1(b.full_state_v1()));
  EXPECT_EQ(a.get_map("m")->to_any().to_json(), R"({"k":2})");
}

TEST(Doc, DiffBringsLaggingDocLevel) {
  Doc a(31), b(32);
  a.text("t").insert(0, "abc");
  ASSERT_TRUE(b.apply_update_v1(a.full_state_v1()));
  a.text("t").insert(3, "def");
  (void)a.text("t").remove(0, 1);
  auto diff = a.diff_v1(b.state_vector_v1());
  ASSERT_TRUE(diff);
  ASSERT_TRUE(b.apply_update_v1(*diff));
  EXPECT_EQ(b.get_text("t")->to_string(), "bcdef");
  EXPECT_EQ(a.state_vector(), b.state_vector());
  EXPECT_FALSE(a.diff_v1(hex("05")));
}

TEST(Doc, WriteErrorsAreValues) {
  Doc d;
  EXPECT_EQ(d.array("a").remove(0, 1).error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(d.text("t").insert(5, "x").error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(d.text("t").insert(0, "\xC0").error().code, ErrorCode::InvalidUtf8);
}

TEST(Doc, DeepNestingDeletesAndConvertsWithoutRecursionLimits) {
  Doc d(41);
  {
    auto t = d.transact();
    MapRef m = d.map("root").set_map("n");
    for (int i = 0; i < 20000; ++i) m = m.set_map("n");
  }
  Doc copy;
  ASSERT_TRUE(copy.apply_update_v1(d.full_state_v1()));
  EXPECT_FALSE(copy.get_map("root")->to_any().to_json().empty());  // bounded depth
  d.map("root").remove("n");  // deletes and collects 20001 nested maps
  EXPECT_EQ(d.get_map("root")->to_any().to_json(), "{}");
  ASSERT_TRUE(copy.apply_update_v1(d.full_state_v1()));
  EXPECT_EQ(copy.get_map("root")->to_any().to_json(), "{}");
}

}  // namespace
}  // namespace ydoc
