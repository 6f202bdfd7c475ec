/*
 * Checks the lib0 binary encoding and the JSON text conversion against fixed expected results.
 * Table tests encode a value, compare the exact bytes, then decode those bytes and compare the
 * value, so a matching mistake in writer and reader still shows up. Malformed inputs are matched
 * to a specific error code instead of plain failure. The later tests cover JSON parsing and
 * printing and JavaScript-style string conversion.
 */
#include "ydoc/lib0.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace ydoc {
namespace {

// Runs the given writer on a fresh Encoder, so no bytes carry over between cases.
Bytes enc(auto f) {
  Encoder e;
  f(e);
  return e.take();
}

TEST(Lib0, VarUintTable) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;
  };
  // Seven bits go in each byte, lowest group first, with 0x80 set while more follow. 300 is 2 *
  // 128 + 44, giving 0x2C | 0x80 = 0xAC, then 0x02.
  const Case cases[] = {
      {0, {0x00}},
      {5, {0x05}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {(std::uint64_t{1} << 53) + 5, {0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc([&](Encoder& e) { e.write_var_uint(c.v); }), c.bytes) << c.v;
    Decoder d(c.bytes);
    auto r = d.read_var_uint();
    ASSERT_TRUE(r) << c.v;
    EXPECT_EQ(*r, c.v);
    // Proves the reader consumed the whole encoding, not just enough to get the value.
    EXPECT_TRUE(d.empty());
  }
}

TEST(Lib0, VarUintMalformed) {
  // Ten groups of seven bits already cover 64 bits, so an eleventh byte is invalid whatever it
  // holds.
  Bytes eleven(10, 0x80);
  eleven.push_back(0x01);
  EXPECT_EQ(Decoder(eleven).read_var_uint().error().code, ErrorCode::InvalidVarInt);
  // The tenth byte can supply only bit 63; 0x02 there would be bit 64.
  Bytes wide = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  EXPECT_EQ(Decoder(wide).read_var_uint().error().code, ErrorCode::InvalidVarInt);
  // Input that stops while the continuation bit is set counts as truncated, not as an invalid
  // number.
  Bytes cut = {0x80, 0x80};
  EXPECT_EQ(Decoder(cut).read_var_uint().error().code, ErrorCode::EndOfBuffer);
  EXPECT_EQ(Decoder(Bytes{}).read_var_uint().error().code, ErrorCode::EndOfBuffer);
}

TEST(Lib0, VarIntTable) {
  // Bytes as lib0 writeVarInt produces them.
  struct Case {
    std::int64_t v;
    Bytes bytes;
  };
  // The first byte holds the continuation bit, the sign in 0x40 and six magnitude bits, so 63 is
  // the largest one-byte value. For -300, 300 is 4 * 64 + 44, giving 0x2C | 0x40 | 0x80 = 0xEC,
  // then 0x04.
  const Case cases[] = {{0, {0x00}},        {1, {0x01}},  {-1, {0x41}},        {63, {0x3F}},
                        {64, {0x80, 0x01}}, {-5, {0x45}}, {-300, {0xEC, 0x04}}};
  for (const auto& c : cases) {
    EXPECT_EQ(enc([&](Encoder& e) { e.write_var_int(c.v); }), c.bytes) << c.v;
    auto r = Decoder(c.bytes).read_var_int();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.v);
  }
}

TEST(Lib0, StringsAndByteStrings) {
  auto b = enc([](Encoder& e) {
    e.write_var_string("h\xC3\xA9");
    e.write_var_uint8_array(Bytes{1, 2});
  });
  // The string prefix counts UTF-8 bytes, not characters: two characters give 3.
  EXPECT_EQ(b, (Bytes{3, 'h', 0xC3, 0xA9, 2, 1, 2}));
  Decoder d(b);
  EXPECT_EQ(*d.read_var_string(), "h\xC3\xA9");
  auto s = d.read_var_uint8_array();
  ASSERT_TRUE(s);
  EXPECT_EQ(Bytes(s->begin(), s->end()), (Bytes{1, 2}));
  // A length beyond the input is malformed, and nothing is allocated for it.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'};
  EXPECT_EQ(Decoder(huge).read_var_string().error().code, ErrorCode::EndOfBuffer);
}

TEST(Lib0, Utf8IsCheckedLikeAFatalTextDecoder) {
  // In order: an overlong slash, a surrogate, a code point above U+10FFFF, a lone continuation
  // byte and a truncated sequence.
  const char* bad[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"};
  for (const char* s : bad) EXPECT_FALSE(is_valid_utf8(s)) << s;
  EXPECT_TRUE(is_valid_utf8("\xEF\xBB\xBF plain \xF0\x9F\x98\x80"));
  Bytes b = {2, 0xC0, 0xAF};
  EXPECT_EQ(Decoder(b).read_var_string().error().code, ErrorCode::InvalidUtf8);
}

TEST(Lib0, AnyTagsFollowLib0NumberRules) {
  struct Case {
    Any v;
    Bytes bytes;
  };
  // Integers use the signed variable-length form, while floats and BigInt are big-endian.
  const Case cases[] = {
      {Any(42), {125, 42}},
      {Any(-5), {125, 0x45}},
      {Any(1.5), {124, 0x3F, 0xC0, 0, 0}},  // exact in float32
      {Any(0.1), {123, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {Any(2147483648.0), {124, 0x4F, 0, 0, 0}},  // beyond 2^31-1: float
      {Any(BigInt{-2}), {122, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {Any(true), {120}},
      {Any(false), {121}},
      {Any(Null{}), {126}},
      {Any(Undefined{}), {127}},
      {Any("x"), {119, 1, 'x'}},
      {Any(Bytes{9}), {116, 1, 9}},
      {Any(AnyArray{Any(1), Any("a")}), {117, 2, 125, 1, 119, 1, 'a'}},
      {Any(AnyMap{{"k", Any(Null{})}}), {118, 1, 1, 'k', 126}},
  };
  for (const auto& c : cases) {
    auto b = enc([&](Encoder& e) { e.write_any(c.v); });
    EXPECT_EQ(b, c.bytes) << c.v.to_json();
    auto back = Decoder(b).read_any();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
  // -0 survives as a negative zero.
  auto nz = Decoder(Bytes{125, 0x40}).read_any();
  ASSERT_TRUE(nz);
  // The sign bit is tested because -0.0 == 0.0 holds, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(*nz->as_number()));
}

TEST(Lib0, AnyRejectsUnknownTagsAndDeepNesting) {
  EXPECT_EQ(Decoder(Bytes{115}).read_any().error().code, ErrorCode::UnexpectedValue);
  Bytes deep;
  // Each pair opens a one-element array, so the input is well formed and only its depth can cause
  // the rejection.
  for (int i = 0; i < 1000; ++i) deep.insert(deep.end(), {117, 1});
  deep.push_back(126);
  EXPECT_EQ(Decoder(deep).read_any().error().code, ErrorCode::NestingTooDeep);
  // An object count beyond what the input can hold.
  EXPECT_EQ(Decoder(Bytes{118, 0xFF, 0xFF, 0x03}).read_any().error().code, ErrorCode::EndOfBuffer);
}

TEST(Lib0, ObjectsKeepJavaScriptKeyOrder) {
  // {b:1, 2:'two', a:..., 1:...}: index keys first in numeric order, then insertion order.
  Any v;
  // The repeated "b" keeps its first position but takes the last value, 2.
  ASSERT_TRUE(Any::parse_json(R"({"b":1,"2":"two","a":[1,"x"],"10":0,"1":true,"b":2})", v));
  EXPECT_EQ(v.to_json(), R"({"1":true,"2":"two","10":0,"b":2,"a":[1,"x"]})");
}

TEST(Json, NumbersAsJavaScriptWritesThem) {
  struct Case {
    double v;
    const char* text;
  };
  // Exponent form starts at 1e21 and at 1e-7; the neighbouring rows pin the plain form just inside
  // those limits.
  const Case cases[] = {{0.0, "0"},
                        {-0.0, "0"},
                        {100, "100"},
                        {1e21, "1e+21"},
                        {1e20, "100000000000000000000"},
                        {1e-7, "1e-7"},
                        {0.000001, "0.000001"},
                        {123.456, "123.456"},
                        {-1.5, "-1.5"},
                        {5e-324, "5e-324"},
                        {1.7976931348623157e308, "1.7976931348623157e+308"},
                        {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(js_number_to_string(c.v), c.text);
  EXPECT_EQ(Any(std::nan("")).to_json(), "null");
  // The member holding a default Any is dropped from the output, not written as null.
  EXPECT_EQ(Any(AnyMap{{"u", Any()}, {"s", Any("a\"\n\x01")}}).to_json(), R"({"s":"a\"\n\u0001"})");
}

TEST(Json, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"null", true},
                        {" [1, 2.5e3, -0.5] ", true},
                        {R"("\ud83d\ude00")", true},
                        {"{}", true},
                        {"[1,]", false},
                        {"01", false},
                        {"\"\x01\"", false},
                        {"tru", false},
                        {"{\"a\" 1}", false},
                        {"1 2", false},
                        {"", false}};
  for (const auto& c : cases) {
    Any v;
    EXPECT_EQ(Any::parse_json(c.text, v), c.ok) << c.text;
  }
  Any v;
  ASSERT_TRUE(Any::parse_json(R"("\ud83d\ude00 \ud800")", v));
  EXPECT_EQ(*v.as_string(), "\xF0\x9F\x98\x80 \xEF\xBF\xBD");
}

TEST(Any, JsStringConversion) {
  // Null inside an array joins as an empty string, though null alone converts to "null".
  EXPECT_EQ(Any(AnyArray{Any(1), Any(Null{}), Any("a")}).to_js_string(), "1,,a");
  EXPECT_EQ(Any(AnyMap{}).to_js_string(), "[object Object]");
  EXPECT_EQ(Any(Null{}).to_js_string(), "null");
  EXPECT_EQ(Any(2.5).to_js_string(), "2.5");
}

}  // namespace
}  // namespace ydoc
