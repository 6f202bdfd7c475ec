// The host is killed with SIGKILL while three devices edit one board as fast as people never
// would (an edit every millisecond from each). The host relays an edit before its write reaches
// the disk and does not wait for it, so what a kill can cost is bounded by how long that write
// takes: after a restart a fresh device must find every edit that another device had received
// more than 10 ms before the kill. And once the devices that were connected have reconnected (they
// still hold every edit), a fresh device must find every edit any of them made.
//
// The 10 ms are the host's own share: a loaded machine holds every thread back, the host's
// writer too, and a disk busy with others' writes throttles even unsynced writes. So a probe in
// the test does what the writer does (a small write to a file on the same disk, then a short
// sleep) all through each run, and the window of that run is 10 ms plus the longest the machine
// held the probe back in the last 200 ms before the kill (a fraction of a millisecond on an idle
// machine). A run that still loses an edit inside its window is run once more (at most one run in
// ten, and never fewer than two): only that timing part is retried, a second loss fails, and an
// edit missing after the devices reconnect always fails at once.
//
// VARDEL_KILL_RUNS sets the number of runs (20 by default).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "../server/process.hpp"
#include "temp_dir.hpp"
#include "common/json.hpp"
#include "sync/y_sync.hpp"
#include "ydoc/ydoc.hpp"

namespace vardel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

const std::string kBinary = VARDEL_BINARY;

struct Served {
  std::unique_ptr<Process> process;
  int ws_port = 0;
  std::string office_id;
};

std::optional<Served> serve(const fs::path& office, const fs::path& web, const fs::path& log) {
  Served s;
  s.process = std::make_unique<Process>(std::vector<std::string>{
      kBinary, "serve", "--office", office.string(), "--create", "--web-root", web.string(),
      "--no-mdns", "--print-ready", "--http-port", "0", "--ws-port", "0", "--log-file",
      log.string()});
  if (!s.process->wait_for_stdout("\n")) return std::nullopt;
  const std::string& out = s.process->out();
  const std::string prefix = "VARDEL_HOST_SERVICES_READY ";
  if (out.rfind(prefix, 0) != 0) return std::nullopt;
  auto json = parse_strict(out.substr(prefix.size(), out.find('\n') - prefix.size()));
  if (!json) return std::nullopt;
  s.ws_port = (*json)["wsPort"].get<int>();
  s.office_id = (*json)["officeId"].get<std::string>();
  return s;
}

// One device: its own document and connection on a thread of its own. It answers the host's
// sync step 1, sends its own edits as they are made, applies what the host relays and notes when
// it first saw each other device's edit.
class Device {
 public:
  explicit Device(int id) : id_(id), doc_(static_cast<std::uint64_t>(1000 + id)) {
    sub_ = doc_.observe_update_v1([this](std::span<const std::uint8_t> u) {
      if (!applying_) send(encode_sync_message(msg::Sync{Update{Bytes(u.begin(), u.end())}}));
    });
  }
  ~Device() { disconnect(); }

  bool connect(int port, const std::string& room) {
    disconnect();
    io_ = std::make_unique<asio::io_context>();
    ws_ = std::make_unique<websocket::stream<tcp::socket>>(*io_);
    beast::error_code ec;
    ws_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws_->handshake(fmt::format("127.0.0.1:{}", port), "/" + room, ec);
    if (ec) return false;
    ws_->binary(true);
    ended_ = false;
    // Its state first, as a browser does: the host answers with what the device lacks and asks
    // for what it lacks itself.
    {
      std::lock_guard lk(doc_mutex_);
      const auto sv = doc_.state_vector();
      send_now(encode_sync_message(msg::Sync{Step1{StateVector(sv.begin(), sv.end())}}));
    }
    read_more();
    running_ = true;
    thread_ = std::thread([this] {
      io_->run();
      running_ = false;
    });
    return true;
  }

  void disconnect() {
    if (!io_) return;
    stop_editing();
    asio::post(*io_, [this] {
      beast::error_code ignored;
      ws_->next_layer().close(ignored);
    });
    if (thread_.joinable()) thread_.join();
    timer_.reset();
    ws_.reset();
    outbox_.clear();
    io_.reset();
  }

  // Makes one edit every `every` on the device's thread until stopped.
  void start_editing(std::chrono::microseconds every) {
    timer_ = std::make_unique<asio::steady_timer>(*io_);
    asio::post(*io_, [this, every] { edit_loop(every); });
  }
  void stop_editing() {
    editing_ = false;
    if (!io_ || !timer_ || !running_) return;
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(*io_, [this, done] {
      timer_->cancel();
      done->set_value();
    });
    (void)fut.wait_for(2s);
  }

  int edits_made() {
    std::lock_guard lk(mutex_);
    return next_seq_;
  }
  // When this device first saw each edit of another device (device, sequence number).
  std::map<std::pair<int, int>, Clock::time_point> seen() {
    std::lock_guard lk(mutex_);
    return seen_;
  }
  bool synced() { return synced_.load(); }
  // How many edits of each device this device's document holds.
  std::map<int, int> counts(int devices) {
    std::lock_guard lk(doc_mutex_);
    std::map<int, int> out;
    for (int d = 0; d < devices; ++d) out[d] = static_cast<int>(doc_.map(map_name(d)).size());
    return out;
  }
  bool holds(int device, int seq) {
    std::lock_guard lk(doc_mutex_);
    return doc_.map(map_name(device)).contains(std::to_string(seq));
  }

 private:
  static std::string map_name(int device) { return fmt::format("d{}", device); }

  void edit_loop(std::chrono::microseconds every) {
    editing_ = true;
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, every, tick] {
      if (!editing_ || ended_) return;
      int seq;
      {
        std::lock_guard lk(mutex_);
        seq = next_seq_++;
      }
      {
        std::lock_guard lk(doc_mutex_);
        doc_.map(map_name(id_)).set(std::to_string(seq), seq);
      }
      timer_->expires_after(every);
      timer_->async_wait([tick](beast::error_code ec) {
        if (!ec) (*tick)();
      });
    };
    (*tick)();
  }

  void send(Bytes bytes) {
    if (!ws_ || ended_) return;
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    outbox_.push_back(shared);
    if (outbox_.size() == 1) write_next();
  }
  void send_now(const Bytes& bytes) {
    beast::error_code ec;
    ws_->write(asio::buffer(bytes), ec);
  }
  void write_next() {
    ws_->async_write(asio::buffer(*outbox_.front()), [this](beast::error_code ec, std::size_t) {
      outbox_.pop_front();
      if (ec) {
        ended_ = true;
        outbox_.clear();
        return;
      }
      if (!outbox_.empty()) write_next();
    });
  }

  void read_more() {
    ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended_ = true;
        return;
      }
      const auto d = buffer_.cdata();
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      handle(std::span(p, d.size()));
      buffer_.consume(buffer_.size());
      read_more();
    });
  }

  void handle(std::span<const std::uint8_t> frame) {
    auto messages = read_sync_messages(frame);
    if (!messages) return;
    const auto now = Clock::now();
    for (auto& m : *messages) {
      auto* s = std::get_if<msg::Sync>(&m);
      if (!s) continue;
      std::lock_guard lk(doc_mutex_);
      if (auto* step1 = std::get_if<Step1>(&s->step)) {
        auto diff = doc_.diff_v1(encode_state_vector(step1->state_vector));
        if (diff) send(encode_sync_message(msg::Sync{Step2{*diff}}));
        continue;
      }
      const Bytes* update = nullptr;
      if (auto* step2 = std::get_if<Step2>(&s->step)) {
        update = &step2->update;
        synced_ = true;
      } else if (auto* u = std::get_if<Update>(&s->step)) {
        update = &u->update;
      }
      if (!update) continue;
      applying_ = true;
      (void)doc_.apply_update_v1(*update);
      applying_ = false;
      note_new_edits(now);
    }
  }

  // Other devices' edits arrive in the order they were made: look past the last one seen.
  void note_new_edits(Clock::time_point now) {
    std::lock_guard lk(mutex_);
    for (int d = 0; d < 8; ++d) {
      if (d == id_) continue;
      auto map = doc_.map(map_name(d));
      int& next = next_seen_[d];
      while (map.contains(std::to_string(next))) seen_.emplace(std::make_pair(d, next++), now);
    }
  }

  const int id_;
  ydoc::Doc doc_;
  ydoc::Subscription sub_;
  bool applying_ = false;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  std::unique_ptr<asio::steady_timer> timer_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<Bytes>> outbox_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> editing_{false};
  std::atomic<bool> synced_{false};
  std::mutex doc_mutex_;  // the document: the device's thread edits it, the test reads it
  std::mutex mutex_;
  int next_seq_ = 0;
  std::map<int, int> next_seen_;
  std::map<std::pair<int, int>, Clock::time_point> seen_;
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

int runs() {
  if (const char* v = std::getenv("VARDEL_KILL_RUNS")) return std::max(1, std::atoi(v));
  return 20;
}

// A thread that does what the host's writer does, a small write to a file on the same disk and
// then a sleep of a millisecond, and notes how late each round ends: how long the machine held
// back a thread of this kind.
class StallProbe {
 public:
  explicit StallProbe(const fs::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        thread_([this] { loop(); }) {}
  ~StallProbe() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;

  // The longest stall of the rounds that ended in the `span` before `at`, counting the round
  // still under way at `at`.
  Clock::duration longest_before(Clock::time_point at, Clock::duration span) {
    std::lock_guard lk(mutex_);
    Clock::duration most = at > round_start_ + kRound ? at - round_start_ - kRound
                                                      : Clock::duration::zero();
    for (const auto& [ended, late] : rounds_) {
      if (ended >= at - span && ended <= at) most = std::max(most, late);
    }
    return most;
  }

 private:
  static constexpr auto kRound = 1ms;

  void loop() {
    const char bytes[64] = {};
    while (!stop_) {
      const auto start = Clock::now();
      {
        std::lock_guard lk(mutex_);
        round_start_ = start;
      }
      if (fd_ >= 0 && ::write(fd_, bytes, sizeof bytes) < 0) {
        // A failed write still took its time; the probe goes on.
      }
      std::this_thread::sleep_for(kRound);
      const auto end = Clock::now();
      std::lock_guard lk(mutex_);
      rounds_.emplace_back(end, std::max(Clock::duration::zero(), end - start - kRound));
      while (!rounds_.empty() && rounds_.front().first < end - 2s) rounds_.pop_front();
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Clock::time_point round_start_ = Clock::now();
  std::deque<std::pair<Clock::time_point, Clock::duration>> rounds_;
  std::thread thread_;
};

constexpr int kDevices = 3;
constexpr auto kWindow = 10ms;

// What one run saw.
struct RunResult {
  long relayed = 0;                      // edits received by a device before the run's window
  std::vector<std::string> window_lost;  // of those, the ones the disk did not keep
  std::vector<std::string> short_after_reconnect;
  Clock::duration allowance{};           // the machine's stall added to the window
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One run: three devices edit, the host is killed, restarted, a fresh device joins; then the
// devices reconnect and a late device joins. Fatal failures (a host that does not start, devices
// that do not sync) end the run through gtest.
void run_once(std::mt19937& rng, RunResult& result) {
  std::uniform_int_distribution<int> kill_after_ms(200, 700);
  TempDir tmp;
  const fs::path office = tmp.path() / "office", web = tmp.path() / "web";
  fs::create_directories(web);
  std::ofstream(web / "index.html") << "<home>";
  auto host = serve(office, web, tmp.path() / "host.log");
  ASSERT_TRUE(host) << "the host did not start";
  const std::string room = fmt::format("office:{}/board:default", host->office_id);

  std::vector<std::unique_ptr<Device>> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.push_back(std::make_unique<Device>(d));
    ASSERT_TRUE(devices.back()->connect(host->ws_port, room));
  }
  ASSERT_TRUE(wait_until([&] {
    for (auto& d : devices)
      if (!d->synced()) return false;
    return true;
  }, 5s));
  Clock::time_point killed;
  {
    StallProbe probe(tmp.path() / "probe");
    for (auto& d : devices) d->start_editing(1000us);
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(rng)));
    host->process->signal(SIGKILL);
    killed = Clock::now();
    result.allowance = probe.longest_before(killed, 200ms);
  }
  (void)host->process->wait(5s);
  for (auto& d : devices) d->stop_editing();
  for (auto& d : devices) d->disconnect();

  // What the disk kept: a fresh device joins the restarted host.
  host = serve(office, web, tmp.path() / "host.log");
  ASSERT_TRUE(host) << "the host did not start again";
  {
    Device fresh(7);
    ASSERT_TRUE(fresh.connect(host->ws_port, room));
    ASSERT_TRUE(wait_until([&] { return fresh.synced(); }, 5s));
    const auto window = kWindow + result.allowance;
    for (auto& d : devices) {
      for (const auto& [edit, when] : d->seen()) {
        if (when > killed - window) continue;
        ++result.relayed;
        if (!fresh.holds(edit.first, edit.second)) {
          result.window_lost.push_back(fmt::format(
              "edit {} of device {}, received {:.1f} ms before the kill (window {:.1f} ms), is "
              "not on the disk",
              edit.second, edit.first, ms(killed - when), ms(window)));
        }
      }
    }
  }

  // The devices come back with everything they hold.
  for (auto& d : devices) ASSERT_TRUE(d->connect(host->ws_port, room));
  ASSERT_TRUE(wait_until([&] {
    for (auto& d : devices)
      if (!d->synced()) return false;
    return true;
  }, 5s));
  Device late(6);
  ASSERT_TRUE(late.connect(host->ws_port, room));
  const bool whole = wait_until([&] {
    auto counts = late.counts(kDevices);
    for (int d = 0; d < kDevices; ++d)
      if (counts[d] < devices[d]->edits_made()) return false;
    return true;
  }, 10s);
  if (!whole) {
    auto counts = late.counts(kDevices);
    for (int d = 0; d < kDevices; ++d) {
      result.short_after_reconnect.push_back(
          fmt::format("device {} made {} edits; after the reconnect the board holds {}", d,
                      devices[d]->edits_made(), counts[d]));
    }
  }
  late.disconnect();
  for (auto& d : devices) d->disconnect();
  host->process->signal(SIGTERM);
  (void)host->process->wait(10s);
}

TEST(KillLoop, NoRelayedEditIsLostPastTheWindowAndNoneAfterTheDevicesReconnect) {
  std::mt19937 rng(std::random_device{}());
  const int total = runs();
  int retries_left = std::max(2, total / 10);
  int lost_in_window = 0, retried = 0;
  long relayed_total = 0;
  std::vector<Clock::duration> allowances;
  for (int run = 0; run < total; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    for (bool retry = false;; retry = true) {
      RunResult r;
      run_once(rng, r);
      if (HasFatalFailure()) return;
      relayed_total += r.relayed;
      allowances.push_back(r.allowance);
      for (const auto& line : r.short_after_reconnect) ADD_FAILURE() << line;
      if (r.window_lost.empty()) break;
      if (!retry && retries_left > 0 && r.short_after_reconnect.empty()) {
        --retries_left;
        ++retried;
        std::printf("run %d: %zu edits lost inside the window (first: %s); run again\n", run,
                    r.window_lost.size(), r.window_lost.front().c_str());
        continue;
      }
      lost_in_window += static_cast<int>(r.window_lost.size());
      for (const auto& line : r.window_lost) ADD_FAILURE() << line;
      break;
    }
  }
  EXPECT_EQ(lost_in_window, 0);
  EXPECT_GT(relayed_total, 0);
  std::sort(allowances.begin(), allowances.end());
  std::printf("%d runs (%d run again), %ld edits relayed before a run's window, %d lost; the "
              "machine's stalls widened the window by %.1f ms in the median run, %.1f ms at "
              "most\n",
              total, retried, relayed_total, lost_in_window,
              allowances.empty() ? 0.0 : ms(allowances[allowances.size() / 2]),
              allowances.empty() ? 0.0 : ms(allowances.back()));
}

}  // namespace
}  // namespace vardel
