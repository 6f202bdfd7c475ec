// The media commands on a host started on a temporary office: copies out of a case file's media,
// imports into a case file's and the index's, and what each refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "app/media_commands.hpp"
#include "common/log.hpp"
#include "host_fixture.hpp"
#include "media/media.hpp"
#include "test_images.hpp"

namespace vardel::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::read_whole;
using test::write_file;

// Runs the media commands against a host on a temporary office and compares their answers with the
// files on disk. `Office` ties this together: its methods run a command to its end and return the
// outcome, `media` names the folder where the host stores a kind of file, and `out` names a path
// in the scratch folder. Tests put a file in one of the two places, run a command, then read the
// other. The directory listing shows whether a command left extra files behind; it gives an empty
// list for a directory that cannot be read.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A host on a temporary office (started unless told otherwise), a scratch folder for what the
// person saves and imports, and the commands run to their answer.
struct Office {
  // A fatal gtest assertion cannot be used in a constructor, so a failed start is only recorded
  // and the test goes on. With `false` the office directory is there but the host is not running.
  explicit Office(bool started = true) {
    if (started) {
      EXPECT_TRUE(host.start());
    }
  }
  // Blocks the test's thread until the command has finished on the host's executor, so the files
  // can be checked as soon as this returns. The two import helpers work the same way.
  CommandOutcome copy(std::string media_path, std::string destination) {
    return test::run_on(host.threads.executor(), save_media_copy(host.services, std::move(media_path), std::move(destination)));
  }
  CommandOutcome import(std::string folder_id, std::string file_path) {
    return test::run_on(host.threads.executor(), import_media(host.services, std::move(folder_id), std::move(file_path)));
  }
  CommandOutcome import_index(std::string file_path) {
    return test::run_on(host.threads.executor(), import_index_media(host.services, std::move(file_path)));
  }
  // Mirrors the layout on disk, which differs from the address: `/media/folders/f1/files/abc` is
  // looked for in `boards/f1/media/files`.
  fs::path media(std::string_view folder, std::string_view kind) const {
    return host.office_dir / "boards" / std::string(folder) / "media" / std::string(kind);
  }
  std::string out(std::string_view name) const { return (scratch.path() / std::string(name)).string(); }

  test::HostFixture host;
  test::TempDir scratch;
};

TEST(SaveMediaCopy, ReadsOnlyACaseFilesMediaAddress) {
  Office o;
  // Stored with an extension that the addresses below leave out: the id `abc` has to be matched to
  // `abc.pdf`.
  write_file(o.media("f1", "files") / "abc.pdf", "%PDF stored");
  struct Case {
    const char* media_path;
    bool copies;
  };
  // A query or fragment is allowed after the id, but nothing else: no host in front, no further
  // segment, not even a closing slash. Folder, kind and id are case-sensitive, and the kind must
  // be a known one, so `pictures` is refused where `files` is accepted.
  const Case cases[] = {
      {"/media/folders/f1/files/abc", true},
      {"/media/folders/f1/files/abc?original=1&name=Minutes.pdf", true},
      {"/media/folders/f1/files/abc#page=2", true},
      {"/media/index/files/abc", false},
      {"http://127.0.0.1:3883/media/folders/f1/files/abc", false},
      {"/media/folders/f1/files/abc/more", false},
      {"/media/folders/f1/files/abc/", false},
      {"/media/folders/f1/files", false},
      {"/media/folders/F1/files/abc", false},
      {"/media/folders/f1/files/ABC", false},
      {"/media/folders/f1/Files/abc", false},
      {"/media/folders/f1/pictures/abc", false},
      {"/media/folders/../files/abc", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media_path);
    // A new destination for each case. With a shared one, the file from an earlier copy would make
    // the check that a refused case wrote nothing fail.
    const std::string dest = o.out("copy" + std::to_string(n++) + ".pdf");
    auto r = o.copy(c.media_path, dest);
    if (c.copies) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->is_null());
      EXPECT_EQ(read_whole(dest), "%PDF stored");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kNotBoardFile);
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

TEST(SaveMediaCopy, APictureGivesTheUploadedFileNeverItsRendition) {
  Office o;
  // Wider than a board's rendition, so the import makes one beside the original.
  const std::string png = testing::png_bytes(2600, 4, 2, 8, [](auto x, auto) {
    return testing::Rgba{static_cast<std::uint8_t>(x), 9, 9, 255};
  });
  write_file(o.scratch.path() / "hall.png", png);
  auto stored = o.import("f1", o.out("hall.png"));
  ASSERT_TRUE(stored) << stored.error();
  const std::string id = (*stored)["id"];
  // Makes sure the rendition really exists; without it the copies below could not show which of
  // the two files was chosen.
  ASSERT_TRUE(fs::exists(o.media("f1", "images") / rendition_file_name(id)));
  // Even `original=0` must give the uploaded bytes: the query has no say in which file is copied.
  for (const char* query : {"", "?original=0", "?original=1&name=hall.png"}) {
    SCOPED_TRACE(query);
    const std::string dest = o.out("saved.png");
    auto r = o.copy("/media/folders/f1/images/" + id + query, dest);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_whole(dest), png);
  }
}

TEST(SaveMediaCopy, AFileOrCaseFileThatIsGoneIsSaidSo) {
  Office o;
  // Written and removed again, so that the media folder exists and only the file is missing. The
  // `deletedcase` address covers the folder being absent as well.
  write_file(o.media("f1", "files") / "abc.txt", "notes");
  fs::remove(o.media("f1", "files") / "abc.txt");
  // Only the rendition left: it is never taken for the stored file.
  write_file(o.media("f1", "images") / "pic.board.jpg", "rendition");
  for (const char* path : {"/media/folders/f1/files/abc", "/media/folders/f1/images/pic",
                           "/media/folders/deletedcase/files/abc"}) {
    SCOPED_TRACE(path);
    auto r = o.copy(path, o.out("x.txt"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kFileGone);
  }
  // A refused copy leaves the scratch folder empty: neither the destination nor a partly written
  // file stays.
  EXPECT_EQ(names_in(o.scratch.path()), std::vector<std::string>{});
}

TEST(SaveMediaCopy, ADestinationThatCannotBeWrittenIsNamed) {
  Office o;
  write_file(o.media("f1", "files") / "abc.txt", "notes");
  // Three different failures: a parent directory that does not exist, a relative path, and a
  // destination that is itself a directory. Each answer repeats the destination as it was given,
  // followed by the reason.
  const std::string missing_dir = o.out("no/such/dir/x.txt");
  auto r = o.copy("/media/folders/f1/files/abc", missing_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot write " + missing_dir + ": No such file or directory");
  auto rel = o.copy("/media/folders/f1/files/abc", "Documents/x.txt");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error(), "Cannot write Documents/x.txt: not an absolute path");
  auto dir = o.copy("/media/folders/f1/files/abc", o.scratch.path().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Cannot write " + o.scratch.path().string() + ": Is a directory");
}

TEST(SaveMediaCopy, TheStoredFileItselfIsNeverTheDestination) {
  Office o;
  const fs::path stored = o.media("f1", "files") / "abc.txt";
  write_file(stored, "the only copy");
  // Both links have a path different from the stored file's but lead to the same file, so
  // comparing path strings would not notice them. Writing through either could destroy the only
  // copy.
  fs::create_symlink(stored, o.scratch.path() / "link.txt");
  fs::create_hard_link(stored, o.scratch.path() / "hard.txt");
  for (const std::string& dest : {stored.string(), o.out("link.txt"), o.out("hard.txt")}) {
    SCOPED_TRACE(dest);
    auto r = o.copy("/media/folders/f1/files/abc", dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot write " + dest + ": that is the file being copied.");
    EXPECT_EQ(read_whole(stored), "the only copy");
  }
  EXPECT_EQ(names_in(stored.parent_path()), std::vector<std::string>{"abc.txt"});
  // Still two names for one file, `abc.txt` and `hard.txt`. Had the stored file been replaced by a
  // new one, even with equal content, the count would have dropped to 1.
  EXPECT_EQ(fs::hard_link_count(stored), 2u);
}

TEST(SaveMediaCopy, AnExistingFileIsReplacedWholeAndNothingElseIsLeft) {
  Office o;
  write_file(o.media("f1", "files") / "abc.txt", "new");
  const std::string dest = o.out("minutes.txt");
  // Longer than the new content on purpose: if the copy only wrote over the start, the old tail
  // would remain after `new`.
  write_file(dest, "an older and much longer text");
  fs::permissions(dest, fs::perms(0640));
  auto r = o.copy("/media/folders/f1/files/abc", dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_whole(dest), "new");
  // The replaced file keeps its own mode, 0640, rather than taking that of the stored file or a
  // default.
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0640));
  EXPECT_EQ(names_in(o.scratch.path()), std::vector<std::string>{"minutes.txt"});

  // Through a link, the file the link names is the one replaced; the link stays.
  write_file(o.scratch.path() / "real.txt", "old");
  fs::create_symlink(o.scratch.path() / "real.txt", o.scratch.path() / "alias.txt");
  ASSERT_TRUE(o.copy("/media/folders/f1/files/abc", o.out("alias.txt")));
  EXPECT_TRUE(fs::is_symlink(o.scratch.path() / "alias.txt"));
  EXPECT_EQ(read_whole(o.scratch.path() / "real.txt"), "new");
}

TEST(SaveMediaCopy, WithoutAHostEveryCallGetsTheSameSentence) {
  Office o(false);
  write_file(o.media("f1", "files") / "abc.txt", "notes");
  // The second and third pairs are malformed too, yet get the same answer, so the missing host is
  // reported before path or destination is judged.
  for (auto [path, dest] : {std::pair{"/media/folders/f1/files/abc", "/tmp/x"}, std::pair{"not a url", "rel"},
                            std::pair{"", ""}}) {
    auto r = o.copy(path, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kHostNotStarted) << path;
  }
}

TEST(ImportMedia, AnIdOfTheWrongFormIsRefusedBeforeAnythingElse) {
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "host running" : "no host");
    Office o(started);
    write_file(o.scratch.path() / "a.txt", "x");
    // Empty, one character over the limit, an uppercase letter, and a hyphen. The 64-character id
    // further down marks the other side of the limit: it passes this check and gets as far as the
    // missing host.
    for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("caseFile"), std::string("a-b")}) {
      auto r = o.import(id, o.out("a.txt"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kNoSuchCaseFile) << id;
    }
    // A refused id must not leave a directory named after it.
    EXPECT_FALSE(fs::exists(o.host.office_dir / "boards" / "caseFile"));
    if (!started) {
      EXPECT_EQ(o.import(std::string(64, 'a'), o.out("a.txt")).error(), kHostNotStarted);
      EXPECT_EQ(o.import_index(o.out("a.txt")).error(), kHostNotStarted);
    }
  }
}

TEST(ImportMedia, AWellFormedIdOfNoCaseFileGetsItsMediaDirectory) {
  Office o;
  // Has to exist before the imports run, since the log lines they write are checked afterwards.
  log::ScopedCapture capture;
  write_file(o.scratch.path() / "Minutes 3.PDF", "%PDF minutes");
  const std::string src = o.out("Minutes 3.PDF");
  auto r = o.import("nocasefile", src);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  // Compared as a list, so the order of the keys is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "fileName", "mime", "size"}));
  EXPECT_EQ((*r)["kind"], "files");
  EXPECT_EQ((*r)["fileName"], "Minutes 3.PDF");
  EXPECT_EQ((*r)["mime"], "application/pdf");
  // The bytes of `%PDF minutes`: 4 for `%PDF`, 1 for the space and 7 for the word.
  EXPECT_EQ((*r)["size"], 12);
  const std::string id = (*r)["id"];
  // The stored name is the new id plus the extension in lowercase, `.PDF` becoming `.pdf`, while
  // `fileName` keeps the spelling of the source.
  EXPECT_EQ(read_whole(o.media("nocasefile", "files") / (id + ".pdf")), "%PDF minutes");
  EXPECT_TRUE(capture.sink().contains(log::Level::info, kMediaLogTarget,
                                      "import_media request scope=Folder(SegmentId(\"nocasefile\")) file_path=" + src));

  auto photo = o.import_index(src);
  ASSERT_TRUE(photo) << photo.error();
  EXPECT_EQ(read_whole(o.host.office_dir / "index/media/files" / ((*photo)["id"].get<std::string>() + ".pdf")),
            "%PDF minutes");
  EXPECT_TRUE(capture.sink().contains(log::Level::info, kMediaLogTarget, "import_media request scope=Index file_path=" + src));
}

TEST(ImportMedia, WhatIsNotARegularFileIsRefusedAtOnce) {
  Office o;
  log::ScopedCapture capture;
  const std::string fifo = o.out("pipe");
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. `/dev/zero` below is the opposite case: it opens but its data has no end. Both must be
  // recognised before any reading starts.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {fifo, "Cannot read the file: not a regular file"},
      {"/dev/zero", "Cannot read the file: not a regular file"},
      {o.scratch.path().string(), "Cannot read the file: Is a directory (os error 21)"},
      {o.out("missing.png"), "Cannot read the file: No such file or directory (os error 2)"},
      {"pictures/a.png", "Cannot read the file: not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    auto r = o.import("f1", c.path);
    // Measured before the answer is checked, so a slow refusal is reported even when its text is
    // right.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(capture.sink().contains(log::Level::error, kMediaLogTarget,
                                        "import_media failed src=" + c.path + " err=" + c.error));
  }
  // None of the refused imports left a file behind, whether or not the folder was created.
  EXPECT_EQ(names_in(o.media("f1", "files")), std::vector<std::string>{});
}

}  // namespace
}  // namespace vardel::desktop
