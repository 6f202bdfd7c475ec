// Copies out to a place the person chose: the manual's PDF, and the whole-or-nothing replacement
// both copies rely on, with the disk made to fail at each step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "app/copy_out.hpp"
#include "app/manual_pdf.hpp"
#include "sys/sys.hpp"

namespace vardel::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Owns a fresh directory for the length of a test and removes it with everything inside, also when
// an assertion ends the test early.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the six X in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "vardel-copy-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string at(std::string_view name) const { return (path_ / std::string(name)).string(); }

 private:
  fs::path path_;
};

// Creates missing parent directories and replaces an existing file. The stream is a temporary that
// closes at the end of the statement, so the bytes are written out before the function returns.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
// temporary file left behind would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the web root and the destination in separate directories, so a listing of out shows just
// what a save left there.
struct Manual {
  Scratch web, out;
  Manual() { put(web.path() / "manual" / "Field-Manual-1.7.1.pdf", "%PDF-1.7 the manual"); }
  CommandOutcome save(std::string name, std::string destination) const {
    return save_manual_pdf(web.path(), json{{"fileName", std::move(name)}, {"destination", std::move(destination)}});
  }
};

TEST(SaveManualPdf, OnlyOneLowerCasePdfNameOfTheManualIsTaken) {
  Manual m;
  for (const char* name : {"a/b.pdf", "../x.pdf", "/x.pdf", "X.PDF", "manual.Pdf", "pdf", ""}) {
    auto r = m.save(name, m.out.at("saved.pdf"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Not a manual file name.") << name;
  }
  // The four bytes of the extension alone pass the name rule; no such manual exists.
  auto bare = m.save(".pdf", m.out.at("saved.pdf"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Cannot write " + m.out.at("saved.pdf") + ": No such file or directory");
  // Checked once after all the refusals: none of them created the destination or a temporary file.
  EXPECT_EQ(names_in(m.out.path()), std::vector<std::string>{});
}

TEST(SaveManualPdf, CopiesTheBytesAndThePermissionBits) {
  Manual m;
  const fs::path source = m.web.path() / "manual" / "Field-Manual-1.7.1.pdf";
  // The first round creates the destination and the next two replace a file that has the previous
  // round's mode. Finding 0644 after 0600 therefore shows that the bits come from the manual and
  // not from the file being replaced.
  for (fs::perms mode : {fs::perms(0600), fs::perms(0644), fs::perms(0750)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::permissions(source, mode);
    const std::string dest = m.out.at("Field manual.pdf");
    auto r = m.save("Field-Manual-1.7.1.pdf", dest);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(read(dest), "%PDF-1.7 the manual");
    EXPECT_EQ(fs::status(dest).permissions(), mode);
    EXPECT_EQ(names_in(m.out.path()), std::vector<std::string>{"Field manual.pdf"});
  }
}

TEST(SaveManualPdf, RefusesARelativeDestinationAndTheManualItself) {
  Manual m;
  // A relative destination is refused and repeated as given, not resolved against the working
  // directory.
  auto rel = m.save("Field-Manual-1.7.1.pdf", "manual.pdf");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error(), "Cannot write manual.pdf: not an absolute path");
  // Source and destination are the same file here. The copy is refused and the manual must still
  // hold its bytes afterwards.
  const std::string own = (m.web.path() / "manual" / "Field-Manual-1.7.1.pdf").string();
  auto self = m.save("Field-Manual-1.7.1.pdf", own);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), "Cannot write " + own + ": that is the file being copied.");
  EXPECT_EQ(read(own), "%PDF-1.7 the manual");
}

// Each step of the replacement failing in turn: the old destination stays whole and no
// temporary file is left beside it.
TEST(CopyOut, AFailedCopyLeavesTheOldFileWholeAndNoPartFile) {
  struct Case {
    const char* step;
    sys::Op op;
    int nth;  // the nth call of `op` within copy_out
    int error;
    const char* text;
  };
  // The counts choose the moment of failure. The first open succeeds and the second, which creates
  // the new file, fails; likewise one write succeeds before the disk is full, so there is a partly
  // written file to clean up.
  const Case cases[] = {
      {"create", sys::Op::open, 2, EACCES, "Permission denied"},
      {"write", sys::Op::write, 2, ENOSPC, "No space left on device"},
      {"read", sys::Op::read, 1, EIO, "Input/output error"},
      {"sync", sys::Op::fsync, 1, EIO, "Input/output error"},
      {"rename", sys::Op::rename, 1, EXDEV, "Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Scratch s;
    // Large enough to take more than one write; with a single write the fault set for the second
    // would never fire.
    put(s.path() / "src.bin", std::string(700'000, 'n'));
    for (bool existing : {true, false}) {
      if (existing) put(s.path() / "out" / "dest.bin", "old content");
      fs::create_directories(s.path() / "out");
      // Set right before the copy and cleared right after it, so the count starts at the copy's
      // own calls and no fault is left for the checks or the next round.
      sys::inject_fault(c.op, c.nth, c.error);
      auto r = copy_out(s.path() / "src.bin", s.at("out/dest.bin"), CopyMode::destination);
      sys::clear_faults();
      ASSERT_FALSE(r);
      // The message names the destination whichever step failed, even when it was reading the
      // source.
      EXPECT_EQ(r.error(), "Cannot write " + s.at("out/dest.bin") + ": " + c.text);
      if (existing) {
        EXPECT_EQ(read(s.path() / "out" / "dest.bin"), "old content");
        EXPECT_EQ(names_in(s.path() / "out"), std::vector<std::string>{"dest.bin"});
        // Removed so that the second round starts without a destination and must end with an empty
        // directory.
        fs::remove(s.path() / "out" / "dest.bin");
      } else {
        EXPECT_EQ(names_in(s.path() / "out"), std::vector<std::string>{});
      }
    }
  }
}

TEST(CopyOut, SpecialFilesAreRefusedAtOnceAndLeftAlone) {
  Scratch s;
  put(s.path() / "src.txt", "text");
  const std::string fifo = s.at("pipe");
  // Opening a pipe normally waits for the other end, and nobody opens it here. A copy that simply
  // opened the pipe would hang, which is why the elapsed time is checked as well.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto from_fifo = copy_out(fifo, s.at("out.txt"), CopyMode::destination);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "Cannot write " + s.at("out.txt") + ": not a regular file");
  auto onto_fifo = copy_out(s.path() / "src.txt", fifo, CopyMode::destination);
  ASSERT_FALSE(onto_fifo);
  EXPECT_EQ(onto_fifo.error(), "Cannot write " + fifo + ": not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The pipe must still be a pipe: a replacement by rename would have put a regular file in its
  // place.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(names_in(s.path()), (std::vector<std::string>{"pipe", "src.txt"}));
}

TEST(CopyOut, ANewFileTakesTheUsualModeAndAnExistingOneKeepsItsOwn) {
  Scratch s;
  put(s.path() / "src.txt", "text");
  fs::permissions(s.path() / "src.txt", fs::perms(0600));
  // The mask belongs to the whole process. Setting it to 022 makes the expected mode 0666 without
  // 022, which is 0644, whatever the environment uses, and the old value is put back at the end.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(copy_out(s.path() / "src.txt", s.at("new.txt"), CopyMode::destination));
  // The source is 0600, so 0644 shows that this mode does not carry the source's bits over.
  EXPECT_EQ(fs::status(s.at("new.txt")).permissions(), fs::perms(0644));
  put(s.path() / "kept.txt", "old");
  // 0604 differs from both the source's 0600 and the usual 0644, so it can only have come from the
  // old destination.
  fs::permissions(s.path() / "kept.txt", fs::perms(0604));
  ASSERT_TRUE(copy_out(s.path() / "src.txt", s.at("kept.txt"), CopyMode::destination));
  EXPECT_EQ(fs::status(s.at("kept.txt")).permissions(), fs::perms(0604));
  EXPECT_EQ(read(s.at("kept.txt")), "text");
  ::umask(mask);
}

}  // namespace
}  // namespace vardel::desktop
