/*
 * Checks the JSON writer and the strict reader by their exact results. Writer tests go through two
 * helpers that turn a failed write into a test failure and an empty string, then compare the whole
 * output text. Reader tests feed in text and look at either the parsed value or the kind and
 * message of the error. The last test parses one object and reads its members through the typed
 * accessors.
 */
#include "common/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vardel {
namespace {

std::string compact(const Json& j) {
  // EXPECT records a failure but does not stop, so value_or is needed: reading an absent result
  // directly would be undefined.
  auto out = write_json(j, JsonLayout::compact);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

std::string pretty(const Json& j) {
  auto out = write_json(j, JsonLayout::pretty);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// The expected text includes the surrounding quotes, as it is the complete JSON document for the
// string.
struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  // Only the quote, the backslash and bytes below 0x20 are escaped; the slash, 0x7f and multi-byte
  // UTF-8 pass through unchanged. The control character case gives its length, 3, because
  // construction from a plain literal would stop at the leading zero byte.
  const EscapeCase cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b", R"("\u001b")"},  // lower-case hexadecimal
      {"a/b", "\"a/b\""},
      {"\x7f", "\"\x7f\""},
      {"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80", "\"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(Json(c.in)), c.out) << c.out;
  }
}

TEST(JsonWriter, RefusesInvalidUtf8) {
  // The byte 0xff never occurs in UTF-8, so the writer has to report an error instead of replacing
  // or copying it.
  EXPECT_FALSE(write_json(Json(std::string("\xff")), JsonLayout::compact).has_value());
}

TEST(JsonWriter, PrettyLayoutKeepsOrderAndHasNoFinalLineFeed) {
  // zeta goes in before alpha, so a writer or container that sorted its keys would fail here. The
  // empty array and object must stay on one line even in the pretty layout.
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array();
  j["list"] = Json::array({Json::object({{"k", "v"}}), 2});
  j["none"] = nullptr;
  j["empty"] = Json::object();
  EXPECT_EQ(pretty(j),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [],\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    2\n"
            "  ],\n"
            "  \"none\": null,\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(pretty(Json::array()), "[]");
  EXPECT_EQ(compact(j), R"({"zeta":1,"alpha":[],"list":[{"k":"v"},2],"none":null,"empty":{}})");
}

TEST(JsonWriter, WritesLargeUnsignedNumbersPlainly) {
  // This is 2^64 - 1: it does not fit a signed 64-bit integer, and a double would round it, so a
  // detour through either type would show.
  EXPECT_EQ(compact(Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(compact(Json(std::uint32_t{0})), "0");
}

struct ParseCase {
  std::string text;
  JsonErrorKind kind;
};

TEST(JsonReader, ClassifiesFaults) {
  // eof means the text stopped where more input could still have completed it, which includes
  // blank text and a literal cut short such as tru. syntax means a byte that cannot stand where it
  // is, also after a finished value. data means well-formed text with a repeated key, at any depth
  // and even when both values are equal.
  const ParseCase cases[] = {
      {"", JsonErrorKind::eof},
      {"   \n\t", JsonErrorKind::eof},
      {"[", JsonErrorKind::eof},
      {"[{\"a\": 1}", JsonErrorKind::eof},
      {"{\"a\": \"unterminated", JsonErrorKind::eof},
      {"{\"a\": tru", JsonErrorKind::eof},
      {"{} x", JsonErrorKind::syntax},
      {"{}{}", JsonErrorKind::syntax},
      {"[1 2]", JsonErrorKind::syntax},
      {"{\"a\": 1, \"a\": 2}", JsonErrorKind::data},
      {"{\"o\": {\"b\": 1, \"b\": 1}}", JsonErrorKind::data},
      {"\xff", JsonErrorKind::syntax},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    // This must be an ASSERT, since error() may only be read when there is no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
  }
}

TEST(JsonReader, AcceptsWhitespaceAroundTheValueAndEqualKeysInSiblingObjects) {
  // Repeated keys are judged per object: the two a members belong to different objects, so neither
  // is a duplicate.
  auto r = parse_strict(" \n[{\"a\": 1}, {\"a\": 2}] \n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)[1]["a"], 2);
}

TEST(JsonReader, ParseErrorsCarryLineAndColumn) {
  auto r = parse_strict("[\n  1,\n  x\n]");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("line 3"), std::string::npos) << r.error().message;
}

TEST(JsonReader, TypedAccessors) {
  auto r = parse_strict(R"({"s": "x", "n": 5, "neg": -1, "f": 1.5, "nul": null, "b": true})");
  ASSERT_TRUE(r.has_value());
  const Json& j = *r;
  EXPECT_EQ(json_string(j, "s").value(), "x");
  EXPECT_EQ(json_u64(j, "n").value(), 5u);
  // Neither -1 nor 1.5 is converted: a wrapped or truncated number would hide bad input from the
  // caller.
  EXPECT_FALSE(json_u64(j, "neg").has_value());
  EXPECT_FALSE(json_u64(j, "f").has_value());
  EXPECT_EQ(json_i64(j, "neg").value(), -1);
  EXPECT_TRUE(json_bool(j, "b").value());
  // null is absent for optional members, a missing member for required ones.
  EXPECT_EQ(json_opt_string(j, "nul").value(), std::nullopt);
  // Optional accessors have two layers: the outer result tells whether the type was acceptable,
  // the inner optional whether the member was there. Absence is therefore a success that holds
  // nullopt.
  EXPECT_EQ(json_opt_string(j, "gone").value(), std::nullopt);
  auto missing = json_string(j, "nul");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, JsonErrorKind::data);
  EXPECT_EQ(missing.error().message, "missing field `nul`");
  // A wrong type is refused, also for an optional member.
  auto wrong = json_opt_string(j, "n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, JsonErrorKind::data);
  EXPECT_FALSE(json_opt_bool(j, "s").has_value());
}

}  // namespace
}  // namespace vardel
