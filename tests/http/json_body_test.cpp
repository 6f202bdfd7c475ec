/*
 * Exercises the path from a JSON request body to a record of fields at three depths: the content
 * type rule alone, the parsing of a text against a spec, and the full reader, which takes a
 * request with a body source. The parse tables run through one helper that expects either success
 * or a status, a fixed opening and a fragment of the message. An accepted record is read by
 * position, in the order the spec lists its fields.
 */
#include "http/json_body.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vardel {
namespace {

const JsonRecordSpec kCreate{
    "CreateFolderRequest",
    {{"name", JsonFieldType::string, true}, {"color", JsonFieldType::string, true}}};
// The order is part of the contract: array bodies are matched by position, and results are indexed
// the same way, so `archived` is slot 3. Moving a field breaks both.
const JsonRecordSpec kPatch{"PatchFolderRequest",
                            {{"id", JsonFieldType::string, true},
                             {"name", JsonFieldType::string, false},
                             {"color", JsonFieldType::string, false},
                             {"archived", JsonFieldType::boolean, false},
                             {"isTemplate", JsonFieldType::boolean, false}}};

TEST(JsonBody, ContentTypeRule) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/ld+json;profile=x", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/", false},
      {"application", false},
      {"", false},
      {"multipart/form-data; boundary=x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

// One row for check(). The fragment may stand anywhere in the refusal text; an empty one is found
// in any text, so such a row tests just the status and the fixed opening.
struct ParseCase {
  const char* body;
  unsigned status;  // 0: accepted
  const char* description_part;
};

void check(const JsonRecordSpec& spec, const ParseCase& c) {
  auto r = parse_json_record(c.body, spec);
  if (c.status == 0) {
    EXPECT_TRUE(r.has_value()) << c.body << " -> " << (r ? "" : r.error().body);
    return;
  }
  // ASSERT leaves only this helper, so the caller's loop goes on with its next row. It also keeps
  // error() from being read on a success.
  ASSERT_FALSE(r.has_value()) << c.body;
  EXPECT_EQ(static_cast<unsigned>(r.error().status), c.status) << c.body;
  EXPECT_EQ(r.error().headers[HttpField::content_type], "text/plain; charset=utf-8");
  std::string fixed = c.status == 400 ? std::string(JSON_SYNTAX_REFUSAL) + ": "
                                      : std::string(JSON_DATA_REFUSAL) + ": ";
  EXPECT_EQ(r.error().body.rfind(fixed, 0), 0u) << r.error().body;
  EXPECT_NE(r.error().body.find(c.description_part), std::string::npos) << r.error().body;
}

TEST(JsonBody, CreateRecordShapes) {
  // Unknown keys are ignored, even repeated ones, while a repeated known key is refused. Array
  // length splits the statuses: one element for two fields is a data refusal (422), but three
  // leave text the record never takes, which counts as syntax (400).
  const ParseCase cases[] = {
      {R"({"name":"a","color":"b"})", 0, ""},
      {R"({"name":"","color":""})", 0, ""},
      {R"({"color":"b","name":"a","id":"zzz"})", 0, ""},
      {R"( {"name":"a","color":"b","x":{"y":1,"y":2},"x":[1]} )", 0, ""},
      {R"(["a","b"])", 0, ""},
      {R"({"name":"a"})", 422, "missing field `color`"},
      {R"({"name":"a","color":null})", 422, "invalid type: null"},
      {R"({"name":"a","name":"b","color":"c"})", 422, "duplicate field `name`"},
      {R"({"name":5,"color":"c"})", 422, "invalid type: integer `5`, expected a string"},
      {R"(["a"])", 422, "invalid length 1"},
      {R"("text")", 422, "expected struct CreateFolderRequest"},
      {R"(["a","b","c"])", 400, "invalid length 3"},
      {R"({"name":"a","color":"b"} x)", 400, ""},
      {R"({"name":"a","color":"b")", 400, ""},
      {R"()", 400, ""},
      {"{\"name\":\"\xff\",\"color\":\"b\"}", 400, ""},
  };
  for (const auto& c : cases) check(kCreate, c);
}

TEST(JsonBody, PatchOptionalFields) {
  // Optional fields may be absent or null in an object, yet the array form must still fill all
  // five positions: two elements are refused although only `id` is required.
  const ParseCase cases[] = {
      {R"({"id":"x"})", 0, ""},
      {R"({"id":"x","name":null,"archived":null})", 0, ""},
      {R"({"id":"x","archived":"yes"})", 422, "expected a boolean"},
      {R"({"archived":true})", 422, "missing field `id`"},
      {R"(["x",null,null,true,false])", 0, ""},
      {R"(["x",null])", 422, "invalid length 2"},
  };
  for (const auto& c : cases) check(kPatch, c);
  auto r = parse_json_record(R"({"id":"x","name":null,"archived":true})", kPatch);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], Json("x"));
  EXPECT_FALSE((*r)[1].has_value());
  EXPECT_EQ((*r)[3], Json(true));
}

TEST(JsonBody, ReaderOrderAndLimits) {
  // 415 before the body is looked at, with the fixed text alone.
  {
    auto req = test::make_request(HttpVerb::post, "/api/folders",
                                  {{HttpField::content_type, "text/plain"}});
    StringBodySource body("not json at all");
    req.body = &body;
    auto r = test::run(read_json_record(req, kCreate));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, HttpStatus::unsupported_media_type);
    EXPECT_EQ(r.error().body, JSON_CONTENT_TYPE_REFUSAL);
    // An untouched source shows that the type was decided before the first read.
    EXPECT_FALSE(body.consumed());
  }
  // Over the limit: 413.
  {
    auto req = test::make_request(HttpVerb::post, "/api/folders",
                                  {{HttpField::content_type, "application/json"}});
    // Blank text would also fail as JSON, so getting 413 shows that the length is judged first.
    StringBodySource body(std::string(DEFAULT_BODY_LIMIT + 1, ' '));
    req.body = &body;
    auto r = test::run(read_json_record(req, kCreate));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, HttpStatus::payload_too_large);
    EXPECT_EQ(r.error().body, "Failed to buffer the request body: length limit exceeded");
  }
  // Exactly at the limit is read (and here fails only as JSON).
  {
    auto req = test::make_request(HttpVerb::post, "/api/folders",
                                  {{HttpField::content_type, "application/json"}});
    std::string text = R"({"name":"a","color":"b"})";
    // Spaces after the closing brace pad the 24-character record to the limit without changing its
    // meaning, so it parses.
    text.resize(DEFAULT_BODY_LIMIT, ' ');
    StringBodySource body(text);
    req.body = &body;
    auto r = test::run(read_json_record(req, kCreate));
    EXPECT_TRUE(r);
  }
}

}  // namespace
}  // namespace vardel
