// Large seeded case files sent at once: the host's peak memory stays within twice what they carry
// in all, and those it does not take at once are refused with the API's error body.
//
// The process's peak resident size is reset (clear_refs) once the test's own request body is
// built, so only what the host holds while it handles the requests counts.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <ydoc/ydoc.hpp>

#include "host_fixture.hpp"

// The sanitizer's quarantine keeps freed blocks resident for a while; a small one keeps this
// memory measure meaningful in the sanitized build.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace vardel {
namespace {

const std::string kBoundary = "SeEdBoUnDaRy";

std::size_t status_kib(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

std::string part(const std::string& name, const std::string& bytes) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"" + name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         bytes + "\r\n";
}

TEST(SeededMemory, SixLargeSeedsAtOnceStayWithinTwiceTheirSize) {
  auto host_owner = std::make_unique<test::HostFixture>();
  test::HostFixture& host = *host_owner;
  ASSERT_TRUE(host.start());
  const std::uint16_t port = host.facts->http_port;

  // One board update of about 40 MB: a note whose text is that long. The six requests differ
  // only in their id, which sits in the "meta" part placed after the update.
  constexpr std::size_t kUpdateBytes = 40 << 20;
  std::string update;
  {
    ydoc::Doc doc;
    doc.map("records").set("r1", ydoc::Any(std::string(kUpdateBytes, 'n')));
    const auto bytes = doc.full_state_v1();
    update.assign(bytes.begin(), bytes.end());
  }
  const std::string head_part = part("update", update);
  update = std::string();
  std::vector<std::string> tails;
  for (int i = 0; i < 6; ++i) {
    tails.push_back(part("meta", R"({"id":"bigseed00)" + std::to_string(i) +
                                     R"(","name":"Big","color":"#123456"})") +
                    "--" + kBoundary + "--\r\n");
  }
  const std::size_t body_bytes = head_part.size() + tails[0].size();

  ASSERT_TRUE(reset_peak()) << "cannot reset the peak resident size here";
  const std::size_t before_kib = status_kib("VmRSS");

  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      // The body follows "100 Continue" only, so a refusal is read rather than lost to a reset.
      test::RawClient c(port);
      c.send("POST /api/folders/seeded HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
             "multipart/form-data; boundary=" +
             kBoundary + "\r\nContent-Length: " + std::to_string(body_bytes) +
             "\r\nExpect: 100-continue\r\n\r\n");
      std::string first = c.read_response().value_or("");
      if (test::status_of(first) != 100) return first;
      c.send(head_part);
      c.send(tails[static_cast<std::size_t>(i)]);
      return c.read_response().value_or("");
    }));
  }
  int made = 0;
  for (auto& a : answers) {
    const std::string r = a.get();
    const int status = test::status_of(r);
    if (status == 200) {
      ++made;
    } else {
      EXPECT_EQ(status, 503) << r.substr(0, 300);
      EXPECT_EQ(test::body_of_raw(r), R"({"error":"busy"})");
    }
  }
  EXPECT_GE(made, 1);
  RecordProperty("made", made);
  const std::size_t peak_growth = (status_kib("VmHWM") - before_kib) * 1024;
  RecordProperty("peak_growth_mib", static_cast<int>(peak_growth >> 20));
  EXPECT_LT(peak_growth, 2 * 6 * body_bytes)
      << "peak grew by " << peak_growth / (1 << 20) << " MiB for " << 6 * body_bytes / (1 << 20)
      << " MiB sent";
  host_owner.reset();
  // The stored log of a large update is still being written, and its database closed, on the
  // blocking pool for a moment after the host has closed; the process must not end under it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace
}  // namespace vardel
