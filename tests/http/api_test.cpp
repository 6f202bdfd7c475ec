// The JSON API and the web root through a host started on a temporary office.
#include "http/api.hpp"

#include "backup/export.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "host_fixture.hpp"
#include "http/session.hpp"
#include "office/folder.hpp"
#include "ydoc/ydoc.hpp"

namespace vardel {
namespace {

using namespace std::chrono_literals;

// Each test gets its own office and running host through h_.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.start()); }

  // Opens a new connection for each call and returns the raw answer, status line and headers
  // included, or an empty string when none could be read. The headers argument replaces the
  // default Content-Type rather than adding to it, and each line in it must end with CRLF.
  std::string request(std::string_view method, std::string_view target, std::string_view body = "",
                      std::string_view headers = "Content-Type: application/json\r\n") {
    test::RawClient c(h_.facts->http_port);
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}", method, target,
                                   h_.facts->http_port, headers);
    // These three methods get a Content-Length even for an empty body, so the server sees a body
    // of length 0 instead of none.
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "DELETE") {
      text += fmt::format("Content-Length: {}\r\n", body.size());
    }
    text += "\r\n";
    text += body;
    c.send(text);
    // A HEAD answer can announce a length with no body after it, so the reader has to be told not
    // to wait for one.
    auto r = c.read_response(method == "HEAD");
    return r.value_or("");
  }

  std::vector<Folder> folders_on_disk() {
    auto r = read_folders_file(h_.office_dir / "folders.json");
    return r ? *r : std::vector<Folder>{};
  }

  test::HostFixture h_;
};

TEST_F(ApiTest, CaseFileListCreateChange) {
  auto list = request("GET", "/api/folders");
  EXPECT_EQ(test::status_of(list), 200);
  EXPECT_EQ(test::header_of(list, "content-type"), "application/json");
  auto body = test::body_of_raw(list);
  EXPECT_EQ(body.rfind(R"([{"id":"default","name":"Default","color":"#f5d76e","createdAt":)", 0),
            0u)
      << body;

  auto created =
      request("POST", "/api/folders", R"({"name":"Rent strike","color":"#ff0000","id":"x"})");
  EXPECT_EQ(test::status_of(created), 200);
  auto j = Json::parse(test::body_of_raw(created));
  std::string id = j["id"];
  EXPECT_EQ(id.size(), 10u);
  EXPECT_NE(id, "x");
  // Comparing the text, not the parsed JSON, also fixes the key order and the two false defaults.
  EXPECT_EQ(test::body_of_raw(created),
            fmt::format(R"({{"id":"{}","name":"Rent strike","color":"#ff0000","createdAt":{},)"
                        R"("archived":false,"isTemplate":false}})",
                        id, j["createdAt"].get<std::uint64_t>()));
  // A record may also come as an array, its values taken by position: name, then color, which may
  // be empty. With default and Rent strike this makes three folders.
  auto arr = request("POST", "/api/folders", R"(["Array form",""])");
  EXPECT_EQ(test::status_of(arr), 200);
  EXPECT_EQ(folders_on_disk().size(), 3u);
  EXPECT_EQ(folders_on_disk().back().name, "Array form");

  EXPECT_EQ(test::status_of(request("POST", "/api/folders", R"({"name":"a"})")), 422);
  EXPECT_EQ(test::status_of(request("POST", "/api/folders", R"(["a","b","c"])")), 400);
  auto plain = request("POST", "/api/folders", R"({"name":"a","color":"b"})",
                       "Content-Type: text/plain\r\n");
  EXPECT_EQ(test::status_of(plain), 415);
  EXPECT_EQ(test::body_of_raw(plain), "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(folders_on_disk().size(), 3u);

  auto patched = request("PATCH", "/api/folders",
                         fmt::format(R"({{"id":"{}","name":"Renamed","archived":true}})", id));
  EXPECT_EQ(test::status_of(patched), 200);
  auto pj = Json::parse(test::body_of_raw(patched));
  EXPECT_EQ(pj["name"], "Renamed");
  EXPECT_EQ(pj["archived"], true);
  EXPECT_EQ(pj["color"], "#ff0000");
  auto missing = request("PATCH", "/api/folders", R"({"id":"NOPE"})");
  EXPECT_EQ(test::status_of(missing), 404);
  EXPECT_EQ(test::body_of_raw(missing), R"({"error":"not_found"})");
  // No folder has the id x, yet the answer is 422 and not 404: field types are checked before the
  // folder is looked up.
  EXPECT_EQ(test::status_of(request("PATCH", "/api/folders", R"({"id":"x","archived":"yes"})")),
            422);
  std::string huge(DEFAULT_BODY_LIMIT + 10, ' ');
  EXPECT_EQ(test::status_of(request("PATCH", "/api/folders", huge)), 413);
}

TEST_F(ApiTest, CaseFileDeletion) {
  // Ids are checked by form first: mixed case with a hyphen, an empty id and one of 65 characters
  // all give 400, while a well-formed id that is already gone gives 404.
  auto bad = request("DELETE", "/api/folders", R"({"id":"Bad-Id"})");
  EXPECT_EQ(test::status_of(bad), 400);
  EXPECT_EQ(test::body_of_raw(bad), R"({"error":"invalid_id"})");
  EXPECT_EQ(test::status_of(request("DELETE", "/api/folders", R"({"id":""})")), 400);
  EXPECT_EQ(test::status_of(request("DELETE", "/api/folders",
                                    fmt::format(R"({{"id":"{}"}})", std::string(65, 'a')))),
            400);
  ASSERT_TRUE(std::filesystem::exists(h_.office_dir / "boards" / "default"));
  auto ok = request("DELETE", "/api/folders", R"({"id":"default"})");
  EXPECT_EQ(test::status_of(ok), 200);
  EXPECT_EQ(test::body_of_raw(ok), R"({"ok":true})");
  EXPECT_EQ(test::read_whole(h_.office_dir / "folders.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(h_.office_dir / "boards" / "default"));
  auto again = request("DELETE", "/api/folders", R"({"id":"default"})");
  EXPECT_EQ(test::status_of(again), 404);
  EXPECT_EQ(test::body_of_raw(request("GET", "/api/folders")), "[]");
}

TEST_F(ApiTest, HealthSessionAndGate) {
  auto health = request("GET", "/api/health");
  auto hj = Json::parse(test::body_of_raw(health));
  EXPECT_EQ(hj["httpPort"], h_.facts->http_port);
  EXPECT_EQ(hj["wsPort"], h_.facts->ws_port);

  auto session = request("GET", "/api/session?x=1");
  EXPECT_EQ(test::status_of(session), 200);
  auto sj = Json::parse(test::body_of_raw(session));
  EXPECT_EQ(sj["wsUrl"], fmt::format("ws://127.0.0.1:{}", h_.facts->ws_port));
  EXPECT_EQ(sj["officeId"], h_.office->id);
  EXPECT_EQ(sj["officeName"], "Test office");
  EXPECT_TRUE(sj["officeShade"].is_null());
  EXPECT_EQ(sj["localIps"], Json(local_ipv4_addresses()));
  // The keys are compared in the order they were sent, which works only while Json keeps insertion
  // order; a sorted object would put httpPort first.
  std::vector<std::string> keys;
  for (auto it = sj.begin(); it != sj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"wsUrl", "wsPort", "httpPort", "persistenceDegraded",
                                            "network", "localIps", "officeId", "officeName",
                                            "officeShade", "officeCabinet"}));
  // The name follows a rename of the open office.
  h_.office->manifest.update([](OfficeManifest& m) { m.name = "New name"; });
  sj = Json::parse(test::body_of_raw(request("GET", "/api/session")));
  EXPECT_EQ(sj["officeName"], "New name");

  log::ScopedCapture capture;
  auto foreign = request("GET", "/api/folders", "", "Origin: https://evil.example\r\n");
  EXPECT_EQ(test::status_of(foreign), 403);
  EXPECT_EQ(test::body_of_raw(foreign), R"({"error":"forbidden"})");
  auto foreign_file = request("GET", "/index.html", "", "Origin: https://evil.example\r\n");
  EXPECT_EQ(test::status_of(foreign_file), 403);
  for (const auto& l : capture.sink().lines()) {
    EXPECT_NE(l.message.rfind("HTTP GET", 0), 0u) << "a refused request is not logged";
  }
}

TEST_F(ApiTest, WebRootThroughTheHost) {
  EXPECT_EQ(test::body_of_raw(request("GET", "/")), "<home>");
  auto redirect = request("GET", "/manual");
  EXPECT_EQ(test::status_of(redirect), 307);
  EXPECT_EQ(test::header_of(redirect, "location"), "/manual/");
  // The doubled slash must not survive into Location: a browser would read //manual/ as a host
  // named manual.
  EXPECT_EQ(test::header_of(request("GET", "//manual"), "location"), "/manual/");
  auto deep = request("GET", "/folders/abc");
  EXPECT_EQ(test::status_of(deep), 404);
  EXPECT_EQ(test::body_of_raw(deep), "<shell>");
  // 200.html answers unknown paths with 404, but asked for by its own name it is an ordinary page
  // with 200.
  EXPECT_EQ(test::status_of(request("GET", "/200")), 200);
  // secret.txt lies one level above the web root. The paths climb to it with plain dots, encoded
  // dots and slashes, from a subfolder and with encoded backslashes; only the content is checked,
  // so the status may differ between them.
  for (const char* t : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
                        "/manual/..%2F..%2Fsecret.txt", "/..%5c..%5csecret.txt"}) {
    auto r = request("GET", t);
    EXPECT_EQ(r.find("SECRET"), std::string::npos) << t;
  }
  auto lm = test::header_of(request("GET", "/index.html"), "last-modified");
  EXPECT_EQ(test::status_of(request("GET", "/index.html", "", "If-Modified-Since: " + lm + "\r\n")),
            304);
  auto range = request("GET", "/index.html", "", "Range: bytes=1-3\r\n");
  EXPECT_EQ(test::status_of(range), 206);
  // Range ends are inclusive: bytes 1 to 3 of the six-byte page are h, o and m.
  EXPECT_EQ(test::body_of_raw(range), "hom");
}

// Statistics cover folders whose boards hold no records, with zero counts, and leave an archived
// folder out altogether.
TEST_F(ApiTest, StatisticsCountBoardRecords) {
  // A board with records, written as the room's stored update through the room itself.
  auto post = request("POST", "/api/folders", R"({"name":"Stats","color":"#000"})");
  std::string id = Json::parse(test::body_of_raw(post))["id"];
  auto archived = request("POST", "/api/folders", R"({"name":"Old","color":"#000"})");
  std::string old_id = Json::parse(test::body_of_raw(archived))["id"];
  request("PATCH", "/api/folders", fmt::format(R"({{"id":"{}","archived":true}})", old_id));

  auto stats = request("GET", "/api/folders/stats");
  EXPECT_EQ(test::status_of(stats), 200);
  auto sj = Json::parse(test::body_of_raw(stats));
  EXPECT_TRUE(sj.contains("default"));
  EXPECT_TRUE(sj.contains(id));
  EXPECT_FALSE(sj.contains(old_id));
  EXPECT_EQ(sj[id]["objectCount"], 0);
  EXPECT_EQ(sj[id]["events"], Json::array());
}

// Feeds one document with many kinds of record through count_board_records. Of the eleven entries
// in objects, the folder and the bare number are left out, which leaves nine; among them are two
// notes, one image and three events.
TEST(Stats, CountingRules) {
  ydoc::Doc doc;
  {
    auto objects = doc.map("objects");
    auto add = [&](const char* key, ydoc::AnyMap fields) { objects.set(key, ydoc::Any(fields)); };
    // This time is later than the others, so the expected 1'800'000'000'000 shows that a folder's
    // updatedAt is not used.
    add("f", {{"type", "folder"}, {"updatedAt", 9e12}});
    add("n1", {{"type", "text"}, {"updatedAt", 100.0}});
    add("n2", {{"type", "label"}});
    add("T", {{"type", "Text"}});
    add("none", {{"updatedAt", 1'700'000'000'000.9}});
    add("num", {{"type", 5.0}, {"updatedAt", -5.0}});
    add("img", {{"type", "image"}});
    // The month has one digit, so this event is counted but gets no entry in the events list.
    add("e1", {{"type", "event"}, {"date", "2024-5-01"}});
    add("e2", {{"type", "event"}, {"date", "2024-05-01"}, {"eventType", "open"}});
    add("e3", {{"type", "event"},
               {"date", "2024-13-99"},
               {"repeat", "fortnightly"},
               {"eventType", "work"}});
    objects.set("scalar", ydoc::Any(3.0));
    auto conns = doc.map("connections");
    conns.set("c1", ydoc::Any(ydoc::AnyMap{{"updatedAt", 1'800'000'000'000.0}}));
    // A string value still counts as a connection, while the scalar in objects does not count as
    // an object.
    conns.set("c2", ydoc::Any("not an object"));
  }
  auto bytes = doc.full_state_v1();
  FolderStats s = count_board_records(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(s.object_count, 9u);
  EXPECT_EQ(s.note_count, 2u);
  EXPECT_EQ(s.media_count, 1u);
  EXPECT_EQ(s.event_count, 3u);
  EXPECT_EQ(s.connection_count, 2u);
  EXPECT_EQ(s.last_updated_at, 1'800'000'000'000u);
  ASSERT_EQ(s.events.size(), 2u);
  // Sorting by date makes the checks independent of the order in which the map yields its entries.
  std::sort(s.events.begin(), s.events.end(),
            [](const StatsEvent& a, const StatsEvent& b) { return a.date < b.date; });
  // A missing repeat becomes none, and the event type open is turned into deadline.
  EXPECT_EQ(s.events[0], (StatsEvent{"2024-05-01", "none", "deadline"}));
  // Only the shape of a date is checked: month 13 and day 99 pass. The type work becomes workshop.
  EXPECT_EQ(s.events[1], (StatsEvent{"2024-13-99", "fortnightly", "workshop"}));
  EXPECT_EQ(count_board_records({}), FolderStats{});
  // Bytes that do not decode give empty statistics, the same as no bytes at all, not an error.
  EXPECT_EQ(count_board_records({1, 2, 3}), FolderStats{});
  const std::string capital = "Meeting", plain = "meeting";
  // No type and an unknown one both fall back to gathering; the match is case-sensitive, so
  // Meeting is unknown.
  EXPECT_EQ(normalize_event_type(nullptr), "gathering");
  EXPECT_EQ(normalize_event_type(&capital), "gathering");
  EXPECT_EQ(normalize_event_type(&plain), "meeting");
}

}  // namespace
}  // namespace vardel
