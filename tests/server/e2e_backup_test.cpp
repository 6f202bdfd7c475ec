// End-to-end tests of the scheduled backups: a real server backs up an edited office on a short
// interval, keeps the newest complete backups, writes JSON that parses, and refuses a backup
// directory inside its office or one that another server already uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "ydoc/ydoc.hpp"

namespace vardel {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::Process;

const std::string kBinary = VARDEL_BINARY;


// A board of one label, as a device writes it: the object and its place in the drawing order.
std::string board_update() {
  ydoc::Doc doc(4242);
  auto objects = doc.map("objects");
  auto label = objects.set_map("l1");
  label.set("type", "label");
  label.set("content", "Agenda");
  (void)doc.array("zOrder").insert(0, {"l1"});
  const std::vector<std::uint8_t> bytes = doc.full_state_v1();
  return std::string(bytes.begin(), bytes.end());
}

std::string varint(std::size_t n) {
  std::string out;
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  out.push_back(static_cast<char>(n));
  return out;
}

// Writes one board update into a room through the sync port, and returns once a second peer
// has seen it, so that the host holds it before the test goes on.
bool edit_board(int port, const std::string& room) {
  namespace websocket = boost::beast::websocket;
  boost::asio::io_context io;
  auto open = [&](websocket::stream<boost::asio::ip::tcp::socket>& ws) {
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.binary(true);
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/" + room);
    ::timeval tv{0, 200000};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  };
  websocket::stream<boost::asio::ip::tcp::socket> writer(io), witness(io);
  open(writer);
  // A sync update: message 0 (sync), kind 2 (update), the length, the update.
  const std::string update = board_update();
  const std::string frame = std::string("\x00\x02", 2) + varint(update.size()) + update;
  writer.write(boost::asio::buffer(frame));
  open(witness);
  witness.write(boost::asio::buffer(std::string("\x00\x00\x01\x00", 4)));
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    witness.read(buf, ec);
    if (ec) break;
    seen = boost::beast::buffers_to_string(buf.data()).find("Agenda") != std::string::npos;
  }
  boost::system::error_code ignored;
  writer.close(websocket::close_code::normal, ignored);
  witness.close(websocket::close_code::normal, ignored);
  return seen;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Reads the server's log until `needle` showed `n` times; false after 40 seconds.
bool wait_for_count(Process& p, const std::string& needle, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (count_of(p.err(), needle) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    (void)p.wait_for_stderr("\x01", std::chrono::milliseconds(200));  // reads for a while
  }
  return true;
}

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The documents of one backup: the case files' (one per case-file directory) and the index's.
struct BackupFiles {
  std::vector<fs::path> case_files;
  std::optional<fs::path> index;
};

BackupFiles files_of(const fs::path& backup, const std::string& ext) {
  BackupFiles f;
  for (const auto& office : entries_of(backup)) {
    if (!fs::is_directory(office)) continue;
    for (const auto& e : entries_of(office)) {
      if (e.filename() == "index." + ext) f.index = e;
      if (!fs::is_directory(e) || e.filename() == "index-media") continue;
      for (const auto& doc : entries_of(e))
        if (doc.extension() == "." + ext) f.case_files.push_back(doc);
    }
  }
  return f;
}

class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    office = dir.path() / "office";
    backups = dir.path() / "backups";
    web = dir.path() / "web";
    fs::create_directories(web);
    std::ofstream(web / "index.html") << "<!doctype html><title>Vardel</title>";
    // An office of two case files, adopted at the start; one of them is edited once it serves.
    fs::create_directories(office);
    std::ofstream(office / "folders.json")
        << R"([{"id":"alpha1","name":"Smith family","color":"#d04040","createdAt":1700000000000},)"
           R"({"id":"beta2","name":"Jones","color":"#4040d0","createdAt":1700000001000}])";
  }
  std::vector<std::string> serve(const fs::path& the_office, std::vector<std::string> extra) const {
    std::vector<std::string> a = {
        kBinary,      "serve",      "--office",  the_office.string(), "--create",
        "--web-root", web.string(), "--no-mdns", "--print-ready",     "--http-port",
        "0",          "--ws-port",  "0",         "--backup-dir",      backups.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The sync port and office id of the ready line.
  static std::optional<std::pair<int, std::string>> ready(Process& p) {
    if (!p.wait_for_stdout("\n")) return std::nullopt;
    const std::string prefix = "VARDEL_HOST_SERVICES_READY ";
    const std::string& out = p.out();
    if (out.rfind(prefix, 0) != 0) return std::nullopt;
    auto json = parse_strict(out.substr(prefix.size(), out.find('\n') - prefix.size()));
    if (!json) return std::nullopt;
    return std::pair<int, std::string>((*json)["wsPort"].get<int>(),
                                       (*json)["officeId"].get<std::string>());
  }
  TempDir dir;
  fs::path office, backups, web;
};

TEST_F(Backups, KeepsTheNewestTwoCompleteBackupsOfAnEditedOffice) {
  Process p(serve(office, {"--backup-every", "2s", "--backup-keep", "2"}));
  auto r = ready(p);
  ASSERT_TRUE(r) << p.out() << p.err();
  ASSERT_TRUE(edit_board(r->first, fmt::format("office:{}/board:alpha1", r->second)));
  EXPECT_TRUE(
      p.wait_for_stderr(fmt::format("Backing up every 2 s into {}, keeping 2", backups.string())))
      << p.err();
  // Four runs, two seconds apart: the third and fourth each prune the oldest complete one.
  const std::string summary = "Backed up 2 case files and the index to ";
  ASSERT_TRUE(wait_for_count(p, summary, 4)) << p.err();
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0) << p.err();

  // A run cut short by the stop leaves only a ".partial" directory; the complete ones are the
  // two newest.
  std::vector<fs::path> complete;
  const std::regex name(R"(vardel-backup-\d{8}T\d{6}Z)");
  for (const auto& e : entries_of(backups)) {
    const std::string n = e.filename().string();
    if (std::regex_match(n, name))
      complete.push_back(e);
    else  // the lock marker, or the run the stop cut short
      EXPECT_TRUE(n == ".vardel-backup.lock" || n.ends_with(".partial")) << n;
  }
  ASSERT_EQ(complete.size(), 2u) << p.err();
  for (const auto& b : complete) {
    const BackupFiles f = files_of(b, "md");
    EXPECT_EQ(f.case_files.size(), 2u) << b;
    EXPECT_TRUE(f.index) << b;
    // The edited case file holds its label; the other one is there, empty.
    std::size_t with_label = 0;
    for (const auto& doc : f.case_files)
      with_label += slurp(doc).find("## Agenda\n") != std::string::npos;
    EXPECT_EQ(with_label, 1u) << b;
    // The log names where each backup now lies, never its ".partial" name.
    EXPECT_NE(p.err().find(summary + (b / "Office").string()), std::string::npos) << p.err();
  }
  EXPECT_GE(count_of(p.err(), "Removed the backup"), 2u) << p.err();
  EXPECT_EQ(p.err().find(".partial/Office"), std::string::npos) << p.err();
}

TEST_F(Backups, JsonBackupsParse) {
  Process p(serve(office, {"--backup-format", "json", "--backup-every", "1s"}));
  auto r = ready(p);
  ASSERT_TRUE(r) << p.err();
  ASSERT_TRUE(edit_board(r->first, fmt::format("office:{}/board:alpha1", r->second)));
  // The first run starts at once, perhaps before the edit; the second comes after it.
  ASSERT_TRUE(wait_for_count(p, "Backed up 2 case files and the index to ", 2)) << p.err();
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0) << p.err();
  std::vector<fs::path> complete;
  for (const auto& e : entries_of(backups))
    if (std::regex_match(e.filename().string(), std::regex(R"(vardel-backup-\d{8}T\d{6}Z)")))
      complete.push_back(e);
  ASSERT_GE(complete.size(), 2u);
  const fs::path newest = complete.back();
  const BackupFiles f = files_of(newest, "json");
  ASSERT_EQ(f.case_files.size(), 2u);
  ASSERT_TRUE(f.index);
  std::vector<fs::path> docs = f.case_files;
  docs.push_back(*f.index);
  for (const auto& doc : docs) {
    auto json = parse_strict(slurp(doc));
    ASSERT_TRUE(json) << doc;
    EXPECT_TRUE(json->is_object()) << doc;
  }
  std::size_t with_label = 0;
  for (const auto& doc : f.case_files)
    with_label += slurp(doc).find("\"Agenda\"") != std::string::npos;
  EXPECT_EQ(with_label, 1u);
  EXPECT_TRUE(files_of(newest, "md").case_files.empty());
}

TEST_F(Backups, ABackupDirectoryInsideTheOfficeEndsWith78) {
  const fs::path inside = office / "backups";
  std::vector<std::string> args = serve(office, {});
  args.back() = inside.string();
  Process p(args);
  ASSERT_EQ(p.wait(), 78) << p.err();
  EXPECT_NE(p.err().find(fmt::format("--backup-dir {} is inside the office. Put the backups "
                                     "beside it.",
                                     inside.string())),
            std::string::npos)
      << p.err();
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_EQ(p.out(), "");
}

TEST_F(Backups, ASecondServerOnTheSameBackupDirectoryEndsWith78) {
  Process first(serve(office, {}));
  ASSERT_TRUE(ready(first)) << first.err();
  Process second(serve(dir.path() / "other-office", {}));
  ASSERT_EQ(second.wait(), 78) << second.err();
  EXPECT_NE(
      second.err().find(fmt::format("Another Vardel server backs up into {}.", backups.string())),
      std::string::npos)
      << second.err();
  EXPECT_EQ(second.out(), "");
  // The refused server never opened its office for good: it stays free for the next one.
  Process info(
      {kBinary, "serve", "office", "info", "--office", (dir.path() / "other-office").string()});
  ASSERT_EQ(info.wait(), 0) << info.err();
  EXPECT_NE(info.out().find("  open        no\n"), std::string::npos) << info.out();
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(), 0) << first.err();
}

}  // namespace
}  // namespace vardel
