// Uploads that stop sending, and more uploads than the host takes at once: neither may hold the
// host's pool threads or keep other requests waiting. Limits are shortened for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.hpp"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBoundary = "StAlLeDbOuNdArY";

// The head of an upload that announces a 1 MB file, and more than one chunk of that file (so
// that the host has begun writing it).
std::string stalled_upload_start(const std::string& path) {
  const std::string part_head = "--" + kBoundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; "
                                "filename=\"clip.bin\"\r\nContent-Type: application/octet-stream"
                                "\r\n\r\n";
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
         kBoundary + "\r\nContent-Length: 1000000\r\n\r\n" + part_head + std::string(300000, 'v');
}

std::string small_upload(const std::string& path) {
  const std::string form = "--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--" +
                           kBoundary + "--\r\n";
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
         kBoundary + "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
}

// Names in a directory, hidden ones included (none when it is missing).
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

std::size_t partial_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& name : names_in(dir)) n += name.ends_with(".part") ? 1 : 0;
  return n;
}

class StalledUploads : public ::testing::Test {
 protected:
  bool start(HttpLimits limits) {
    host.services.http_limits = limits;
    return host.start();
  }
  std::uint16_t port() const { return host.facts->http_port; }
  std::filesystem::path files_dir() const {
    return host.office_dir / "boards" / "default" / "media" / "files";
  }
  // The time a list of the case files takes to be answered.
  std::chrono::milliseconds list_folders() {
    const auto t0 = Clock::now();
    test::RawClient c(port());
    c.send("GET /api/folders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = c.read_response();
    EXPECT_TRUE(r && test::status_of(*r) == 200);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  }
  // Waits until `n` partial files are being written (each stalled upload has begun its file).
  bool wait_for_partials(std::size_t n) {
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      if (partial_files(files_dir()) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  test::HostFixture host;
};

TEST_F(StalledUploads, SixtyFourStalledUploadsLeaveTheFolderListAnswering) {
  HttpLimits limits;
  limits.body_pause = 20s;  // longer than the test: the uploads stay stalled throughout
  ASSERT_TRUE(start(limits));
  std::vector<std::unique_ptr<test::RawClient>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<test::RawClient>(port()));
    stalled.back()->send(stalled_upload_start("/api/folders/default/media"));
  }
  ASSERT_TRUE(wait_for_partials(64)) << partial_files(files_dir());
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 10; ++i) worst = std::max(worst, list_folders());
  EXPECT_LT(worst, 100ms) << "the stalled uploads held what the list needs";
  stalled.clear();  // the peers go away; their uploads end and take their partial files along
  const auto until = Clock::now() + 5s;
  while (partial_files(files_dir()) > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(partial_files(files_dir()), 0u);
}

TEST_F(StalledUploads, AStalledUploadIsDroppedAfterItsTimeLimitWithItsPartialFile) {
  HttpLimits limits;
  limits.body_pause = 300ms;
  ASSERT_TRUE(start(limits));
  test::RawClient c(port());
  c.send(stalled_upload_start("/api/folders/default/media"));
  ASSERT_TRUE(wait_for_partials(1));
  const auto t0 = Clock::now();
  auto r = c.read_response();
  ASSERT_TRUE(r) << "the stalled upload was never answered";
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(test::status_of(*r), 400) << *r;
  EXPECT_EQ(test::body_of_raw(*r), R"({"error":"invalid_upload"})");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(names_in(files_dir()).empty()) << "a partial or stored file stayed behind";
}

TEST_F(StalledUploads, UploadsBeyondTheLimitAreRefusedBusyUntilOneEnds) {
  HttpLimits limits;
  limits.uploads_at_once = 2;
  ASSERT_TRUE(start(limits));
  std::vector<std::unique_ptr<test::RawClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<test::RawClient>(port()));
    stalled.back()->send(stalled_upload_start("/api/index/media"));
  }
  ASSERT_TRUE(
      [&] {
        const auto until = Clock::now() + 5s;
        while (Clock::now() < until) {
          if (partial_files(host.office_dir / "index" / "media" / "files") == 2) return true;
          std::this_thread::sleep_for(10ms);
        }
        return false;
      }());
  for (const char* path : {"/api/folders/default/media", "/api/index/media"}) {
    test::RawClient extra(port());
    extra.send(small_upload(path));
    auto r = extra.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(test::status_of(*r), 503) << *r;
    EXPECT_EQ(test::body_of_raw(*r), R"({"error":"busy"})");
    EXPECT_EQ(test::header_of(*r, "Retry-After"), "5");
    EXPECT_EQ(test::header_of(*r, "Content-Type"), "application/json");
  }
  stalled.clear();
  // Once the stalled ones are gone, uploads are taken again.
  int status = 0;
  const auto until = Clock::now() + 5s;
  while (status != 200 && Clock::now() < until) {
    test::RawClient next(port());
    next.send(small_upload("/api/folders/default/media"));
    auto r = next.read_response();
    status = r ? test::status_of(*r) : 0;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace vardel
