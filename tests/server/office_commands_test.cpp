/*
 * Runs the office commands against small offices built in temporary directories: choosing which
 * one to serve, checking the backup directory, reporting status, renaming and importing. The
 * helpers write a manifest and loose files, a command runs on them, and the test then compares the
 * result, the files on disk or the exact text and exit status of a refusal. Several tests take the
 * office lock themselves to play another running process, so the scope of the lock object decides
 * what the next call sees. Two tests change file owners and are skipped unless run as root.
 */
#include "server/office_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "office/office.hpp"
#include "server/office_choice.hpp"
#include "server/office_import.hpp"
#include "server/office_status.hpp"
#include "temp_dir.hpp"

namespace vardel::server {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;


// Creates missing parent directories and replaces what the file held before, which lets a test
// damage an existing file with a second call.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}


// Writes a manifest with a fixed creation time and version that later tests compare against. The
// name and id go into the JSON unescaped, so they must not contain quotes or backslashes.
void make_office(const fs::path& dir, std::string_view name = "Test",
                 std::string_view id = "abcdefghij") {
  write(dir / "office.json",
        fmt::format(
            R"({{"office":1,"id":"{}","name":"{}","createdAt":1700000000000,"createdBy":"1.7.0"}})",
            id, name));
}

TEST(ClassifyOfficeDir, TellsTheFourStates) {
  TempDir t;
  const fs::path& d = t.path();
  make_office(d / "office");
  write(d / "adopt" / "folders.json", "[]");
  // With both files present the manifest wins, so an office is never taken for one that still has
  // to be adopted.
  write(d / "both" / "folders.json", "[]");
  make_office(d / "both");
  fs::create_directories(d / "empty");
  // A single hidden file is enough to make a directory count as not empty.
  write(d / "hidden" / ".x", "");
  write(d / "file", "x");
  // The name alone is not enough: a directory called office.json does not make an office.
  fs::create_directories(d / "jsondir" / "office.json");
  struct Case {
    fs::path path;
    OfficeDirKind kind;
  };
  for (const auto& c : std::vector<Case>{{d / "office", OfficeDirKind::office},
                                         {d / "both", OfficeDirKind::office},
                                         {d / "adopt", OfficeDirKind::adoptable},
                                         {d / "empty", OfficeDirKind::empty},
                                         {d / "missing", OfficeDirKind::empty},
                                         {d / "hidden", OfficeDirKind::holds_files},
                                         {d / "file", OfficeDirKind::holds_files},
                                         {d / "jsondir", OfficeDirKind::holds_files}}) {
    auto k = classify_office_dir(c.path);
    ASSERT_TRUE(k) << c.path;
    EXPECT_EQ(*k, c.kind) << c.path;
  }
  auto bad = classify_office_dir(d / "file" / "below");
  EXPECT_FALSE(bad);  // "not a directory" is an error, not a missing path
}

// The three sources are tried in order, and each result carries the reason for the choice, which
// has its own wording for the user.
TEST(ChooseDefaultOffice, OptionThenRegisterThenDataDirectory) {
  TempDir t;
  fs::create_directories(t.path() / "last");
  OfficeRegister reg;
  reg.last_opened_id = "b";
  // The id "b" is listed twice. The first match decides, so "/nope" is not considered.
  reg.offices = {{"a", t.path() / "other", 0}, {"b", t.path() / "last", 0}, {"b", "/nope", 0}};

  auto named = choose_default_office(OfficeSearch{fs::path("x"), t.path(), reg});
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (OfficeChoice{"x", ChoiceReason::named_by_option}));

  auto last = choose_default_office(OfficeSearch{std::nullopt, t.path() / "data", reg});
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (OfficeChoice{t.path() / "last", ChoiceReason::last_opened}));
  EXPECT_EQ(reason_text(last->reason), "the office the Vardel app opened last");

  OfficeRegister gone = reg;
  // Now the first match is missing while the second exists. The search must stop with an error:
  // going on to the second entry or to the data directory would open a different office without a
  // word.
  gone.offices = {{"b", t.path() / "unplugged", 0}, {"b", t.path() / "last", 0}};
  auto missing = choose_default_office(OfficeSearch{std::nullopt, t.path(), gone});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().exit_status, 78);
  EXPECT_EQ(missing.error().message, "The office the Vardel app opened last, at " +
                                         (t.path() / "unplugged").string() +
                                         ", is not there. Reconnect its drive, or pass --office.");

  OfficeRegister no_match = reg;
  // An id that matches no entry is different from a missing directory, and here the search does go
  // on to the data directory. That directory has not been created, so it need not exist to be
  // chosen.
  no_match.last_opened_id = "zzz";
  auto data = choose_default_office(OfficeSearch{std::nullopt, t.path() / "data", no_match});
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (OfficeChoice{t.path() / "data", ChoiceReason::app_data_dir}));
  EXPECT_EQ(reason_text(data->reason), "the Vardel app's own data directory");

  // With no option, no data directory and an empty register there is nothing left to try.
  auto homeless = choose_default_office(OfficeSearch{});
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message,
            "This account has no home directory to look for an office in. Pass --office.");
}

TEST(CheckBackupDir, RefusesTheOfficeAndWhatLiesInsideIt) {
  TempDir t;
  const fs::path office = t.path() / "office";
  make_office(office);
  fs::create_symlink(office, t.path() / "link");
  ServeArgs args;
  // The four spellings all lead into the office: itself, a child not yet made, a route through a
  // symbolic link, and "office/./x/..", which comes back to the office. Comparing the strings
  // would miss the last two, while the message still quotes the path as it was given.
  for (const fs::path& bad :
       {office, office / "backups", t.path() / "link" / "b", office / "." / "x" / ".."}) {
    args.backup_dir = bad;
    auto r = check_backup_dir(args, office);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().exit_status, 78);
    EXPECT_EQ(r.error().message,
              "--backup-dir " + bad.string() + " is inside the office. Put the backups beside it.");
  }
  // The check comes before the directory is made, so a refusal leaves nothing behind in the
  // office.
  EXPECT_FALSE(fs::exists(office / "backups"));

  // "office-backups" begins with the text "office" but is a neighbour, so paths must be compared
  // by component and not by prefix. A directory that is accepted is created with its parents.
  args.backup_dir = t.path() / "office-backups" / "deep";
  args.backup_keep = 3;
  auto ok = check_backup_dir(args, office);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->dir, t.path() / "office-backups" / "deep");
  EXPECT_EQ((*ok)->keep, 3u);
  EXPECT_TRUE(fs::is_directory(t.path() / "office-backups" / "deep"));

  write(t.path() / "afile", "x");
  // A plain file stands where a parent directory is needed, so creation fails. Only the start of
  // the message is compared, as the rest is the system's error text.
  args.backup_dir = t.path() / "afile" / "b";
  auto cannot = check_backup_dir(args, office);
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error().message.rfind(
                "Cannot create --backup-dir " + args.backup_dir->string() + ": ", 0),
            0u);

  // No option is a success holding an empty optional, which callers must tell apart from an error:
  // the outer test passes and the inner one does not.
  args.backup_dir.reset();
  auto none = check_backup_dir(args, office);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ResolveCommandOffice, PrefersTheOptionThenTheServiceDirectory) {
  TempDir t;
  fs::create_directories(t.path() / "service");
  // The option wins although the service directory exists, and it comes back as given, still
  // relative.
  auto named = resolve_command_office(fs::path("mine"), t.path() / "service");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, fs::path("mine"));
  auto service = resolve_command_office(std::nullopt, t.path() / "service");
  ASSERT_TRUE(service);
  EXPECT_EQ(*service, t.path() / "service");
}

TEST(LocateDesktopRegister, SudoUserOnlyCountsForRoot) {
  // Without a matching user these all fall back to the current user's register.
  const OfficeSearch mine = locate_app_register(std::nullopt);
  for (const char* sudo : {static_cast<const char*>(nullptr), "", "root", "no-such-user-xyz"}) {
    EXPECT_EQ(locate_desktop_register_as(std::nullopt, 0, sudo).app_dir, mine.app_dir);
  }
  // The name is used only together with user id 0; for any other user the current account's
  // register stands.
  EXPECT_EQ(locate_desktop_register_as(std::nullopt, 1000, "root").app_dir, mine.app_dir);
  // Under sudo, the register of the person who typed the command.
  auto nobody = locate_desktop_register_as(std::nullopt, 0, "nobody");
  // Relies on the system having an account called nobody, whose data directory can be looked up.
  ASSERT_TRUE(nobody.app_dir);
  EXPECT_EQ(*nobody.app_dir, app_data_dir_of_user("nobody"));
  EXPECT_NE(nobody.app_dir, mine.app_dir);
  EXPECT_EQ(locate_desktop_register_as(std::nullopt, 1000, "nobody").app_dir, mine.app_dir);
  // root exists in every password database; it is refused by name.
  EXPECT_EQ(locate_desktop_register_as(fs::path("x"), 0, "root").office, fs::path("x"));
}

TEST(OfficeStatusText, SizesAndDates) {
  EXPECT_EQ(format_size(0), "0 bytes");
  EXPECT_EQ(format_size(1), "1 bytes");
  EXPECT_EQ(format_size(999), "999 bytes");
  EXPECT_EQ(format_size(1000), "1.0 KB");
  // The unit is picked before rounding: 999,999 is below a million, so it stays in KB, and 999.999
  // then rounds to 1000.0.
  EXPECT_EQ(format_size(999'999), "1000.0 KB");
  EXPECT_EQ(format_size(1'500'000), "1.5 MB");
  EXPECT_EQ(format_size(2'340'000'000), "2.3 GB");
  // TB is the largest unit used here, so the number in front of it simply grows.
  EXPECT_EQ(format_size(5'000'000'000'000'000), "5000.0 TB");
  EXPECT_EQ(format_created_date(0), "1970-01-01");
  EXPECT_EQ(format_created_date(1700000000000), "2023-11-14");
  // This is the last millisecond of the year 9999. One more would need a five-digit year, and the
  // text gives up on the date instead.
  EXPECT_EQ(format_created_date(253402300799999), "9999-12-31");
  EXPECT_EQ(format_created_date(253402300800000), "an unknown date");
}

TEST(OfficeStatusText, SevenLinesWithTheOpenLine) {
  OfficeStatus s;
  s.manifest.name = "Tenants";
  s.manifest.id = "abcdefghij";
  s.manifest.created_at = 1700000000000;
  s.manifest.created_by = "1.7.1";
  s.path = "/srv/o";
  s.case_files = 3;
  s.archived = 1;
  s.size_on_disk = 1500;
  s.lock = LockNotOpen{};
  EXPECT_EQ(format_office_status(s),
            "Tenants\n"
            "  id          abcdefghij\n"
            "  path        /srv/o\n"
            "  created     2023-11-14, by Vardel 1.7.1\n"
            "  case files  3 (1 archived)\n"
            "  on disk     1.5 KB\n"
            "  open        no\n");
  // With nothing archived the bracketed part disappears instead of reading "(0 archived)".
  s.archived = 0;
  s.lock = LockOpenUnknown{};
  auto text = format_office_status(s);
  EXPECT_NE(text.find("  case files  3\n"), std::string::npos);
  EXPECT_NE(text.find("  open        in another Vardel\n"), std::string::npos);
  LockHolder h{42, "box", "1.7.1", 0, HolderKind::server, 3883};
  s.lock = LockOpenBy{h};
  // A server holder is named as Vardel Server and shows its port. The desktop holder below has
  // neither, so the port has to be optional in the text as well as in the record.
  EXPECT_NE(format_office_status(s).find(
                "  open        in Vardel Server 1.7.1 (process 42 on box, port 3883)\n"),
            std::string::npos);
  h.kind = HolderKind::desktop;
  h.http_port.reset();
  s.lock = LockOpenBy{h};
  EXPECT_NE(format_office_status(s).find("  open        in Vardel 1.7.1 (process 42 on box)\n"),
            std::string::npos);
}

TEST(GatherOfficeStatus, CountsCaseFilesAndProbesTheLockWithoutTakingIt) {
  TempDir t;
  const fs::path office = t.path() / "o";
  make_office(office, "Tenants");
  // All three entries count as case files, including the archived one and the template, and one of
  // them is archived. That gives the 3 and 1 expected below.
  write(
      office / "folders.json",
      R"([{"id":"default","name":"A","color":"c","createdAt":1,"archived":true,"isTemplate":false},
            {"id":"b","name":"B","color":"c","createdAt":2,"archived":false,"isTemplate":true},
            {"id":"c","name":"C","color":"c","createdAt":3,"archived":false,"isTemplate":false}])");
  auto s = gather_office_status(office);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->case_files, 3u);
  EXPECT_EQ(s->archived, 1u);
  EXPECT_EQ(s->lock, LockState(LockNotOpen{}));
  EXPECT_GT(s->size_on_disk, 100u);

  {
    // Status must be readable while the office is held, so the calls in this block succeed and
    // report the holder.
    auto lock = take_office_lock(office);
    ASSERT_TRUE(lock);
    // The host is spoiled before it is announced, so it reaches the lock file. The escape byte and
    // the newline are dropped on reading, while "[2J" is printable and stays; without this a host
    // name could move the cursor of the terminal showing the status.
    lock->holder.host = "evil\x1b[2Jhost\n";
    ASSERT_TRUE(lock->announce(HolderKind::server, 3883));
    auto held = gather_office_status(office);
    ASSERT_TRUE(held);
    ASSERT_TRUE(std::holds_alternative<LockOpenBy>(held->lock));
    const LockHolder& h = std::get<LockOpenBy>(held->lock).holder;
    EXPECT_EQ(h.host, "evil[2Jhost");  // control characters removed
    EXPECT_EQ(h.kind, HolderKind::server);
    EXPECT_EQ(h.http_port, 3883);
    // The lock is still held but its record can no longer be read, so the office is reported as
    // open without naming a holder.
    write(office / "office.lock", "not a record");
    auto unknown = gather_office_status(office);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->lock, LockState(LockOpenUnknown{}));
  }
  auto after = gather_office_status(office);
  ASSERT_TRUE(after);
  // The lock ended with the block. The lock itself decides whether the office is open, not what
  // was last written in the lock file.
  EXPECT_EQ(after->lock, LockState(LockNotOpen{}));

  // A damaged list gives a count of zero and not an error, so the rest of the status can still be
  // shown.
  write(office / "folders.json", "{broken");
  auto broken = gather_office_status(office);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->case_files, 0u);

  auto none = gather_office_status(t.path() / "nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().exit_status, 78);
  EXPECT_EQ(none.error().message,
            (t.path() / "nothing").string() +
                " holds no office.json. Pass --create to make an office there.");
}

TEST(BusyOffice, NamesTheHolderAndTheHint) {
  LockHolder server{7, "box", "1.7.1", 0, HolderKind::server, 3883};
  EXPECT_EQ(busy_office_refusal(server).message,
            "This office is open in another Vardel (process 7 on box). Stop the service first: "
            "sudo systemctl stop vardel-server.");
  EXPECT_EQ(busy_office_refusal(server).exit_status, 2);
  LockHolder desktop = server;
  desktop.kind = HolderKind::desktop;
  EXPECT_EQ(busy_office_refusal(desktop).message,
            "This office is open in another Vardel (process 7 on box). Quit Vardel first.");
  // With no known holder the brackets are left out and the advice is the desktop one.
  EXPECT_EQ(busy_office_refusal(std::nullopt).message,
            "This office is open in another Vardel. Quit Vardel first.");
}

TEST(OfficeRename, WritesTheCleanedNameAndKeepsTheRest) {
  TempDir t;
  const fs::path office = t.path() / "o";
  make_office(office, "Old");
  ASSERT_TRUE(office_rename_command(office, "  Fresh name \t"));
  // Spaces and the tab around the name are trimmed, and the id, version and creation time must
  // survive the rewrite of the manifest.
  auto m = read_office_manifest(office);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Fresh name");
  EXPECT_EQ(m->id, "abcdefghij");
  EXPECT_EQ(m->created_by, "1.7.0");
  EXPECT_EQ(m->created_at, 1700000000000u);

  // A name that is too long is cut to 80 characters, not refused.
  ASSERT_TRUE(office_rename_command(office, std::string(100, 'n')));
  EXPECT_EQ(read_office_manifest(office)->name, std::string(80, 'n'));

  auto lock = take_office_lock(office);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->announce(HolderKind::server, 3883));
  // Renaming needs the lock, so an office held by a server is refused with status 2 and the advice
  // for stopping the service.
  auto busy = office_rename_command(office, "x");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().exit_status, 2);
  EXPECT_NE(busy.error().message.find("Stop the service first: sudo systemctl stop vardel-server."),
            std::string::npos);
}

class Import : public ::testing::Test {
 protected:
  // Builds a source with the entries that should be copied (manifest, folder list, boards and
  // index), plus a stray file and a symbolic link that should not be.
  void SetUp() override {
    source = t.path() / "desk" / "office";
    make_office(source, "Desk", "srcsrcsrc0");
    write(source / "folders.json", "[]");
    write(source / "boards" / "default" / "media" / "images" / "a.jpg", "jpeg");
    write(source / "index" / "yjs" / "db", "rocks");
    write(source / "stray.txt", "not copied");
    fs::create_symlink("/etc/hostname",
                       source / "boards" / "default" / "media" / "images" / "l.jpg");
    // These bits are 0640. The times set next leave the access time alone and give the
    // modification time a nanosecond part, so a copy that rounds to whole seconds is caught.
    fs::permissions(source / "boards" / "default" / "media" / "images" / "a.jpg",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ::timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
    ::utimensat(AT_FDCWD, (source / "boards" / "default" / "media" / "images" / "a.jpg").c_str(),
                times, 0);
  }
  TempDir t;
  fs::path source;
};

TEST_F(Import, CopiesTheFourEntriesWithoutLinksKeepingTimesAndModes) {
  const fs::path target = t.path() / "srv" / "deep" / "office";
  auto r = import_office(source, target, false, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->set_aside);
  const fs::path img = target / "boards" / "default" / "media" / "images";
  EXPECT_EQ(slurp(img / "a.jpg"), "jpeg");
  // Asks about the link itself. A plain exists would follow it and also say no for a link whose
  // target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(img / "l.jpg")));
  EXPECT_FALSE(fs::exists(target / "stray.txt"));
  EXPECT_FALSE(fs::exists(target / "office.lock"));
  EXPECT_EQ(slurp(target / "index" / "yjs" / "db"), "rocks");
  struct stat st {};
  ASSERT_EQ(::stat((img / "a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  // A copy keeps the identity of its source; no new id is made when a manifest is there.
  EXPECT_EQ(read_office_manifest(target)->id, "srcsrcsrc0");
  // Nothing of the staging directory is left, and the source is as it was but for its lock.
  for (auto& e : fs::directory_iterator(target.parent_path()))
    EXPECT_EQ(e.path().filename(), "office");
  EXPECT_TRUE(fs::exists(source / "stray.txt"));
}

TEST_F(Import, RefusesAnOfficeAtTheTargetUnlessAskedToReplaceIt) {
  const fs::path target = t.path() / "srv" / "office";
  make_office(target, "Service", "svcsvcsvc0");
  // The third argument is the permission to replace. The first call goes without it and must leave
  // the target for the second call to set aside.
  auto refused = import_office(source, target, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().exit_status, 2);
  EXPECT_EQ(
      refused.error().message,
      target.string() +
          " already holds an office, Service. Pass --replace to set it aside and import over it.");
  auto r = import_office(source, target, true, false);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->set_aside);
  EXPECT_EQ(r->set_aside->parent_path(), target.parent_path());
  // The old office is kept next to the new one under another name. Only the start of that name is
  // compared here.
  EXPECT_EQ(r->set_aside->filename().string().rfind("office.before-import-", 0), 0u);
  EXPECT_EQ(read_office_manifest(*r->set_aside)->id, "svcsvcsvc0");
  EXPECT_EQ(read_office_manifest(target)->id, "srcsrcsrc0");
}

TEST_F(Import, AdoptsAnOfficeWithoutManifest) {
  // The folder list remains, so the source still counts as adoptable, and the import writes a new
  // manifest with an id of its own.
  fs::remove(source / "office.json");
  const fs::path target = t.path() / "srv" / "office";
  auto r = import_office(source, target, false, false);
  ASSERT_TRUE(r) << r.error().message;
  auto m = read_office_manifest(target);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Office");
  EXPECT_NE(m->id, "srcsrcsrc0");
}

TEST_F(Import, RefusesOverlapsAndWrongPlaces) {
  struct Case {
    fs::path from, into;
    int status;
    std::string message;
  };
  // The link gives the source a second name, so comparing path strings would not show that the two
  // are the same place.
  fs::create_symlink(source, t.path() / "link");
  // One office is nested two levels inside another, for the case where the target contains the
  // source. Replacing the outer one would move the source away during the import.
  make_office(t.path() / "outer", "Outer", "outer00000");
  fs::create_directories(t.path() / "outer" / "inner");
  make_office(t.path() / "outer" / "inner" / "o", "Inner", "inner00000");
  write(t.path() / "full" / "x", "x");
  const std::string same = "The office to import and the place to import it are the same.";
  // Status 2 marks a pair of places that cannot work together or a target without a usable name,
  // and 78 a directory that is not what it should be. In "srv/new/.." the last component names no
  // directory to create.
  const std::vector<Case> cases = {
      {source, fs::path(source.string() + "/"), 2, same},
      {source, t.path() / "link", 2, same},
      {source, source / "sub", 2,
       (source / "sub").string() +
           " lies inside the office to import. Import into a place outside it."},
      {t.path() / "outer" / "inner" / "o", t.path() / "outer", 2,
       "The office to import lies inside " + (t.path() / "outer").string() +
           ". Import into a place outside it."},
      {t.path() / "nothing", t.path() / "x", 78,
       (t.path() / "nothing").string() + " is not an office."},
      {t.path() / "full", t.path() / "x", 78, (t.path() / "full").string() + " is not an office."},
      {source, t.path() / "full", 78,
       (t.path() / "full").string() +
           " holds files and no office. Import into an empty directory, or an office."},
      {source, "/", 2, "The office to import lies inside /. Import into a place outside it."},
      {source, t.path() / "srv" / "new" / "..", 2, "Name a directory to import into."},
  };
  for (const auto& c : cases) {
    // Replacing is allowed in every case, so none of these refusals can come from its absence.
    auto r = import_office(c.from, c.into, true, false);
    ASSERT_FALSE(r) << c.into;
    EXPECT_EQ(r.error().exit_status, c.status) << c.into;
    EXPECT_EQ(r.error().message, c.message) << c.into;
  }
}

TEST_F(Import, AHeldSourceOrTargetIsRefused) {
  const fs::path target = t.path() / "srv" / "office";
  make_office(target, "Service", "svcsvcsvc0");
  {
    // The target is held first, by an announced server, and released at the end of the block so
    // that the second half tests the source alone.
    auto lock = take_office_lock(target);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->announce(HolderKind::server, 3883));
    auto r = import_office(source, target, true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exit_status, 2);
    EXPECT_NE(r.error().message.find("sudo systemctl stop vardel-server"), std::string::npos);
  }
  // This lock is taken without announcing a holder, and the refusal gives the desktop advice.
  auto lock = take_office_lock(source);
  ASSERT_TRUE(lock);
  auto r = import_office(source, target, true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_status, 2);
  EXPECT_NE(r.error().message.find("Quit Vardel first."), std::string::npos);
  // Permission to replace was given, yet the held source must stop the import before the target is
  // set aside.
  EXPECT_EQ(read_office_manifest(target)->id, "svcsvcsvc0");
}

TEST_F(Import, AnEmptyTargetDirectoryIsReplaced) {
  const fs::path target = t.path() / "srv" / "office";
  fs::create_directories(target);
  // An empty directory needs no permission to replace, and the trailing slash must not leave the
  // import with an empty name for its target.
  auto r = import_office(source, fs::path(target.string() + "/"), false, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_office_manifest(target)->id, "srcsrcsrc0");
}

TEST(ChownTree, NeverFollowsLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  TempDir t;
  write(t.path() / "victim", "v");
  write(t.path() / "tree" / "a" / "f", "f");
  fs::create_symlink(t.path() / "victim", t.path() / "tree" / "a" / "link");
  // Ownership works on plain numbers, so 12345 needs no account. Everything starts out owned by
  // root, which makes a missed entry show up as 0.
  ASSERT_TRUE(chown_tree(t.path() / "tree", 12345, 12345));
  struct stat st {};
  ASSERT_EQ(::stat((t.path() / "tree" / "a" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  // lstat looks at the link itself, which must change owner, while the file it points to stays
  // with root. Following the link would give away a file outside the tree.
  ASSERT_EQ(::lstat((t.path() / "tree" / "a" / "link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  ASSERT_EQ(::stat((t.path() / "victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat((t.path() / "tree").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
}

TEST(ImportAsRoot, HandsTheCopyToTheParentsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  TempDir t;
  const fs::path source = t.path() / "desk";
  make_office(source);
  write(source / "boards" / "default" / "x", "x");
  fs::create_directories(t.path() / "svc");
  // The parent directory belongs to the service account, and the import is expected to take the
  // new owner from it.
  ASSERT_EQ(::chown((t.path() / "svc").c_str(), 23456, 23456), 0);
  auto r = import_office(source, t.path() / "svc" / "office", false, true);
  ASSERT_TRUE(r) << r.error().message;
  // The top directory, a file in it and a file further down are checked, so handing over only the
  // top level would not pass.
  for (const fs::path& p :
       {t.path() / "svc" / "office", t.path() / "svc" / "office" / "office.json",
        t.path() / "svc" / "office" / "boards" / "default" / "x"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 23456u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat((t.path() / "svc" / "office").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0700u);  // opened up once handed over
}

}  // namespace
}  // namespace vardel::server
