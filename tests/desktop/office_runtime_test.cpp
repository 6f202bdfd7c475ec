// The office runtime on a real host with free ports, a temporary data directory and a recording
// stand-in for the window.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <mutex>

#include "app/office_commands.hpp"
#include "app/office_runtime.hpp"
#include "office/vardel_data_dir.hpp"
#include "host_fixture.hpp"
#include "runtime_fixture.hpp"
#include "server_fixture.hpp"
#include "test_util.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;
using test::Runtime;

TEST(OfficeRuntime, AFirstRunMakesTheDataDirectoryTheOfficeNamedOffice) {
  Runtime r;
  // The directory already exists with a foreign file in it, so the first run has to settle into a
  // directory that is not empty and leave notes.txt in place.
  std::filesystem::create_directories(r.data);
  std::ofstream(r.data / "notes.txt") << "kept";
  r.start(std::nullopt);

  auto status = r.status();
  ASSERT_EQ(status["state"], "open");
  EXPECT_EQ(status["name"], "Office");
  EXPECT_EQ(status["path"], normalize_path(r.data).string());
  EXPECT_EQ(status["id"].get<std::string>().size(), 10u);
  EXPECT_TRUE(std::filesystem::exists(r.data / "office.json"));
  EXPECT_TRUE(std::filesystem::exists(r.data / "notes.txt"));
  auto reg = load_office_register(r.data / "offices.json");
  ASSERT_EQ(reg.offices.size(), 1u);
  EXPECT_EQ(reg.last_opened_id, status["id"]);
  EXPECT_EQ(r.app.titles, std::vector<std::string>{"Vardel"});
  ASSERT_EQ(r.app.events.size(), 1u);
  EXPECT_EQ(r.app.events[0].first, "vardel://office-opened");
  // ordered_json compares objects with their keys in order, so this pins the order id, name, path
  // as well as the values.
  EXPECT_EQ(r.app.events[0].second, (json{{"id", status["id"]}, {"name", "Office"}, {"path", status["path"]}}));

  auto list = *r.run(list_offices(r.state));
  EXPECT_EQ(list["openId"], status["id"]);
  ASSERT_EQ(list["offices"].size(), 1u);
  EXPECT_EQ(list["offices"][0]["open"], true);
  EXPECT_EQ(list["offices"][0]["missing"], false);

  // The open office named again, with a trailing slash, changes nothing and sends nothing.
  auto again = r.run(open_office_at(r.state, r.app, r.data.string() + "/"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["id"], status["id"]);
  EXPECT_EQ(r.app.events.size(), 1u);

  // A directory inside the data directory overlaps it.
  std::filesystem::create_directories(r.data / "inner");
  auto inner = r.run(open_office_at(r.state, r.app, r.data / "inner"));
  ASSERT_FALSE(inner);
  EXPECT_EQ(describe_open_error(inner.error()),
            "That location overlaps the office at " + normalize_path(r.data).string() +
                ". An office cannot hold another one.");
  // The refused open must leave the first office running, not merely return an error.
  EXPECT_EQ(r.status()["id"], status["id"]);
}

TEST(OfficeRuntime, TheSessionNamesTheLoopbackHostAndTheOfficePath) {
  Runtime r;
  // No host yet: the common failure once the wait is over.
  auto started = std::chrono::steady_clock::now();
  auto none = r.run(get_host_session(r.state));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The host has not started yet.");
  // The lower bound shows that the call waited for a host before giving up. It depends on the wait
  // in the fixture's default settings, so shortening that wait means lowering this number too.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(350));

  r.start(std::nullopt);
  auto session = r.run(get_host_session(r.state));
  ASSERT_TRUE(session) << session.error();
  // The ports are free ones picked at run time, so the expected values are read from the running
  // host and not written down here.
  auto facts = running_host_facts(r.state.host);
  ASSERT_TRUE(facts);
  EXPECT_EQ((*session)["wsUrl"], "ws://127.0.0.1:" + std::to_string(facts->ws_port));
  EXPECT_EQ((*session)["httpPort"], facts->http_port);
  EXPECT_EQ((*session)["officeName"], "Office");
  EXPECT_EQ((*session)["officePath"], normalize_path(r.data).string());
  // The first key can be checked because ordered_json keeps insertion order; a plain json object
  // would sort its keys.
  EXPECT_EQ(session->begin().key(), "wsUrl");
}

TEST(OfficeRuntime, TheSessionWaitsTwoSecondsForAHostAndAnswersAsSoonAsOneIsPublished) {
  auto settings = test::short_settings();
  // A wait this long leaves room to publish a host in the middle of it and to tell an early answer
  // from one given at the end.
  settings.session_wait = std::chrono::milliseconds(2000);
  Runtime r(settings);
  auto t0 = std::chrono::steady_clock::now();
  auto none = r.run(get_host_session(r.state));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The host has not started yet.");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1950));

  t0 = std::chrono::steady_clock::now();
  // The session call blocks until it has an answer, so it runs on its own thread while this one
  // starts the host.
  auto waiting = std::async(std::launch::async, [&] { return r.run(get_host_session(r.state)); });
  // Gives the other thread time to be waiting already, and still leaves about 1500 ms of the wait
  // for the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.start(std::nullopt);
  const auto published = std::chrono::steady_clock::now();
  auto session = waiting.get();
  ASSERT_TRUE(session) << session.error();
  // Two bounds work together: the answer comes within 300 ms of the start returning, and before
  // the full wait could have run out. With a start of 200 ms, the host is there at about 700 ms
  // and the answer is due by about 1000 ms. A start slower than about 1400 ms would break the
  // second bound on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - published, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
}

TEST(OfficeRuntime, ACommandLineDirectoryThatIsNoOfficeFallsBackAndClosingFreesTheLock) {
  Runtime r;
  std::filesystem::create_directories(r.dir.path() / "plain");
  r.start((r.dir.path() / "plain").string());
  // The named directory is passed over, not turned into an office; the data directory is opened in
  // its place.
  EXPECT_FALSE(std::filesystem::exists(r.dir.path() / "plain" / "office.json"));
  auto status = r.status();
  ASSERT_EQ(status["state"], "open");
  EXPECT_EQ(status["name"], "Office");

  // The lock is looked at only after the close, since the open office holds it until then.
  r.close();
  EXPECT_EQ(r.status()["state"], "none");
  EXPECT_TRUE(test::lock_is_free(r.data)) << "the office lock was not released";
}

TEST(OfficeRuntime, AnOfficeServedHereIsReportedWithTheServersAddressAndNothingOpens) {
  // A host in this process holds the office and its record says "server", as `vardel serve` writes it.
  test::HostFixture server;
  ASSERT_TRUE(server.start());
  // Only the holder record changes here; the lock itself stays with the fixture's office, so the
  // runtime below finds the directory taken.
  ASSERT_TRUE(server.office->lock.announce(HolderKind::server, server.facts->http_port));

  Runtime r;
  const auto started = std::chrono::steady_clock::now();
  r.start(server.office_dir.string());
  // This server answers the probe, so the start must not take long. The silent listener further
  // down shows the slow case.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  auto status = r.status();
  ASSERT_EQ(status["state"], "servedHere");
  EXPECT_EQ(status["path"], server.office_dir.string());
  EXPECT_EQ(status["officeName"], "Test office");
  EXPECT_EQ(status["holderKind"], "server");
  // The holder is this very process, because the server fixture runs inside the test.
  EXPECT_EQ(status["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status["httpPort"], server.facts->http_port);
  EXPECT_EQ(status["url"], "http://127.0.0.1:" + std::to_string(server.facts->http_port));
  // An office served here ends the search: falling through to the data directory would have
  // created an office.json there.
  EXPECT_FALSE(std::filesystem::exists(r.data / "office.json")) << "another candidate was opened";
  ASSERT_EQ(r.app.events.size(), 1u);
  EXPECT_EQ(r.app.events[0].first, "vardel://office-served-here");

  // A listener that never answers: no address, after about the probe's second.
  boost::asio::ip::tcp::acceptor silent(r.executor(), {boost::asio::ip::address_v4::loopback(), 0});
  // The system completes connections to a listening socket even though accept is not called, so
  // the probe connects and then waits for a reply that does not come. Port 0 lets the system
  // choose a free port.
  silent.listen();
  ASSERT_TRUE(server.office->lock.announce(HolderKind::server, silent.local_endpoint().port()));
  Runtime quiet;
  const auto t0 = std::chrono::steady_clock::now();
  quiet.start(server.office_dir.string());
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the probe was made and ran to its time limit; the upper one that it
  // was not repeated at length.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_TRUE(quiet.status()["url"].is_null());

  // A desktop holder is not probed.
  ASSERT_TRUE(server.office->lock.announce(HolderKind::desktop, silent.local_endpoint().port()));
  Runtime desk;
  const auto t1 = std::chrono::steady_clock::now();
  desk.start(server.office_dir.string());
  // The record still points at the silent port, where a probe costs at least 900 ms, so finishing
  // within 500 ms shows that none was made.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
  EXPECT_EQ(desk.status()["holderKind"], "desktop");
  EXPECT_TRUE(desk.status()["url"].is_null());
}

}  // namespace
}  // namespace vardel::desktop
