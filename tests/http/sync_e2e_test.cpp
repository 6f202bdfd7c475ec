// A real Yjs client edits a board through the sync port; the statistics count what it wrote,
// the host closes in time with that client still connected but no longer reading, and the board
// is still there after a restart.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json.hpp"
#include "host_fixture.hpp"
#include "http/api.hpp"

extern char** environ;

namespace vardel {
namespace {

using namespace std::chrono_literals;

// A child process with a pipe on its standard input and one on its standard output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, in[0], 0);
    posix_spawn_file_actions_adddup2(&a, out[1], 1);
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &a, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&a);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  bool started() const { return pid_ > 0; }
  // Ends the child's input, which makes the client disconnect and exit; waits for it.
  void finish() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // One line of output, within the time limit of a blocking read (the child is bounded by the
  // test's own timeout).
  std::string read_line() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

std::string get(std::uint16_t port, std::string_view target) {
  test::RawClient c(port);
  c.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
  return test::body_of_raw(c.read_response().value_or(""));
}

TEST(SyncEndToEnd, YjsClientEditsStatsCountAndCloseKeepsTheBoard) {
  const std::filesystem::path client_dir = VARDEL_HTTP_TEST_DIR "/yjs-client";
  if (!std::filesystem::exists(client_dir / "node_modules" / "yjs")) {
    GTEST_SKIP() << "npm packages of yjs-client not installed";
  }
  test::HostFixture h;
  ASSERT_TRUE(h.start());
  const std::string room = fmt::format("office:{}/board:default", h.office->id);
  const std::string records = R"({"objects":{
      "a":{"type":"text","updatedAt":1000},
      "b":{"type":"event","date":"2024-05-01","eventType":"open","updatedAt":2000},
      "c":{"type":"folder","updatedAt":9999}},
    "connections":{"x":{"updatedAt":3000}}})";
  Child client({"node", (client_dir / "edit_board.mjs").string(), std::to_string(h.facts->ws_port),
                room, records});
  ASSERT_TRUE(client.started());
  ASSERT_EQ(client.read_line(), "SENT");

  const std::string expected =
      R"({"objectCount":2,"noteCount":1,"mediaCount":0,"pinMapCount":0,"pollCount":0,)"
      R"("todoCount":0,"linkCount":0,"eventCount":1,"contactCount":0,"signupCount":0,)"
      R"("documentCount":0,"connectionCount":1,"lastUpdatedAt":3000,)"
      R"("events":[{"date":"2024-05-01","repeat":"none","eventType":"deadline"}]})";
  std::string stats;
  for (int i = 0; i < 100; ++i) {  // the updates travel on their own; wait at most 10 s for them
    stats = get(h.facts->http_port, "/api/folders/stats");
    if (stats == fmt::format(R"({{"default":{}}})", expected)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stats, fmt::format(R"({{"default":{}}})", expected));

  // Close with the client still connected and no longer reading.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.close(8s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

  // Every room was persisted: a new start reads the board back.
  ASSERT_TRUE(h.start());
  EXPECT_EQ(get(h.facts->http_port, "/api/folders/stats"),
            fmt::format(R"({{"default":{}}})", expected));
}

std::string send(std::uint16_t port, std::string_view method, std::string_view body) {
  test::RawClient c(port);
  c.send(
      fmt::format("{} /api/folders HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                  method, port, body.size(), body));
  return c.read_response().value_or("");
}

TEST(SyncEndToEnd, DeletingABoardInUseWaitsForItsRoomToLeave) {
  const std::filesystem::path client_dir = VARDEL_HTTP_TEST_DIR "/yjs-client";
  if (!std::filesystem::exists(client_dir / "node_modules" / "yjs")) {
    GTEST_SKIP() << "npm packages of yjs-client not installed";
  }
  test::HostFixture h;
  ASSERT_TRUE(h.start());
  h.services.removals->period = 50ms;
  auto created = send(h.facts->http_port, "POST", R"({"name":"Busy","color":"#123456"})");
  std::string id = Json::parse(test::body_of_raw(created))["id"];
  const auto board = h.office_dir / "boards" / id;
  Child client({"node", (client_dir / "edit_board.mjs").string(), std::to_string(h.facts->ws_port),
                fmt::format("office:{}/board:{}", h.office->id, id),
                R"({"objects":{"a":{"type":"todo"}}})"});
  ASSERT_TRUE(client.started());
  ASSERT_EQ(client.read_line(), "SENT");
  for (int i = 0; i < 100; ++i) {  // until the host holds the client's record
    auto stats = Json::parse(get(h.facts->http_port, "/api/folders/stats"));
    if (stats.contains(id) && stats[id]["todoCount"] == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  auto deleted = send(h.facts->http_port, "DELETE", fmt::format(R"({{"id":"{}"}})", id));
  EXPECT_EQ(test::status_of(deleted), 200);
  EXPECT_EQ(test::body_of_raw(deleted), R"({"ok":true})");
  EXPECT_EQ(get(h.facts->http_port, "/api/folders").find(id), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(board / "yjs")) << "the open room keeps its database";
  EXPECT_EQ(h.services.removals->waiting(), 1u);

  client.finish();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {  // the release persists, evicts, then the removal runs
    gone = !std::filesystem::exists(board);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the directory goes once the room has left memory";
  EXPECT_EQ(h.services.removals->waiting(), 0u);
}

}  // namespace
}  // namespace vardel
