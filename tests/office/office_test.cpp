/*
 * Follows an office directory from ids, names and paths through office.json and office.lock to
 * open_office, which joins them, and on to the texts and exit statuses of its errors. Rendered
 * records are compared byte for byte with fixture files, and sample_manifest() is the value that
 * matches the office.json fixture. A lock lasts as long as the object that owns it, so tests keep
 * the result in a variable while the office must stay held and let a temporary go when it must be
 * free again. Faults injected through sys stand in for a failing disk.
 */
#include "office/office.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "test_util.hpp"

namespace vardel {
namespace {
namespace fs = std::filesystem;
using testing::FaultGuard;
using testing::fixture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// ---- ids, names, layout ----

TEST(Ids, ValidityTable) {
  // An id is 1 to 64 characters of [0-9a-z], which keeps separators and dots out of the paths
  // built from it. The last row passes its length, since without it the text would end at the zero
  // byte and be the valid id "a".
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"a", true},
      {std::string(64, 'z'), true},
      {std::string(65, 'z'), false},
      {"default", true},
      {"Default", false},
      {"abc-1", false},
      {"abc ", false},
      {"caf\xc3\xa9", false},
      {"ab/cd", false},
      {"..", false},
      {"../x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_id(text), ok) << text;
  EXPECT_TRUE(is_office_id("k3j9x0a1b2"));
  // Nine or eleven characters still make a valid id, but an office id has exactly ten.
  EXPECT_FALSE(is_office_id("k3j9x0a1b"));
  EXPECT_FALSE(is_office_id("k3j9x0a1b2c"));
}

TEST(Ids, NewIdsAreTenSymbolsAndUniform) {
  std::map<char, int> counts;
  const int draws = 36'000;
  // 3,600 ids of ten symbols give 36,000 draws, or 1,000 for each of the 36 symbols.
  for (int i = 0; i < draws / 10; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 10u);
    ASSERT_TRUE(is_valid_id(id)) << id;
    for (char c : id) ++counts[c];
  }
  // The map holds only symbols that were drawn, so one that never came up would escape the loop
  // below. This count catches it.
  ASSERT_EQ(counts.size(), 36u);
  // 1000 expected per symbol; a deviation beyond 200 (more than 6 sigma) means bias.
  for (const auto& [c, n] : counts) EXPECT_NEAR(n, 1000, 200) << c;
  EXPECT_NE(new_id(), new_id());
}

TEST(OfficeName, CleaningTable) {
  // Control characters go before the trimming: "\a Hi" becomes " Hi" and then "Hi". The cut to 80
  // characters is followed by another trim at the end: 79 letters and " yyyy" are cut just after
  // the space, which then goes too and leaves 79. Inner spaces stay, and an empty result becomes
  // "Office".
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "Office"},
      {"", "Office"},
      {" Union Hall ", "Union Hall"},
      {"\a Hi", "Hi"},
      {"A\tB", "AB"},  // a tab inside is a control character: dropped
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " yyyy", std::string(79, 'x')},
      {"\x01\x02\x7f", "Office"},
      {"two  spaces", "two  spaces"},
      {"\xc2\xa0Nbsp\xe3\x80\x80", "Nbsp"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_office_name(in), out) << in;
  // Characters, not bytes, are counted: 80 two-byte letters all stay.
  std::string two_byte;
  for (int i = 0; i < 85; ++i) two_byte += "\xc3\xa9";
  // 80 letters of two bytes each are 160 bytes.
  EXPECT_EQ(clean_office_name(two_byte), two_byte.substr(0, 160));
}

TEST(Layout, Paths) {
  // The layout functions only join names: none of these directories has to exist, and a relative
  // office gives a relative path.
  EXPECT_EQ(board_media_kind_dir("/srv/office", "k3j9x0a1b2", MediaKind::videos),
            fs::path("/srv/office/boards/k3j9x0a1b2/media/videos"));
  EXPECT_EQ(index_media_kind_dir("/srv/office", MediaKind::files),
            fs::path("/srv/office/index/media/files"));
  EXPECT_EQ(board_store_dir("office", "default"), fs::path("office/boards/default/yjs"));
  EXPECT_EQ(board_media_dir("/o", "a"), fs::path("/o/boards/a/media"));
  EXPECT_EQ(index_store_dir("/o"), fs::path("/o/index/yjs"));
  EXPECT_EQ(board_dir("/o", "a"), fs::path("/o/boards/a"));
  EXPECT_EQ(media_kind_word(MediaKind::images), "images");
  EXPECT_EQ(parse_media_kind("videos"), MediaKind::videos);
  // The words are matched exactly, including their case.
  EXPECT_EQ(parse_media_kind("Images"), std::nullopt);
}

// ---- manifest ----

OfficeManifest sample_manifest() {
  // The optional shade and cabinet stay unset.
  OfficeManifest m;
  m.id = "k3j9x0a1b2";
  // The name mixes a two-byte letter, quotes and a backslash, which JSON must escape, with a
  // slash, which it need not.
  m.name = "Caf\xc3\xa9 \"Nord\" \\ 1/2";
  // Milliseconds since 1970, here 2025-03-14 07:05:02 UTC.
  m.created_at = 1741935902000;
  m.created_by = "1.7.1";
  return m;
}

TEST(Manifest, GoldenBytes) {
  auto bytes = render_office_manifest(sample_manifest());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, fixture("office.json"));
  // Seven lines, no final line feed.
  EXPECT_EQ(std::count(bytes->begin(), bytes->end(), '\n'), 6);
  EXPECT_EQ(bytes->back(), '}');

  OfficeManifest cab;
  cab.id = "k3j9x0a1b2";
  cab.name = "Union Hall";
  cab.created_at = 1741935902000;
  cab.created_by = "1.6.0";
  cab.cabinet = "oak";
  // Same id and time as the sample, but with a cabinet, to pin how that optional member is
  // written.
  EXPECT_EQ(render_office_manifest(cab).value(), fixture("office-cabinet.json"));

  auto back = parse_office_manifest(fixture("office.json"));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, sample_manifest());
}

TEST(Manifest, NewManifest) {
  // A blank name goes through the same cleaning as any other and comes out as "Office".
  OfficeManifest m = new_office_manifest("  ");
  EXPECT_EQ(m.office, 1u);
  EXPECT_TRUE(is_office_id(m.id));
  EXPECT_EQ(m.name, "Office");
  EXPECT_EQ(m.created_by, "1.7.1");
  EXPECT_EQ(program_version(), "1.7.1");
  EXPECT_GT(m.created_at, 0u);
  // True if either optional is set, so this checks both at once.
  EXPECT_FALSE(m.shade || m.cabinet);
}

TEST(Manifest, ReaderTable) {
  const std::string good_tail = R"("name": "N", "createdAt": 5, "createdBy": "1.7.1")";
  // Each row varies only the office number, the id or what follows the tail. Added text comes
  // last, where it can repeat a field or bring in an unknown one.
  auto with = [&](const std::string& office, const std::string& id, const std::string& extra = "") {
    return "{\"office\": " + office + ", \"id\": \"" + id + "\", " + good_tail + extra + "}";
  };
  struct Case {
    std::string text;
    bool ok;
    std::string message;  // when not empty, the exact message expected
  };
  const std::string id_msg = "the office id is not ten characters of [0-9a-z].";
  // A higher office number is accepted, but 4294967296 is 2^32, one more than 32 bits hold.
  // Unknown members and a null shade pass, while a repeated or missing field is refused by name.
  // After the closing brace only white space may follow.
  const Case cases[] = {
      {with("1", "k3j9x0a1b2"), true, ""},
      {with("2", "k3j9x0a1b2"), true, ""},
      {with("-1", "k3j9x0a1b2"), false, ""},
      {with("1.5", "k3j9x0a1b2"), false, ""},
      {with("\"1\"", "k3j9x0a1b2"), false, ""},
      {with("4294967296", "k3j9x0a1b2"), false, ""},
      {with("1", "k3j9x0a1b"), false, id_msg},
      {with("1", "k3j9x0a1b2c"), false, id_msg},
      {with("1", "K3j9x0a1b2"), false, id_msg},
      {with("1", "k3j9x-a1b2"), false, id_msg},
      {with("1", "k3j9x0a1b2", R"(, "shade": null)"), true, ""},
      {with("1", "k3j9x0a1b2", R"(, "extra": [1, {"x": 2}])"), true, ""},
      {with("1", "k3j9x0a1b2", R"(, "name": "again")"), false, "duplicate field `name`"},
      {with("1", "k3j9x0a1b2", R"(, "shade": 3)"), false, ""},
      {with("1", "k3j9x0a1b2") + " x", false, ""},
      {with("1", "k3j9x0a1b2") + " \n", true, ""},
      {R"({"office": 1, "id": "k3j9x0a1b2", "name": "N", "createdBy": "1.7.1"})", false,
       "missing field `createdAt`"},
      {"", false, ""},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_office_manifest(c.text);
    // The error is read only when parsing failed, because a result that holds a value has no error
    // to read.
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error());
    if (!c.ok && !c.message.empty() && !r) {
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

TEST(Manifest, ReadWriteOnDisk) {
  TempDir dir;
  // No manifest, and no directory: Missing, and nothing is created.
  auto missing = read_office_manifest(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  // The error carries the directory that was asked for, not the path of the file inside it.
  EXPECT_EQ(missing.error(), (OfficeError{OfficeError::Missing{dir / "nope"}}));
  EXPECT_FALSE(fs::exists(dir / "nope"));
  ASSERT_FALSE(read_office_manifest(dir.path()).has_value());
  EXPECT_FALSE(fs::exists(dir / "office.json"));

  write_bytes(dir / "office.json", "");
  auto empty = read_office_manifest(dir.path());
  ASSERT_FALSE(empty.has_value());
  // The file exists, so this is Unreadable and not Missing. The difference matters because an
  // office that is Missing may be created, and a damaged one must not be overwritten.
  EXPECT_TRUE(empty.error().is<OfficeError::Unreadable>());
  EXPECT_EQ(empty.error().as<OfficeError::Unreadable>().dir, dir.path());

  // A null shade reads as none and leaves no line behind; unknown members vanish.
  write_bytes(
      dir / "office.json",
      R"({"office":1,"id":"k3j9x0a1b2","name":"Caf\u00e9 \"Nord\" \\ 1/2","createdAt":1741935902000,)"
      R"("createdBy":"1.7.1","shade":null,"future":[1,2]})");
  auto m = read_office_manifest(dir.path());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, sample_manifest());
  ASSERT_TRUE(write_office_manifest(dir.path(), *m).has_value());
  EXPECT_EQ(read_bytes(dir / "office.json"), fixture("office.json"));
  EXPECT_FALSE(fs::exists(dir / "office.json.tmp"));

  // Writing a manifest does not create its directory.
  auto into_missing = write_office_manifest(dir / "gone", *m);
  ASSERT_FALSE(into_missing.has_value());
  EXPECT_EQ(into_missing.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "gone"));

  // A directory in place of the file is Unreadable with the system's text.
  fs::create_directories(dir / "d" / "office.json");
  auto as_dir = read_office_manifest(dir / "d");
  ASSERT_FALSE(as_dir.has_value());
  EXPECT_EQ(format_office_error(as_dir.error()),
            "Cannot read " + (dir / "d").string() + "/office.json: Is a directory (os error 21)");
}

TEST(Manifest, UpdateKeepsIdAndWritesAtomically) {
  TempDir dir;
  ASSERT_TRUE(write_office_manifest(dir.path(), sample_manifest()).has_value());
  // The callback edits the manifest that was just read; the result is written to disk and also
  // returned.
  auto r = update_office_manifest(dir.path(), [](OfficeManifest& m) { m.shade = "slate"; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_office_manifest(dir.path()).value().shade, "slate");
  EXPECT_EQ(r->id, "k3j9x0a1b2");

  FaultGuard faults;
  // The rename is the last step of the write, so when it fails office.json still has the old name
  // although the callback has already run.
  sys::inject_fault(sys::Op::rename, 1, EROFS);
  auto failed = update_office_manifest(dir.path(), [](OfficeManifest& m) { m.name.append("X"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<OfficeError::Io>());
  EXPECT_EQ(read_office_manifest(dir.path()).value().name, sample_manifest().name);
}

TEST(Manifest, ConcurrentEditsLoseNothing) {
  TempDir dir;
  OfficeManifest m = sample_manifest();
  // The name starts empty so that its final length counts the edits.
  m.name = "";
  ASSERT_TRUE(write_office_manifest(dir.path(), m).has_value());
  std::vector<std::thread> editors;
  for (int t = 0; t < 8; ++t) {
    editors.emplace_back([&dir] {
      for (int i = 0; i < 10; ++i) {
        // Reading, editing and writing must be one step as seen by other threads. If two of them
        // read the same name, both would write it one letter longer and an edit would be lost.
        auto r = update_office_manifest(dir.path(), [](OfficeManifest& e) { e.name += "x"; });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& e : editors) e.join();
  // 8 threads with 10 edits each give 80 letters, which is also the longest name that cleaning
  // allows.
  EXPECT_EQ(read_office_manifest(dir.path()).value().name, std::string(80, 'x'));
}

// ---- lock ----

TEST(LockRecord, GoldenBytesAndReader) {
  // In order: process number, host, version, time of opening, kind and HTTP port. The last two are
  // unset until the holder announces them.
  LockHolder h{4242, "studio", "1.7.1", 1741935902000, std::nullopt, std::nullopt};
  EXPECT_EQ(render_lock_holder(h).value(), fixture("office.lock"));
  h.kind = HolderKind::desktop;
  h.http_port = 3883;
  EXPECT_EQ(render_lock_holder(h).value(), fixture("office-announced.lock"));
  EXPECT_EQ(parse_lock_holder(fixture("office-announced.lock")), h);

  // The braces are left off so that the rows can append members or cut the record short.
  const std::string base = R"("pid":1,"host":"h","version":"v","openedAt":2)";
  // One bad member spoils the whole record: an unknown kind, a port above 65535, a process number
  // of 2^32, or a repeated field. Null counts as unset, and unknown members are ignored.
  const std::pair<std::string, bool> cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"kind":null,"httpPort":null})", true},
      {"{" + base + R"(,"kind":"server","httpPort":65535,"x":1})", true},
      {"{" + base + R"(,"kind":"browser"})", false},
      {"{" + base + R"(,"httpPort":65536})", false},
      {"{" + base + R"(,"pid":3})", false},
      {R"({"pid":4294967296,"host":"h","version":"v","openedAt":2})", false},
      {R"({"pid":1,"host":"h","version":"v"})", false},
      {"", false},
      {"{" + base, false},
      {"{" + base + "} trailing", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_lock_holder(text).has_value(), ok) << text;
}

TEST(Lock, TakeWritesTheRecordAndASecondTakeInThisProcessIsHeld) {
  TempDir dir;
  auto first = take_office_lock(dir.path());
  ASSERT_TRUE(first.has_value());
  const std::string record = read_bytes(dir / "office.lock");
  // The record is written without any spaces. The next checks add that it has no final line feed
  // and begins with the process number.
  EXPECT_EQ(record.find(' '), std::string::npos);
  EXPECT_NE(record.back(), '\n');
  EXPECT_TRUE(record.starts_with("{\"pid\":" + std::to_string(::getpid()) + ",\"host\":\""));
  auto parsed = parse_lock_holder(record);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, first->holder);
  EXPECT_EQ(parsed->host, local_host_name());
  EXPECT_EQ(parsed->version, "1.7.1");
  EXPECT_FALSE(parsed->kind || parsed->http_port);

  auto second = take_office_lock(dir.path());
  ASSERT_FALSE(second.has_value());
  // The refused caller learns who holds the office from the holder's record.
  EXPECT_EQ(second.error(), LockError::held(first->holder));

  // Announcing appends kind and port; a busy reader sees both.
  ASSERT_TRUE(first->announce(HolderKind::desktop, 3883).has_value());
  EXPECT_TRUE(read_bytes(dir / "office.lock").ends_with(R"(,"kind":"desktop","httpPort":3883})"));
  auto third = take_office_lock(dir.path());
  ASSERT_FALSE(third.has_value());
  // std::get throws if the error is not Held, which fails the test here.
  const auto& held = std::get<LockError::Held>(third.error().v);
  ASSERT_TRUE(held.holder.has_value());
  EXPECT_EQ(held.holder->kind, HolderKind::desktop);
  EXPECT_EQ(held.holder->http_port, 3883);

  // Released: the file stays with its last record, and the next take succeeds at once.
  const std::string last = read_bytes(dir / "office.lock");
  // Releasing does not delete the file. If it did, one process could hold a lock on the deleted
  // file while another locked a new file of the same name.
  release_office_lock(*first);
  EXPECT_EQ(read_bytes(dir / "office.lock"), last);
  auto again = take_office_lock(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(read_bytes(dir / "office.lock").ends_with("3883}"));  // truncated, no old tail
}

TEST(Lock, TableCatchesTheSameFileThroughAnotherPath) {
  TempDir dir;
  // The alias leads back to the same directory, so comparing paths as text would miss that both
  // name one lock file.
  fs::create_directory_symlink(dir.path(), dir / "alias");
  auto first = take_office_lock(dir.path());
  ASSERT_TRUE(first.has_value());
  auto second = take_office_lock(dir / "alias");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is_held());
  // Moving the lock hands the hold over; dropping it frees the office.
  OfficeLock moved = std::move(*first);
  EXPECT_FALSE(take_office_lock(dir.path()).has_value());
  moved.release();
  // The lock is taken through the alias and dropped again at the end of this statement, as the
  // result is a temporary.
  EXPECT_TRUE(take_office_lock(dir / "alias").has_value());
}

TEST(Lock, UnreadableRecordsGiveHeldWithoutAHolder) {
  // The records are an empty one, one with an unknown kind, a valid one behind 5,000 spaces and
  // one that is not UTF-8. None of them yields a holder.
  const std::string records[] = {
      "",
      R"({"pid":1,"host":"h","version":"v","openedAt":2,"kind":"robot"})",
      std::string(5000, ' ') + R"({"pid":1,"host":"h","version":"v","openedAt":2})",
      "\xff\xfe",
  };
  for (const auto& rec : records) {
    TempDir dir;
    auto lock = take_office_lock(dir.path());
    ASSERT_TRUE(lock.has_value());
    // The lock does not stop other writes to the file, so the record can be spoilt while the
    // office stays held.
    write_bytes(dir / "office.lock", rec);
    auto busy = take_office_lock(dir.path());
    ASSERT_FALSE(busy.has_value());
    // The lock decides whether the office is held; the record only tells by whom. A bad record
    // therefore loses the name of the holder but does not free the office.
    EXPECT_EQ(busy.error(), LockError::held(std::nullopt)) << rec.size();
    EXPECT_EQ(format_lock_error(busy.error()), "This office is open in another Vardel.");
  }
}

TEST(Lock, StaleRecordIsReplaced) {
  TempDir dir;
  // A record without a lock is only what an ended process left behind. The padding makes it longer
  // than the new one, so a rewrite that did not cut the file first would leave a tail that fails
  // to parse.
  write_bytes(dir / "office.lock", fixture("office-announced.lock") + "   padding");
  auto lock = take_office_lock(dir.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(parse_lock_holder(read_bytes(dir / "office.lock")), lock->holder);
}

TEST(Lock, FailuresAreIo) {
  TempDir dir;
  auto missing = take_office_lock(dir / "none");
  ASSERT_FALSE(missing.has_value());
  // A missing directory is reported as the system's own error and is not created by the attempt.
  EXPECT_EQ(missing.error(), LockError::io(IoError::from_errno(ENOENT)));
  EXPECT_FALSE(fs::exists(dir / "none"));
  EXPECT_EQ(format_lock_error(missing.error()),
            "Cannot take the office lock: No such file or directory (os error 2)");

  FaultGuard faults;
  sys::inject_fault(sys::Op::flock, 1, EINTR);  // never retried
  auto interrupted = take_office_lock(dir.path());
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error(), LockError::io(IoError::from_errno(EINTR)));
  // The failed take left nothing held.
  EXPECT_TRUE(take_office_lock(dir.path()).has_value());

  // A record that cannot be written does not stop the take.
  sys::inject_fault(sys::Op::write, 1, ENOSPC);
  TempDir other;
  auto unrecorded = take_office_lock(other.path());
  // The office is protected by the lock and not by the record, so a full disk leaves an empty file
  // but a valid hold.
  ASSERT_TRUE(unrecorded.has_value());
  EXPECT_EQ(read_bytes(other / "office.lock"), "");
}

TEST(Lock, DescriptorIsCloseOnExec) {
  TempDir dir;
  auto lock = take_office_lock(dir.path());
  ASSERT_TRUE(lock.has_value());
  // This kind of lock belongs to the open file, which an inherited descriptor shares. A program
  // started from here would otherwise keep the office held after this process had closed it.
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// ---- opening ----

TEST(OpenOffice, WithoutANameCreatesNothing) {
  TempDir dir;
  auto r = open_office(dir / "new", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<OfficeError::Missing>());
  EXPECT_FALSE(fs::exists(dir / "new"));
  fs::create_directory(dir / "plain");
  ASSERT_FALSE(open_office(dir / "plain", std::nullopt).has_value());
  // The manifest is looked for before the lock file is made, so a plain directory is left
  // untouched.
  EXPECT_FALSE(fs::exists(dir / "plain" / "office.lock"));
}

TEST(OpenOffice, WithANameAdoptsAndLogs) {
  TempDir dir;
  // Installed before the open, because the message is logged while the office is being adopted.
  log::ScopedCapture capture;
  // Neither level exists yet: adopting creates the parents too.
  const fs::path office = dir / "a" / "b";
  auto r = open_office(office, std::string("  Union\x07 Hall "));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(fs::exists(office / "office.lock"));
  auto m = read_office_manifest(office);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "Union Hall");
  EXPECT_EQ(r->id, m->id);
  EXPECT_EQ(r->dir, office);
  // The live copy starts out equal to what was written to disk.
  EXPECT_EQ(r->manifest.read(), *m);
  EXPECT_TRUE(capture.sink().contains(
      log::Level::info, "vardel_host::office",
      "Adopted " + office.string() + " as office " + m->id + " (Union Hall)"));
  EXPECT_EQ(r->lock.holder.pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(OpenOffice, ExistingOfficeKeepsItsManifestAndBlankNamesGiveOffice) {
  TempDir dir;
  ASSERT_TRUE(write_office_manifest(dir.path(), sample_manifest()).has_value());
  auto r = open_office(dir.path(), std::string("Other"));
  ASSERT_TRUE(r.has_value());
  // A name is only used to adopt. An office that already has a manifest keeps its own name, and
  // its file is not rewritten.
  EXPECT_EQ(r->manifest.read(), sample_manifest());
  EXPECT_EQ(read_bytes(dir / "office.json"), fixture("office.json"));

  TempDir blank;
  auto b = open_office(blank.path(), std::string(" \t "));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->manifest.read().name, "Office");
}

TEST(OpenOffice, DamagedManifestIsNeverReplacedAndReleasesTheLock) {
  TempDir dir;
  write_bytes(dir / "office.json", "{ broken");
  auto r = open_office(dir.path(), std::string("Name"));
  ASSERT_FALSE(r.has_value());
  // Giving a name allows a missing manifest to be created, but not a damaged one to be replaced.
  EXPECT_TRUE(r.error().is<OfficeError::Unreadable>());
  EXPECT_EQ(read_bytes(dir / "office.json"), "{ broken");
  // The lock was taken before the manifest was read, so the failing open has to give it back.
  EXPECT_TRUE(take_office_lock(dir.path()).has_value());
}

TEST(OpenOffice, HeldOfficeAndTheOrderOfChecks) {
  TempDir dir;
  auto first = open_office(dir.path(), std::string("Hall"));
  ASSERT_TRUE(first.has_value());
  // Without a name the manifest is read first and the lock taken after it. The manifest is fine
  // here, so the lock is what refuses.
  auto second = open_office(dir.path(), std::nullopt);
  ASSERT_FALSE(second.has_value());
  ASSERT_TRUE(second.error().is<OfficeError::Lock>());
  const std::string who =
      " (process " + std::to_string(::getpid()) + " on " + local_host_name() + ")";
  EXPECT_EQ(format_office_error(second.error()),
            "This office is open in another Vardel" + who + ".");
  // With a name the lock is taken first, so a held office is reported as held.
  auto named = open_office(dir.path(), std::string("Hall"));
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().is<OfficeError::Lock>());

  // A held office whose manifest is gone is reported as missing, not held.
  fs::remove(dir / "office.json");
  auto missing = open_office(dir.path(), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // The first office is still held, but the check for the manifest comes first and settles the
  // answer.
  EXPECT_TRUE(missing.error().is<OfficeError::Missing>());
}

TEST(OpenOffice, DroppingTheOfficeReleasesTheLockButNotTheLiveManifest) {
  TempDir dir;
  std::optional<LiveManifest> kept;
  {
    auto r = open_office(dir.path(), std::string("Hall"));
    ASSERT_TRUE(r.has_value());
    // The copy shares its state with the office: the shade set through it is seen through
    // r->manifest as well.
    kept = r->manifest;
    kept->update([](OfficeManifest& m) { m.shade = "ink"; });
    EXPECT_EQ(r->manifest.read().shade, "ink");
  }
  // The office object is gone by now, so the copy must keep the shared manifest alive by itself.
  EXPECT_EQ(read_live_manifest(*kept).name, "Hall");
  // Opening again in this process works only because the end of the block released the lock.
  EXPECT_TRUE(open_office(dir.path(), std::nullopt).has_value());
}

TEST(OpenOffice, CreateFailuresAreIo) {
  TempDir dir;
  FaultGuard faults;
  // The first directory to be made is refused, so the adoption stops before there is a lock or a
  // manifest.
  sys::inject_fault(sys::Op::mkdir, 1, EACCES);
  auto r = open_office(dir / "new", std::string("x"));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<OfficeError::Io>());
  EXPECT_EQ(
      office_error_exit(r.error(), dir / "new"),
      (ServerError{"Cannot use " + (dir / "new").string() + ": Permission denied (os error 13).",
                   78}));

  // The manifest write of an adoption fails: Io, no partial office.json, lock released.
  sys::inject_fault(sys::Op::fsync, 1, EIO);
  auto w = open_office(dir.path(), std::string("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is<OfficeError::Io>());
  EXPECT_FALSE(fs::exists(dir / "office.json"));
  // The fsync fails before the rename, so the temporary is removed and the directory can be
  // adopted again later.
  EXPECT_FALSE(fs::exists(dir / "office.json.tmp"));
  EXPECT_TRUE(take_office_lock(dir.path()).has_value());
}

// ---- texts and exit statuses ----

TEST(OfficeErrorTexts, Table) {
  const fs::path d = "/srv/office";
  const LockHolder h{4242, "studio", "1.7.1", 1, std::nullopt, std::nullopt};
  // Each error has a plain text and a message for leaving the program, with its exit status.
  struct Case {
    OfficeError error;
    std::string text;
    std::string exit_message;
    std::uint8_t status;
  };
  // Missing adds a hint about --create. Held gets a fixed first word, a hint about --wait and
  // status 2, while the other rows exit with 78. The permission errors EPERM and EACCES name the
  // directory, even when they come from the lock; EIO and ENOSPC keep their plain text.
  const Case cases[] = {
      {{OfficeError::Missing{d}},
       "/srv/office holds no office.json.",
       "/srv/office holds no office.json. Pass --create to make an office there.",
       78},
      {{OfficeError::Unreadable{d, "bad"}},
       "Cannot read /srv/office/office.json: bad",
       "Cannot read /srv/office/office.json: bad",
       78},
      {{OfficeError::NotInRegister{}},
       "That office is not in the register.",
       "That office is not in the register.",
       78},
      {{OfficeError::Lock{LockError::held(h)}},
       "This office is open in another Vardel (process 4242 on studio).",
       "VARDEL_HOST_SERVICES_LOCKED This office is open in another Vardel (process 4242 on "
       "studio). Stop it first, or pass --wait.",
       2},
      {{OfficeError::Lock{LockError::held(std::nullopt)}},
       "This office is open in another Vardel.",
       "VARDEL_HOST_SERVICES_LOCKED This office is open in another Vardel. Stop it first, or pass "
       "--wait.",
       2},
      {{OfficeError::Lock{LockError::io(IoError::from_errno(EPERM))}},
       "Cannot take the office lock: Operation not permitted (os error 1)",
       "Cannot use /srv/office: Operation not permitted (os error 1).",
       78},
      {{OfficeError::Lock{LockError::io(IoError::from_errno(EIO))}},
       "Cannot take the office lock: Input/output error (os error 5)",
       "Cannot take the office lock: Input/output error (os error 5)",
       78},
      {{OfficeError::Io{IoError::from_errno(EACCES)}},
       "Permission denied (os error 13)",
       "Cannot use /srv/office: Permission denied (os error 13).",
       78},
      {{OfficeError::Io{IoError::from_errno(ENOSPC)}},
       "No space left on device (os error 28)",
       "No space left on device (os error 28)",
       78},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_office_error(c.error), c.text);
    // The directory is passed separately because an Io error holds only the system's error and no
    // path.
    EXPECT_EQ(office_error_exit(c.error, d), (ServerError{c.exit_message, c.status}));
  }
}

}  // namespace
}  // namespace vardel
