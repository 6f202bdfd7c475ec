// End-to-end tests of the real binary: streams, statuses, logging, the office lock and the
// service manager's socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "listener.hpp"
#include "office/office.hpp"
#include "office/vardel_data_dir.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::Listener;
using testing::Process;

const std::string kBinary = VARDEL_BINARY;



// Counts overlapping matches too, since the search resumes one character further on: "aa" is found
// twice in "aaa". The tests use it to show that a message was written exactly once, which a plain
// find cannot.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// Prepares a complete office with a fixed id, name and creation time, so that tests can compare
// whole messages and reports. A test that needs a missing or broken office names another
// directory.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    office = dir.path() / "office";
    web = dir.path() / "web";
    fs::create_directories(web);
    std::ofstream(web / "index.html") << "<!doctype html><title>Vardel</title>";
    std::ofstream(web / "200.html") << "<!doctype html><title>Vardel</title>";
    fs::create_directories(office);
    std::ofstream(office / "office.json")
        << R"({"office":1,"id":"e2eoffice0","name":"Tenants","createdAt":1700000000000,"createdBy":"1.7.1"})";
  }
  // Passes neither --create nor --print-ready: the office already exists, and these tests judge
  // the server by its status, its standard error and the service manager's socket.
  std::vector<std::string> serve(std::vector<std::string> extra) const {
    std::vector<std::string> a = {kBinary,      "serve",      "--office",  office.string(),
                                  "--web-root", web.string(), "--no-mdns", "--http-port",
                                  "0",          "--ws-port",  "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  TempDir dir;
  fs::path office, web;
};

TEST(Binary, HelpAndVersionGoToStdoutAndUsageErrorsToStderr) {
  // One command line without the program's name, the status it ends with, and a piece of text that
  // must show on the chosen stream. The other stream must stay empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string piece;
  };
  // The doubled "serve" shows that only the first one selects the server; the second is an
  // ordinary argument, so --version after it is no longer accepted. 65536 is the first number past
  // the range of ports.
  const std::vector<Case> cases = {
      {{"serve", "--version"}, 0, true, "vardel-server 1.7.1\n"},
      {{"serve", "--help"}, 0, true, "Usage: vardel-server [OPTIONS]"},
      {{"serve", "office", "info", "--help"}, 0, true, "--office <DIR>"},
      {{"serve", "serve", "--version"}, 2, false, "unexpected argument '--version'"},
      {{"serve", "office"}, 2, false, "Usage: vardel-server office <COMMAND>"},
      {{"serve", "--http-port", "65536"}, 2, false, "65536 is not in 0..=65535"},
      {{"serve", "--office", ""}, 2, false, "a value is required for '--office <DIR>'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kBinary};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(args);
    auto status = p.wait();
    // wait() may come back without a status, so this is checked before the value is read.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status) << c.args.back();
    const std::string& shown = c.on_stdout ? p.out() : p.err();
    const std::string& other = c.on_stdout ? p.err() : p.out();
    EXPECT_NE(shown.find(c.piece), std::string::npos) << shown;
    EXPECT_EQ(other, "") << c.args.back();
  }
}

TEST(Binary, AnythingButServeIsTheDesktopWhichNeedsADisplay) {
  // Without a display (and without a session bus to find a running window on) the desktop says
  // so in one line.
  const char* saved[] = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  // The variables are removed from the test's own environment, which the started programs inherit.
  // The old values are kept to be put back at the end; an empty optional marks one that was not
  // set, as opposed to set to an empty string.
  std::vector<std::optional<std::string>> values;
  for (auto name : saved) {
    const char* v = std::getenv(name);
    values.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  // No arguments at all, a "Serve" whose capital letter must not match, and an option of the
  // server without the word "serve" before it.
  for (std::vector<std::string> args : {std::vector<std::string>{kBinary},
                                        {kBinary, "Serve", "--version"},
                                        {kBinary, "--office", "x"}}) {
    Process p(args);
    auto status = p.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(p.err(),
              "Vardel cannot open its window: no graphical display is available (DISPLAY or WAYLAND_DISPLAY).\n");
    // The second command line asks for --version, which must not be answered with the server's
    // name.
    EXPECT_EQ(p.out().find("vardel-server"), std::string::npos);
  }
  // Only variables that were set are restored, so the others stay unset as they were.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) ::setenv(saved[i], values[i]->c_str(), 1);
  }
}

TEST_F(Serve, ConfigurationProblemsEndWith78) {
  fs::create_directories(dir.path() / "empty");
  std::ofstream(dir.path() / "full") << "";
  fs::create_directories(dir.path() / "files");
  std::ofstream(dir.path() / "files" / "x") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case spoils one thing and keeps the rest valid, so the message can come from that fault
  // alone. An empty directory and one with unrelated files get different advice: --create is
  // offered outright only for the empty one.
  const std::vector<Case> cases = {
      {{kBinary, "serve", "--office", office.string(), "--web-root",
        (dir.path() / "nope").string()},
       "--web-root " + (dir.path() / "nope").string() + " is not a directory."},
      {{kBinary, "serve", "--office", (dir.path() / "empty").string(), "--web-root", web.string()},
       (dir.path() / "empty").string() + " is not an office. Pass --create to make one there."},
      {{kBinary, "serve", "--office", (dir.path() / "files").string(), "--web-root", web.string()},
       (dir.path() / "files").string() +
           " holds files and no office. Name an office, or an empty directory with --create."},
      {{kBinary, "serve", "--office", office.string(), "--web-root", web.string(), "--backup-dir",
        (office / "b").string()},
       "--backup-dir " + (office / "b").string() +
           " is inside the office. Put the backups beside it."},
  };
  for (const auto& c : cases) {
    Process p(c.args, {{"VARDEL_LOG", std::nullopt}});
    auto status = p.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 78) << p.err();
    // Written once, as the logger's error line.
    EXPECT_EQ(count(p.err(), c.message), 1u) << p.err();
    // The end of a timestamp followed by the level, which shows that the message went through the
    // logger and was not printed bare.
    EXPECT_TRUE(std::regex_search(p.err(), std::regex(R"(\d\dZ ERROR )"))) << p.err();
    EXPECT_EQ(p.out(), "");
  }
}

TEST_F(Serve, AFailureWithLoggingOffIsThePlainMessage) {
  Process p(
      {kBinary, "serve", "--office", (dir.path() / "none").string(), "--web-root", web.string()},
      {{"VARDEL_LOG", "off"}});
  ASSERT_EQ(p.wait(), 78);
  // Compares the whole output: with logging off the message must still appear, but without a
  // timestamp or level.
  EXPECT_EQ(p.err(), (dir.path() / "none").string() +
                         " is not an office. Pass --create to make one there.\n");
}

TEST_F(Serve, AFailureWithALogFileGoesToBoth) {
  // Neither "logs" nor "deep" exists, so the server has to create both directories before it can
  // open the file.
  const fs::path log = dir.path() / "logs" / "deep" / "server.log";
  Process p({kBinary, "serve", "--office", (dir.path() / "none").string(), "--web-root",
             web.string(), "--log-file", log.string()},
            {{"VARDEL_LOG", std::nullopt}});
  ASSERT_EQ(p.wait(), 78);
  const std::string message =
      (dir.path() / "none").string() + " is not an office. Pass --create to make one there.";
  // With a log file, standard error carries the bare sentence and nothing else, while the
  // timestamped line goes to the file.
  EXPECT_EQ(p.err(), message + "\n");
  const std::string file = slurp(log);
  EXPECT_TRUE(std::regex_search(file, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR )")))
      << file;
  EXPECT_EQ(count(file, message), 1u);
}

TEST_F(Serve, AnUnwritableLogFileIs78AndLogsNothing) {
  // A regular file stands where the log's directory should be, so opening the log fails even for
  // root, whom file permissions would not stop.
  std::ofstream(dir.path() / "plain") << "x";
  const fs::path log = dir.path() / "plain" / "server.log";
  Process p({kBinary, "serve", "--office", office.string(), "--web-root", web.string(),
             "--log-file", log.string()});
  ASSERT_EQ(p.wait(), 78);
  // Only the beginning is compared, because the reason after the colon comes from the system.
  EXPECT_EQ(p.err().rfind("Cannot write the log file " + log.string() + ": ", 0), 0u) << p.err();
  EXPECT_EQ(p.err().back(), '\n');
  EXPECT_EQ(p.err().substr(p.err().size() - 2), ".\n");
  // Together with the checks on the ending, one line break proves that the output is a single
  // sentence line, with no log line beside it.
  EXPECT_EQ(count(p.err(), "\n"), 1u);
}

TEST_F(Serve, TheLogFileRotatesAtTheBoundary) {
  // The file starts ten bytes short of 5,000,000. A timestamp and the space after it are already
  // 21 characters, so the first line written would take it to at least 5,000,011.
  const fs::path log = dir.path() / "server.log";
  { std::ofstream(log) << std::string(4'999'990, 'a'); }
  Process p({kBinary, "serve", "--office", (dir.path() / "none").string(), "--web-root",
             web.string(), "--log-file", log.string()});
  ASSERT_EQ(p.wait(), 78);
  // The old file keeps its exact size, so the line that would have crossed the boundary was not
  // written to it, in whole or in part.
  EXPECT_EQ(fs::file_size(dir.path() / "server.log.1"), 4'999'990u);
  // The new file must begin with a timestamp, which shows that none of the old filling was carried
  // over.
  const std::string fresh = slurp(log);
  EXPECT_TRUE(std::regex_search(fresh, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )")))
      << fresh;
}

TEST_F(Serve, JournalLinesWhenStderrIsTheJournal) {
  const std::string none = (dir.path() / "none").string();
  // JOURNAL_STREAM holds the device and inode of the journal's stream. A value that does not match
  // the real standard error, like this 1:1, must leave the ordinary format in place.
  Process plain({kBinary, "serve", "--office", none, "--web-root", web.string()},
                {{"JOURNAL_STREAM", "1:1"}, {"VARDEL_LOG", std::nullopt}});
  ASSERT_EQ(plain.wait(), 78);
  EXPECT_TRUE(std::regex_search(plain.err(), std::regex(R"(Z ERROR )"))) << plain.err();
  // The shell sets the variable from its own standard error, which the server inherits.

  const std::string script = fmt::format(
      "JOURNAL_STREAM=$(stat -L -c '%d:%i' /proc/self/fd/2) exec '{}' serve --office '{}' "
      "--web-root '{}'",
      kBinary, none, web.string());
  // stat -L follows the descriptor to the real stream and prints its device and inode, so the
  // variable matches. exec then replaces the shell with the server, and the status below is the
  // server's own.
  Process journal({"/bin/sh", "-c", script}, {{"VARDEL_LOG", std::nullopt}});
  ASSERT_EQ(journal.wait(), 78);
  // <3> is the syslog priority for an error. The message follows it directly, with no timestamp.
  EXPECT_NE(journal.err().find("<3>" + none + " is not an office."), std::string::npos)
      << journal.err();
  // The warning, priority <4>, depends on the user, so it is expected only when the tests
  // themselves run as root.
  if (::geteuid() == 0) {
    EXPECT_NE(journal.err().find("<4>Running as root"), std::string::npos);
  }
  EXPECT_EQ(count(journal.err(), "is not an office"), 1u);
}

TEST_F(Serve, AHeldOfficeEndsWith2WithoutWait) {
  // The test takes the lock itself, so the process named in the refusal is the test's own. The
  // variable stays in scope until the end, so that the office is held for the server's whole run.
  auto lock = take_office_lock(office);
  ASSERT_TRUE(lock);
  // Records who holds the office; the refusal below takes the process and host from this record.
  ASSERT_TRUE(lock->announce(HolderKind::server, 3883));
  Process p(serve({}));
  ASSERT_EQ(p.wait(), 2) << p.err();
  const std::string want = fmt::format(
      "VARDEL_HOST_SERVICES_LOCKED This office is open in another Vardel (process {} on {}). "
      "Stop it first, or pass --wait.",
      ::getpid(), lock->holder.host);
  EXPECT_EQ(count(p.err(), want), 1u) << p.err();
  EXPECT_EQ(p.out(), "");
}

TEST_F(Serve, WaitingReportsToTheServiceManagerAndStopsOnSigterm) {
  auto lock = take_office_lock(office);
  ASSERT_TRUE(lock);
  // Announced as the desktop, which the status words as "open in Vardel"; a server that holds the
  // office is described as serving it.
  ASSERT_TRUE(lock->announce(HolderKind::desktop, 3883));
  const fs::path sock = dir.path() / "notify.sock";
  Listener manager(sock.string());
  ASSERT_TRUE(manager.bound());
  Process p(serve({"--wait"}),
            {{"NOTIFY_SOCKET", sock.string()}, {"VARDEL_SERVER_TEST_TICK_MS", "100"}});
  EXPECT_EQ(manager.receive(), fmt::format("STATUS=Waiting for this office: open in Vardel "
                                           "(process {} on {}).",
                                           ::getpid(), lock->holder.host));
  // The extension is twice the tick: 100 ms gives 200,000 microseconds. The next message, due
  // after one period, therefore arrives well before the time runs out.
  EXPECT_EQ(manager.receive(), "EXTEND_TIMEOUT_USEC=200000");
  EXPECT_EQ(manager.receive(), "EXTEND_TIMEOUT_USEC=200000");  // again after one period
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.err().find("SIGTERM: stopping."), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("Stopped before the office opened."), std::string::npos);
  // Logged once, although the server has gone through more than one period by now.
  EXPECT_EQ(count(p.err(), "Waiting for this office"), 1u);
  // Nothing more: no STOPPING=1 for a server that never served.
  for (;;) {
    // Takes what the server sent before it ended, until 200 ms pass in silence. More extensions
    // may have been queued in the meantime, so they are accepted, and any other message fails the
    // test.
    auto m = manager.receive(200);
    if (!m) break;
    EXPECT_EQ(m->rfind("EXTEND_TIMEOUT_USEC=", 0), 0u) << *m;
  }
}

TEST_F(Serve, AZeroTickIsRefusedForTheDefaults) {
  ASSERT_TRUE(fs::remove(office / "office.json"));
  std::ofstream(office / "office.json")
      << R"({"office":1,"id":"e2eoffice0","name":"Tenants","createdAt":1700000000000,"createdBy":"1.7.1"})";
  // Taken without an announcement, so the check below compares only the start of the status and
  // not its description of the holder.
  auto lock = take_office_lock(office);
  ASSERT_TRUE(lock);
  const fs::path sock = dir.path() / "n.sock";
  Listener manager(sock.string());
  ASSERT_TRUE(manager.bound());
  Process p(serve({"--wait"}),
            {{"NOTIFY_SOCKET", sock.string()}, {"VARDEL_SERVER_TEST_TICK_MS", "0"}});
  auto status = manager.receive();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("STATUS=Waiting for this office: ", 0), 0u);
  // 60,000,000 microseconds are one minute. As the extension is twice the tick, the tick in use is
  // 30 seconds; a tick of 0 taken literally would have asked for no extension.
  EXPECT_EQ(manager.receive(), "EXTEND_TIMEOUT_USEC=60000000");
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(), 0);
  EXPECT_NE(p.err().find("SIGINT: stopping."), std::string::npos) << p.err();
}

TEST_F(Serve, AnUnreadableLockRecordIsAnotherVardel) {
  auto lock = take_office_lock(office);
  ASSERT_TRUE(lock);
  // The lock file is then truncated in place, which keeps the same file and so the lock on it.
  // Replacing it with a new file would leave the lock on the old one.
  ASSERT_TRUE(write_lock_holder(lock->fd(), LockHolder{}));  // then overwrite with junk
  { std::ofstream(office / "office.lock", std::ios::trunc) << "junk"; }
  // A leading "@" names an abstract socket, which has no entry in the file system. The server has
  // to translate the name to reach it.
  const fs::path sock = "@" + (dir.path() / "abstract").string();
  Listener manager(sock.string());
  ASSERT_TRUE(manager.bound());
  Process p(serve({"--wait"}),
            {{"NOTIFY_SOCKET", sock.string()}, {"VARDEL_SERVER_TEST_TICK_MS", "50"}});
  // No process or host is named, since the record gives none. The damaged record must not make the
  // server treat the office as free.
  EXPECT_EQ(manager.receive(), "STATUS=Waiting for this office: another Vardel has it open.");
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);
}

TEST_F(Serve, ImportWithoutFromTakesTheAppsLastOffice) {
  // The desktop application's register names this office as the last one opened.
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / std::string(app_identifier()));
  // Doubled braces are fmt's escape for literal ones; the single pair takes the office's path.
  // lastOpenedId matches the entry's id, and that is how the import finds its source.
  std::ofstream(data / std::string(app_identifier()) / "offices.json") << fmt::format(
      R"({{"version":1,"lastOpenedId":"e2eoffice0","offices":[{{"id":"e2eoffice0","path":"{}","lastOpenedAt":1}}]}})",
      office.string());
  // "srv" does not exist yet, so the import must also make the parent directory.
  const fs::path target = dir.path() / "srv" / "office";
  Process p({kBinary, "serve", "office", "import", "--into", target.string()},
            {{"XDG_DATA_HOME", data.string()}, {"SUDO_USER", std::nullopt}});
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.err(), "");
  // The copy keeps the id and name of its source, and the path shown is the new one. Only the
  // beginning is compared; the remaining fields are checked piece by piece.
  EXPECT_EQ(p.out().rfind(
                "Tenants\n  id          e2eoffice0\n  path        " + target.string() + "\n", 0),
            0u)
      << p.out();
  EXPECT_NE(p.out().find("  open        no\n"), std::string::npos);
  EXPECT_EQ(p.out().find("Start the service"), std::string::npos);  // not the service's office
  EXPECT_NE(p.out().find("The copy at " + office.string() +
                         " is still there. Do not open it in the Vardel app again, or the two will "
                         "drift apart.\n"),
            std::string::npos);

  // Again, over the office now there: refused without --replace, set aside with it.
  Process again({kBinary, "serve", "office", "import", "--into", target.string()},
                {{"XDG_DATA_HOME", data.string()}, {"SUDO_USER", std::nullopt}});
  // Refused with the same status as a held office, and the message names the office that is
  // already there.
  ASSERT_EQ(again.wait(), 2);
  EXPECT_EQ(again.err(), target.string() +
                             " already holds an office, Tenants. Pass --replace to set it aside "
                             "and import over it.\n");
  Process replace({kBinary, "serve", "office", "import", "--into", target.string(), "--replace"},
                  {{"XDG_DATA_HOME", data.string()}, {"SUDO_USER", std::nullopt}});
  ASSERT_EQ(replace.wait(), 0) << replace.err();
  // The replaced office is kept under a name that ends in a UTC time. That time changes from run
  // to run, so a pattern stands in for it.
  EXPECT_TRUE(std::regex_search(
      replace.out(), std::regex("The office that was there is now at .*office\\.before-import-"
                                "\\d{8}T\\d{6}Z\\.\n")))
      << replace.out();
}

TEST_F(Serve, OfficeInfoAndRenameReportOnStdoutAndFailOnStderr) {
  // The fixture's creation time, 1700000000000 ms, is 22:13:20 UTC on 14 November 2023. The size
  // on disk equals that of office.json alone, so the command must not leave another file in the
  // office.
  Process info({kBinary, "serve", "office", "info", "--office", office.string()});
  ASSERT_EQ(info.wait(), 0);
  EXPECT_EQ(info.out(), "Tenants\n  id          e2eoffice0\n  path        " + office.string() +
                            "\n  created     2023-11-14, by Vardel 1.7.1\n  case files  0\n"
                            "  on disk     " +
                            std::to_string(fs::file_size(office / "office.json")) +
                            " bytes\n  open        no\n");
  // The blanks around the name are dropped before it is stored and reported.
  Process rename({kBinary, "serve", "office", "rename", "--office", office.string(), " Renters "});
  ASSERT_EQ(rename.wait(), 0);
  EXPECT_EQ(rename.out(), "The office at " + office.string() + " is now called Renters.\n");
  Process missing({kBinary, "serve", "office", "info", "--office", (dir.path() / "no").string()});
  // A directory that does not exist counts as a configuration problem, with nothing on standard
  // output.
  ASSERT_EQ(missing.wait(), 78);
  EXPECT_EQ(missing.out(), "");
  EXPECT_EQ(missing.err(), (dir.path() / "no").string() +
                               " holds no office.json. Pass --create to make an office there.\n");
}

}  // namespace
}  // namespace vardel
