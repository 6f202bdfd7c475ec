/*
 * Runs create_seeded_folder against a real office directory and checks the reply, the files, the
 * folder list and the log. The request is a multipart form built from part() and close_form(),
 * which memory_body() feeds to the handler in small pieces. The Seeded fixture supplies the
 * office, a FolderStore and a sync server state whose binding can be taken away to force a late
 * failure. Coroutines run on one thread pool shared by the fixture's tests, while the test thread
 * blocks on a future. Rooms opened by a test must be gone before its directory is, so the
 * fixture's destructor waits for them.
 */
#include "media/seeded_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <ydoc/ydoc.hpp>

#include "common/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"
#include "test_images.hpp"

namespace vardel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const std::string kBoundary = "seedBoundary";
// Built from kBoundary, which has to stay above it: constants at namespace scope in one file are
// initialised in the order written.
const std::string kType = "multipart/form-data; boundary=" + kBoundary;

constexpr std::uint64_t UPLOAD_LIMIT = 105'906'176;

// A body held in memory, read the way a connection gives it: at most 1000 bytes at a time.
AsyncReadSome memory_body(std::string bytes) {
  // The read position sits behind a shared pointer, so copies of the reader continue one stream
  // instead of each starting over.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(bytes), 0);
  return [state](std::span<char> buf) -> asio::awaitable<Result<std::size_t>> {
    auto& [data, at] = *state;
    // With a large enough buffer, a 2500-byte body comes out as 1000, 1000, 500 and then 0 on
    // every later call. Zero is what tells the caller that the body has ended.
    const std::size_t n = std::min({buf.size(), data.size() - at, std::size_t{1000}});
    std::memcpy(buf.data(), data.data() + at, n);
    at += n;
    co_return n;
  };
}

// The trailing CRLF belongs to the delimiter that follows, so parts can be joined by plain
// concatenation as long as close_form() comes last.
std::string part(const std::string& name, const std::string& body) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"" + name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + body +
         "\r\n";
}
std::string close_form() { return "--" + kBoundary + "--\r\n"; }

// The update holds the full state of a document with one entry, r1 in the map "records". The media
// test looks up that same key to prove that the update reached the board.
std::string board_update() {
  ydoc::Doc doc;
  doc.map("records").set("r1", "moved note");
  const auto bytes = doc.full_state_v1();
  return std::string(bytes.begin(), bytes.end());
}

// Stays null until the first Seeded fixture is built, for instance when a filter picks
// SeedMetaReader alone, hence the check in TearDown.
asio::thread_pool* g_pool = nullptr;

// After the last test: every task of the shared pool, and every blocking job (a room's last
// database close among them), has ended before the process's own statics go.
class PoolEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // Joined before the blocking pool: a handler still running here may submit blocking jobs, and
    // the second join then covers those as well.
    if (g_pool != nullptr) g_pool->join();
    runtime::default_blocking_pool().join();
  }
};
// The variable exists only to make the registration run during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kPoolEnvironment = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

// One office with a running sync binding, a FolderStore, and a pool to run the handler on.
class Seeded : public ::testing::Test {
 protected:
  // Each call gets a strand of its own and blocks the test thread until the result is there. The
  // callable is held by value in this frame: a lambda that is itself a coroutine reads its
  // captures from that object, so it must live until get() returns.
  template <class F>
  auto run(F f) {
    auto fut = asio::co_spawn(asio::make_strand(pool_.get_executor()), f(), asio::use_future);
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
  }

  Seeded()
      : pool_(shared_pool()),
        sync_(std::make_shared<SyncServerState>(asio::make_strand(pool_.get_executor()),
                                                RoomTimings{20ms, 20ms})),
        folders_(FolderStore::for_office(office_.path())) {
    // Gives the store one known folder, "default", whose directory also serves as the source of
    // media in the tests below.
    testing::write_file(
        office_.path() / "folders.json",
        R"([{"id":"default","name":"Main","color":"#fff","createdAt":5,"archived":false,"isTemplate":false}])");
    bind(true);
  }
  // Rooms leave the table once their (short) release delay has run; the office directory must
  // outlive that.
  ~Seeded() override {
    // Polls the room table up to 1000 times with 5 ms between tries, so the wait gives up after
    // roughly five seconds. The rooms' own delays are 20 ms, which normally ends it much sooner.
    run([this]() -> asio::awaitable<int> {
      for (int i = 0; i < 1000; ++i) {
        {
          // The inner scope drops the read guard before the sleep. Held across it, the guard would
          // keep out the writer that has to take a room off the table.
          auto table = co_await sync_->rooms->map.read();
          if (table->empty()) co_return 0;
        }
        co_await runtime::sleep_for(5ms);
      }
      co_return 1;
    });
  }

  // The executors live for the whole test run, as a server's do: a pool thread that has just
  // handed back a result may still hold a copy of its executor for a moment.
  static asio::thread_pool& shared_pool();

  // Swaps the binding under the write guard. With false the pointer becomes null, the state in
  // which the handler reports that the WebSocket server is not started.
  void bind(bool on) {
    run([this, on]() -> asio::awaitable<int> {
      auto g = co_await sync_->binding.write();
      if (on) {
        *g = std::make_shared<const OfficeBinding>(OfficeBinding{"office0001", office_.path()});
      } else {
        g->reset();
      }
      co_return 0;
    });
  }

  MediaReply seed(std::string body, std::optional<std::string> type = kType) {
    return run([&]() {
      return create_seeded_folder(office_.path(), folders_, sync_, type,
                                  memory_body(std::move(body)), UPLOAD_LIMIT);
    });
  }

  std::string folders_json() { return testing::read_file(office_.path() / "folders.json"); }

  // Declaration order matters: sync_ is built from pool_ and folders_ from office_. Destruction
  // runs backwards, so the directory goes after the store and the sync state.
  TempDir office_;
  asio::thread_pool& pool_;
  std::shared_ptr<SyncServerState> sync_;
  std::shared_ptr<FolderStore> folders_;
};

// Created on first use without a lock, because fixtures are constructed one after another on the
// test thread. It is joined by PoolEnvironment rather than by any single test.
asio::thread_pool& Seeded::shared_pool() {
  if (g_pool == nullptr) g_pool = new asio::thread_pool(4);
  return *g_pool;
}

// Meta may be an object or an array in the order id, name, color, media. Media may be left out,
// unknown object keys are skipped and an empty name passes.
TEST(SeedMetaReader, Forms) {
  EXPECT_EQ(parse_seed_meta(R"({"id":"a","name":"n","color":"c"})"), (SeedMeta{"a", "n", "c", {}}));
  EXPECT_EQ(parse_seed_meta(R"(["a","n","c"])"), (SeedMeta{"a", "n", "c", {}}));
  EXPECT_EQ(parse_seed_meta(R"(["a","n","c",["/m"]])"), (SeedMeta{"a", "n", "c", {"/m"}}));
  EXPECT_EQ(parse_seed_meta(R"({"color":"c","extra":{"x":1},"name":"","id":"a"}  )"),
            (SeedMeta{"a", "", "c", {}}));
  // Refused are a missing or repeated key, an array with too few or too many items, a value of the
  // wrong type, and text after the closing brace.
  for (std::string_view bad :
       {R"({"id":"a","name":"n"})", R"({"id":"a","id":"b","name":"n","color":"c"})", R"(["a","n"])",
        R"(["a","n","c",[],5])", R"({"id":1,"name":"n","color":"c"})",
        R"({"id":"a","name":"n","color":"c"} x)",
        R"({"id":"a","name":"n","color":"c","media":[1]})"}) {
    EXPECT_FALSE(parse_seed_meta(bad).has_value()) << bad;
  }
}

TEST_F(Seeded, MakesTheCaseFileWithItsMedia) {
  const fs::path src = office_.path() / "boards/default/media/images";
  testing::write_file(src / "pic0000001.png", "png bytes");
  testing::write_file(src / "pic0000001.board.jpg", "rendition");
  testing::write_file(office_.path() / "boards/default/media/files/doc0000001.pdf", "pdf");
  // The list names the same picture twice, once with a query string, and a video that has no file.
  // Neither may fail the request: the picture is carried over once and the video only leaves a
  // warning.
  const std::string meta =
      R"({"id":"new0000001","name":"Moved","color":"#abc","media":[)"
      R"("/media/folders/default/images/pic0000001?x=1","/media/folders/default/files/doc0000001",)"
      R"("/media/folders/default/images/pic0000001","/media/folders/default/videos/gone000001"]})";
  log::ScopedCapture capture;
  // Taken before the request, so createdAt can be checked against a lower bound without knowing
  // the exact time.
  const auto start = now_ms();
  const MediaReply r = seed(part("meta", meta) + part("update", board_update()) + close_form());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  const auto body = Json::parse(r.body);
  EXPECT_EQ(body["id"], "new0000001");
  EXPECT_EQ(body["name"], "Moved");
  EXPECT_GE(body["createdAt"].get<std::uint64_t>(), start);
  EXPECT_EQ(body["archived"], false);
  EXPECT_EQ(body["isTemplate"], false);
  EXPECT_NE(folders_json().find("new0000001"), std::string::npos);
  EXPECT_TRUE(capture.sink().contains(log::Level::warn, "vardel_host::media",
                                      "No stored file for default/videos/gone000001"));

  const fs::path dst = office_.path() / "boards/new0000001/media";
  // The URL carries only the stem pic0000001, yet both the picture and its rendition arrive. The
  // sorted listing puts ".board.jpg" ahead of ".png".
  EXPECT_EQ(testing::list_dir(dst / "images"),
            (std::vector<std::string>{"pic0000001.board.jpg", "pic0000001.png"}));
  EXPECT_EQ(testing::list_dir(dst / "files"), std::vector<std::string>{"doc0000001.pdf"});
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((src / "pic0000001.png").c_str(), &a), 0);
  ASSERT_EQ(::stat((dst / "images/pic0000001.png").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // one volume: a hard link, no bytes copied

  // The board holds the update, read back through a fresh room.
  auto text = run([this]() -> asio::awaitable<std::string> {
    auto room = co_await open_room(RoomKind::board("new0000001"), sync_->rooms, office_.path(),
                                   sync_->degraded, false);
    if (!room) co_return std::string("open failed");
    auto update = co_await encode_room_document(*room);
    ydoc::Doc doc;
    (void)doc.apply_update_v1(update);
    auto records = doc.get_map("records");
    if (!records) co_return std::string("no records");
    auto v = records->get("r1");
    // Each way to fail returns a text of its own ("none" for a missing key, "?" for a value that
    // is no string), so the comparison below shows which step went wrong.
    co_return v ? v->to_any().as_string() ? *v->to_any().as_string() : std::string("?")
                : std::string("none");
  });
  EXPECT_EQ(text, "moved note");
  EXPECT_TRUE(fs::exists(office_.path() / "boards/new0000001/yjs"));
}

TEST_F(Seeded, RefusalsLeaveNothing) {
  const std::string update = part("update", board_update());
  const std::string before = folders_json();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
  };
  // An id of nine letters or with a capital is malformed. "default" also gets 400
  // invalid_folder_id although it is listed; a well-formed id that exists gets 409 in the next
  // test.
  const std::vector<Case> cases = {
      {"no meta", update + close_form(), 400, R"({"error":"invalid_upload"})"},
      {"broken meta", part("meta", "{") + update + close_form(), 400,
       R"({"error":"invalid_upload"})"},
      {"short id", part("meta", R"(["abcdefghi","n","c"])") + update + close_form(), 400,
       R"({"error":"invalid_folder_id"})"},
      {"capital", part("meta", R"(["Abcdefghij","n","c"])") + update + close_form(), 400,
       R"({"error":"invalid_folder_id"})"},
      {"taken", part("meta", R"({"id":"default","name":"n","color":"c"})") + update + close_form(),
       400, R"({"error":"invalid_folder_id"})"},
      {"index media",
       part("meta", R"(["abcdefghij","n","c",["/media/index/images/pic0000001"]])") + update +
           close_form(),
       400, R"({"error":"invalid_id"})"},
      {"upper-case media id",
       part("meta", R"(["abcdefghij","n","c",["/media/folders/default/images/PIC"]])") + update +
           close_form(),
       400, R"({"error":"invalid_id"})"},
      {"no update", part("meta", R"(["abcdefghij","n","c"])") + close_form(), 400,
       R"({"error":"invalid_update"})"},
      {"bad update",
       part("meta", R"(["abcdefghij","n","c"])") + part("update", "\xff\xff\xff") + close_form(),
       400, R"({"error":"invalid_update"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaReply r = seed(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // The cases with a well-formed folder id all use abcdefghij, so this one path covers them, and
    // a directory left by one case would show up in those after it.
    EXPECT_FALSE(fs::exists(office_.path() / "boards/abcdefghij"));
  }
  EXPECT_EQ(folders_json(), before);
  // A content type without a boundary is turned away with a plain text reply instead of a JSON
  // error.
  const MediaReply plain = seed("x", "application/json");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Invalid `boundary` for `multipart/form-data` request");
}

TEST_F(Seeded, TwoMetasTheSecondWinsAndAnExistingIdIsTaken) {
  const std::string body = part("meta", R"(["zzzzzzzzzz","first","c"])") +
                           part("meta", R"(["yyyyyyyyyy","second","c"])") +
                           part("update", board_update()) + close_form();
  MediaReply r = seed(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("second"), std::string::npos);
  // The first request registered yyyyyyyyyy, the id of its second meta part, so using it again
  // must be a conflict and not a format error.
  r = seed(part("meta", R"(["yyyyyyyyyy","again","c"])") + part("update", board_update()) +
           close_form());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"id_taken"})");
}

TEST_F(Seeded, WithoutSyncServerTheCleanUpRemovesOnlyWhatItMade) {
  // Without a binding the request fails with 500 although its form is valid. The source picture
  // gives the request a media file to carry over, so the clean-up can be checked on files too.
  bind(false);
  testing::write_file(office_.path() / "boards/default/media/images/pic0000001.png", "png");
  const std::string before = folders_json();
  log::ScopedCapture capture;
  MediaReply r =
      seed(part("meta", R"(["cccccccccc","n","c",["/media/folders/default/images/pic0000001"]])") +
           part("update", board_update()) + close_form());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"failed"})");
  EXPECT_TRUE(capture.sink().contains(log::Level::error, "vardel_host::http_server",
                                      "HTTP request failed: WebSocket server not started"));
  EXPECT_FALSE(fs::exists(office_.path() / "boards/cccccccccc"));
  EXPECT_EQ(folders_json(), before);

  // A board directory that was there before (a file uploaded to that id) survives the clean-up.
  testing::write_file(office_.path() / "boards/dddddddddd/media/files/keep000001.txt", "mine");
  // The directory exists but the id is not in folders.json, so the request still gets as far as
  // the 500. Afterwards only the images directory it added may be gone.
  r = seed(part("meta", R"(["dddddddddd","n","c",["/media/folders/default/images/pic0000001"]])") +
           part("update", board_update()) + close_form());
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(fs::exists(office_.path() / "boards/dddddddddd/media/files/keep000001.txt"));
  EXPECT_FALSE(fs::exists(office_.path() / "boards/dddddddddd/media/images"));
}

TEST_F(Seeded, TwoRequestsForOneIdAtOnce) {
  const std::string body =
      part("meta", R"(["eeeeeeeeee","n","c"])") + part("update", board_update()) + close_form();
  // Separate strands let the two requests overlap on the pool's four threads, and each reader owns
  // a copy of the body.
  auto one = asio::co_spawn(asio::make_strand(pool_.get_executor()),
                            create_seeded_folder(office_.path(), folders_, sync_, kType, memory_body(body),
                                                 UPLOAD_LIMIT),
                            asio::use_future);
  auto two = asio::co_spawn(asio::make_strand(pool_.get_executor()),
                            create_seeded_folder(office_.path(), folders_, sync_, kType, memory_body(body),
                                                 UPLOAD_LIMIT),
                            asio::use_future);
  ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(30s), std::future_status::ready);
  std::vector<int> statuses = {one.get().status, two.get().status};
  // Either request may win, so the statuses are sorted before the comparison.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  const std::string list = folders_json();
  EXPECT_EQ(list.find("eeeeeeeeee"), list.rfind("eeeeeeeeee"));  // listed once
}

}  // namespace
}  // namespace vardel
