// Switching offices when something goes wrong, and the start's fall-through from one candidate
// to the next.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "common/log.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime_fixture.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;
using test::Runtime;

using test::lock_is_free;

// An office whose host cannot start: a regular file stands where its boards directory goes.
std::filesystem::path office_that_cannot_start(Runtime& r) {
  const auto blocked = r.dir.path() / "blocked";
  // The office is made first and spoiled afterwards, so its manifest is in order and opening it
  // fails only when the boards directory is prepared.
  test::make_office(blocked, "Blocked");
  vardel::test::write_file(blocked / "boards", "a file where the boards go");
  return blocked;
}

// Tells whether a file was written, even with the same content. A write that goes to a temporary
// file and is renamed into place gives a new inode, which comparing bytes alone would miss.
// Rewriting the same bytes in place would go unnoticed.
struct FileMark {
  std::string bytes;
  ino_t inode = 0;
  static FileMark of(const std::filesystem::path& p) {
    // Zeroed, so a failed stat gives inode 0 and not a random value.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return FileMark{vardel::test::read_whole(p), st.st_ino};
  }
  bool operator==(const FileMark&) const = default;
};

TEST(OfficeSwitch, TheOpenOfficeNamedAnotherWaySendsAndWritesNothing) {
  Runtime r;
  r.start(std::nullopt);
  const auto id = r.status()["id"];
  const auto link = r.dir.path() / "alias";
  std::filesystem::create_directory_symlink(r.data, link);
  // Taken after the start, because the start writes the register itself and sends the first event.
  const auto mark = FileMark::of(r.register_file());
  const auto events = r.app.events_copy().size();
  for (const auto& named : {r.data.string() + "/", link.string(), link.string() + "/", (r.data / ".").string()}) {
    SCOPED_TRACE(named);
    auto again = r.run(open_office_at(r.state, r.app, named));
    ASSERT_TRUE(again) << describe_open_error(again.error());
    EXPECT_EQ((*again)["id"], id);
  }
  // Switching by id is a separate way in, and it must also notice that the office is already open.
  auto by_id = r.run(switch_office(r.state, r.app, id));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(r.app.events_copy().size(), events);
  EXPECT_TRUE(FileMark::of(r.register_file()) == mark) << "the register was written";
}

TEST(OfficeSwitch, AFailedStartReopensThePreviousOfficeOrLeavesNoneWithBothLinesLogged) {
  for (bool reopen_fails : {false, true}) {
    SCOPED_TRACE(reopen_fails ? "the reopening fails too" : "the previous office reopens");
    // Declared before the runtime and so destroyed after it: lines logged while the runtime shuts
    // down still have a sink.
    log::ScopedCapture capture;
    Runtime r;
    r.start(std::nullopt);
    const auto previous = r.status();
    const auto blocked = office_that_cannot_start(r);
    const auto mark = FileMark::of(r.register_file());
    // The previous office's manifest spoiled while it is open, so it cannot be opened again.
    if (reopen_fails) vardel::test::write_file(r.data / "office.json", "{");

    auto failed = r.run(open_office_at(r.state, r.app, blocked));
    ASSERT_FALSE(failed);
    const std::string text = describe_open_error(failed.error());
    // rfind with position 0 matches only at the beginning, so this is a test for the prefix; the
    // rest of the text varies with the path.
    EXPECT_EQ(text.rfind("Cannot prepare ", 0), 0u) << text;
    EXPECT_TRUE(FileMark::of(r.register_file()) == mark) << "the register was written";
    // The failed switch had to take the new office's lock before starting its host, and must let
    // it go again.
    EXPECT_TRUE(lock_is_free(blocked));
    EXPECT_TRUE(capture.sink().contains(log::Level::error, kRuntimeTarget,
                                        "Reopening " + previous["path"].get<std::string>() + " after a failed switch"));
    auto events = r.app.events_copy();
    if (reopen_fails) {
      EXPECT_EQ(r.status(), (json{{"state", "none"}}));
      // The one event is from the first start; neither the failed switch nor the failed reopening
      // adds another.
      EXPECT_EQ(events.size(), 1u);
      EXPECT_TRUE(lock_is_free(r.data));
      bool reopen_line = false;
      for (const auto& line : capture.sink().lines()) {
        reopen_line = reopen_line || (line.level == log::Level::error &&
                                      line.message.rfind("Could not reopen the previous office: Cannot read ", 0) == 0);
      }
      EXPECT_TRUE(reopen_line);
      continue;
    }
    // Reopened: its event is sent although the command answers the failure.
    EXPECT_EQ(r.status(), previous);
    // One event from the first start and one from the reopening.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "vardel://office-opened");
    EXPECT_EQ(events[1].second["id"], previous["id"]);
    // The port is asked for after the reopening, because the reopened host need not have the port
    // of the first one.
    auto facts = running_host_facts(r.state.host);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(capture.sink().contains(log::Level::info, kRuntimeTarget,
                                        "Office " + previous["id"].get<std::string>() + " reopened on port " +
                                            std::to_string(facts->http_port)));
  }
}

TEST(OfficeSwitch, TwoSwitchesAtOnceRunOneAfterTheOther) {
  Runtime r;
  r.start(std::nullopt);
  const auto a = r.dir.path() / "a", b = r.dir.path() / "b";
  const std::string id_a = test::make_office(a, "A"), id_b = test::make_office(b, "B");
  // switch_office finds an office by its id in the register, so both have to be entered before the
  // switches begin.
  ASSERT_TRUE(update_office_register(r.register_file(), [&](OfficeRegister& reg) {
    reg.offices.push_back(OfficeEntry{id_a, a, 1});
    reg.offices.push_back(OfficeEntry{id_b, b, 2});
  }));
  // Which thread goes first is left to chance, so the race is run three times. From the second
  // round on, one of the two offices is already open. If B is open and the switch to B runs first,
  // it sends nothing and A's event comes last; if it runs second, B's does. The checks hold either
  // way.
  for (int round = 0; round < 3; ++round) {
    auto to_a = std::async(std::launch::async, [&] { return r.run(switch_office(r.state, r.app, id_a)); });
    auto to_b = std::async(std::launch::async, [&] { return r.run(switch_office(r.state, r.app, id_b)); });
    auto ra = to_a.get(), rb = to_b.get();
    ASSERT_TRUE(ra) << describe_open_error(ra.error());
    ASSERT_TRUE(rb) << describe_open_error(rb.error());
    // Each answer names the office its own call asked for, even when the other switch has replaced
    // it by now.
    EXPECT_EQ((*ra)["id"], id_a);
    EXPECT_EQ((*rb)["id"], id_b);
    // The one that took the lock second is open, and its event came last.
    auto events = r.app.events_copy();
    const auto last = events.back().second["id"];
    EXPECT_EQ(r.status()["id"], last);
    EXPECT_EQ(load_office_register(r.register_file()).last_opened_id, last);
    // Exactly one of the two locks is held: the open office's. A lock left behind on the other
    // would show that the earlier switch was not fully undone.
    EXPECT_FALSE(lock_is_free(last == id_a ? a : b));
    EXPECT_TRUE(lock_is_free(last == id_a ? b : a));
  }
}

TEST(OfficeSwitch, ARegisterThatCannotBeWrittenLeavesTheNewOfficeOpenWithoutAnEvent) {
  Runtime r;
  r.start(std::nullopt);
  const auto other = r.dir.path() / "other";
  const std::string id = test::make_office(other, "Other");
  // A directory stands at the name of the temporary file, so that file cannot be opened for
  // writing.
  std::filesystem::create_directories(r.data / "offices.json.tmp");  // fails the write, as root too
  const auto events = r.app.events_copy().size();
  const auto titles = r.app.titles_copy();

  auto failed = r.run(open_office_at(r.state, r.app, other));
  ASSERT_FALSE(failed);
  EXPECT_EQ(describe_open_error(failed.error()).rfind("Cannot write the office register: ", 0), 0u);
  auto status = r.status();
  // The register is written after the new host is up, and the event and title come after the
  // register. A failure in between therefore leaves the new office open while the window has not
  // been told.
  EXPECT_EQ(status["state"], "open");
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(r.app.events_copy().size(), events);
  EXPECT_EQ(r.app.titles_copy(), titles);
}

TEST(OfficeSwitch, TheStartFallsThroughToTheNextCandidate) {
  struct Case {
    const char* what;
    bool dangling_last;   // lastOpenedId names no entry
    bool missing_last;    // the last office's directory is gone
    bool held_elsewhere;  // the last office is held by a process on another machine
  };
  const Case cases[] = {
      {"a dangling lastOpenedId", true, false, false},
      {"a missing last office", false, true, false},
      {"a holder on another host", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::ScopedCapture capture;
    Runtime r;
    const auto last = r.dir.path() / "last", next = r.dir.path() / "next";
    // For a missing office no directory is made; the id is invented and its register entry points
    // at a path that does not exist.
    const std::string last_id = c.missing_last ? "gone000000" : test::make_office(last, "Last");
    const std::string next_id = test::make_office(next, "Next");
    // Lives outside the if block so that the lock stays held through the start below; a lock local
    // to the block would be released too early.
    std::optional<OfficeLock> held;
    if (c.held_elsewhere) {
      auto taken = take_office_lock(last);
      ASSERT_TRUE(taken);
      // The lock is really held by this process. Only the host name in its record is changed,
      // which is enough to make the holder look like one on another machine.
      taken->holder.host = "a-machine-elsewhere";
      ASSERT_TRUE(write_lock_holder(taken->fd(), taken->holder));
      held.emplace(std::move(*taken));
    }
    OfficeRegister reg;
    reg.last_opened_id = c.dangling_last ? std::string("nosuchid00") : last_id;
    reg.offices.push_back(OfficeEntry{last_id, last, 1});
    reg.offices.push_back(OfficeEntry{next_id, next, 2});
    // With the first entry erased, only "next" remains and last_opened_id matches nothing.
    if (c.dangling_last) reg.offices.erase(reg.offices.begin());
    ASSERT_TRUE(write_office_register_file(r.register_file(), reg));

    r.start(std::nullopt);
    auto status = r.status();
    ASSERT_EQ(status["state"], "open");
    EXPECT_EQ(status["id"], next_id);
    // The data directory comes after the registered offices, so an office.json in it would mean
    // that "next" was skipped.
    EXPECT_FALSE(std::filesystem::exists(r.data / "office.json")) << "the data directory was tried too early";
    for (const auto& [event, payload] : r.app.events_copy()) EXPECT_NE(event, "vardel://office-served-here");
    // Starts as true for the dangling id: with no entry there is no directory to try, and so no
    // line to look for. The other two cases must log the failed path.
    bool logged = c.dangling_last;
    for (const auto& line : capture.sink().lines()) {
      logged = logged || line.message.rfind("Cannot open office at " + last.string() + ": ", 0) == 0;
    }
    EXPECT_TRUE(logged);
  }
}

}  // namespace
}  // namespace vardel::desktop
