/*
 * Starts and closes whole hosts on a temporary office and checks the state they leave behind.
 * HostServices is the shared part: it holds the slots for the running sync and HTTP servers and
 * the published facts, so a test can look into a slot, or fill it, to see what start_host does
 * with it. Further tests cover the texts of start errors and how a change of the facts reaches its
 * readers.
 */
#include "http/host.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "host_fixture.hpp"

namespace vardel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(HostState, SmallHelpers) {
  // CR and LF are each replaced by one space, so CRLF turns into two.
  EXPECT_EQ(to_single_line("one\r\ntwo"), "one  two");
  EXPECT_EQ(to_single_line("a\nb\rc"), "a b c");
  EXPECT_EQ(to_single_line("plain"), "plain");
  EXPECT_EQ(
      format_host_start_error({HostStartError::Prepare{"/x/office", IoError::from_errno(ENOTDIR)}}),
      "Cannot prepare /x/office: " + IoError::from_errno(ENOTDIR).text());
  EXPECT_EQ(format_host_start_error({HostStartError::PortInUse{ListenerKind::http, 3883,
                                                               IoError::from_errno(EADDRINUSE)}}),
            "Port 3883 is in use (" + IoError::from_errno(EADDRINUSE).text() + ").");
  EXPECT_EQ(format_host_start_error({HostStartError::BoardServer{"Server is already running"}}),
            "Cannot start the board server: Server is already running");
  EXPECT_EQ(format_host_start_error({HostStartError::Host{"HTTP server is already running"}}),
            "Cannot start the host: HTTP server is already running");
}

// Publishing returns the facts it replaced: none the first time, then those of id1 when id2 is
// published.
TEST(HostState, PublishingWakesReaders) {
  test::IoThreads threads(2);
  HostServices s = new_host_services(threads.executor(), false);
  EXPECT_FALSE(running_host_facts(s).has_value());
  auto rx = s.published->subscribe();
  HostFacts f{"/web", "/office", "id1", LiveManifest(OfficeManifest{}), 1, 2};
  std::promise<void> woke;
  // The coroutine takes its receiver by value and the lambda captures nothing, so the running
  // coroutine does not depend on the lambda object.
  auto wait = [](runtime::WatchReceiver<std::optional<HostFacts>> r,
                 std::promise<void>* p) -> asio::awaitable<void> {
    while (!r.borrow()) co_await r.changed();
    p->set_value();
  };
  asio::co_spawn(threads.executor(), wait(rx, &woke), asio::detached);
  EXPECT_FALSE(publish_host_facts(s, f).has_value());
  EXPECT_EQ(woke.get_future().wait_for(5s), std::future_status::ready);
  auto old = publish_host_facts(s, HostFacts{f.web_root, f.office_dir, "id2", f.manifest, 3, 4});
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->office_id, "id1");
  // A copy shares the live manifest.
  auto copy = running_host_facts(s);
  f.manifest.update([](OfficeManifest& m) { m.name = "Renamed"; });
  EXPECT_EQ(read_live_manifest(copy->manifest).name, "Renamed");
}

TEST(Host, StartsAndClosesOnATemporaryOffice) {
  test::HostFixture h;
  ASSERT_TRUE(h.office.has_value());
  // The capture has to stand before start, since both servers log their addresses while starting.
  log::ScopedCapture capture;
  ASSERT_TRUE(h.start());
  EXPECT_NE(h.facts->http_port, 0);
  EXPECT_NE(h.facts->ws_port, 0);
  EXPECT_EQ(h.facts->office_id, h.office->id);
  for (auto p : {"boards/default/yjs", "boards/default/media", "index/yjs", "index/media/images"}) {
    EXPECT_TRUE(std::filesystem::is_directory(h.office_dir / p)) << p;
  }
  std::string folders = test::read_whole(h.office_dir / "folders.json");
  EXPECT_NE(folders.find("\"id\": \"default\""), std::string::npos) << folders;
  EXPECT_NE(folders.find("\"name\": \"Default\""), std::string::npos);
  EXPECT_NE(folders.find("\"color\": \"#f5d76e\""), std::string::npos);
  EXPECT_TRUE(capture.sink().contains(
      log::Level::info, "vardel_host::websocket",
      fmt::format("Yjs WS server listening on ws://0.0.0.0:{}", h.facts->ws_port)));
  EXPECT_TRUE(capture.sink().contains(
      log::Level::info, "vardel_host::http_server",
      fmt::format("HTTP server listening on http://0.0.0.0:{} (web root: {})", h.facts->http_port,
                  h.web_root.string())));
  ASSERT_TRUE(running_host_facts(h.services).has_value());

  test::RawClient c(h.facts->http_port);
  c.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(test::status_of(*r), 200);
  // Only the start of the body is compared, because nowMillis depends on the time of the request.
  EXPECT_EQ(test::body_of_raw(*r).rfind(
                fmt::format(R"({{"ok":true,"httpPort":{},"wsPort":{},"nowMillis":)",
                            h.facts->http_port, h.facts->ws_port),
                0),
            0u);

  // A second start while both servers run: the sync server refuses.
  auto again =
      test::run_on(h.threads.executor(), start_host(h.web_root, h.services, *h.office, 0, 0, true));
  ASSERT_FALSE(again);
  EXPECT_EQ(format_host_start_error(again.error()),
            "Cannot start the board server: Server is already running");

  // close resets the facts, so the port is copied first for the connection attempt below.
  const auto port = h.facts->http_port;
  ASSERT_TRUE(h.close());
  EXPECT_FALSE(running_host_facts(h.services).has_value());
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
  // Closing again finds nothing and succeeds.
  EXPECT_TRUE(h.close());
}

TEST(Host, StrictStartRefusesATakenPort) {
  test::HostFixture h;
  // The system picks the port and this acceptor holds it to the end of the test, so both starts
  // meet a port in use.
  asio::ip::tcp::acceptor taken(h.threads.io(), {asio::ip::address_v4::any(), 0});
  const auto port = taken.local_endpoint().port();
  auto r = test::run_on(h.threads.executor(),
                        start_host(h.web_root, h.services, *h.office, port, 0, true));
  ASSERT_FALSE(r);
  auto* e = std::get_if<HostStartError::PortInUse>(&r.error().v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->listener, ListenerKind::http);
  EXPECT_EQ(e->port, port);
  EXPECT_FALSE(running_host_facts(h.services).has_value());
  {
    // The block ends the life of the lock guard before the host is started again; a lock still
    // held then could block that start.
    auto ws = test::run_on(h.threads.executor(), h.services.sync->ws.lock());
    EXPECT_FALSE(ws->has_value()) << "nothing runs after a refused start";
  }
  // Not strict: a free port replaces the taken one.
  auto loose = test::run_on(h.threads.executor(),
                            start_host(h.web_root, h.services, *h.office, port, 0, false));
  ASSERT_TRUE(loose);
  EXPECT_NE(loose->http_port, port);
  // start_host was called directly, so the facts are handed to the fixture; without them its
  // destructor would not close this host.
  h.facts = std::move(*loose);
}

// An empty ServerTasks makes the HTTP slot look taken while the sync slot is free. start_host gets
// past the sync server, fails at HTTP and has to undo what it began: both the sync slot and its
// binding must be empty afterwards.
TEST(Host, OnlyTheHttpServerRunning) {
  test::HostFixture h;
  {
    // The guard is released at the end of the block, before start_host looks at the same slot.
    auto http = test::run_on(h.threads.executor(), h.services.http->lock());
    *http = ServerTasks{};
  }
  auto r =
      test::run_on(h.threads.executor(), start_host(h.web_root, h.services, *h.office, 0, 0, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(format_host_start_error(r.error()),
            "Cannot start the host: HTTP server is already running");
  auto ws = test::run_on(h.threads.executor(), h.services.sync->ws.lock());
  EXPECT_FALSE(ws->has_value()) << "the sync server was stopped again";
  auto binding = test::run_on(h.threads.executor(), h.services.sync->binding.read());
  EXPECT_FALSE(binding->has_value());
}

TEST(Host, PreparationRules) {
  {
    test::HostFixture h;
    // A folders.json that cannot be parsed does not stop the start and is left byte for byte as it
    // was.
    test::write_file(h.office_dir / "folders.json", "not json");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(test::read_whole(h.office_dir / "folders.json"), "not json");
  }
  {
    test::HostFixture h;
    // With a regular file in place of the office directory, the folders below it cannot be
    // created, and the start fails with Prepare.
    std::filesystem::remove_all(h.office_dir);
    test::write_file(h.office_dir, "a file stands here");
    auto r = test::run_on(h.threads.executor(),
                          start_host(h.web_root, h.services, *h.office, 0, 0, true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<HostStartError::Prepare>(r.error().v));
    EXPECT_EQ(format_host_start_error(r.error()).rfind(
                  "Cannot prepare " + h.office_dir.string() + ": ", 0),
              0u);
  }
}

}  // namespace
}  // namespace vardel
