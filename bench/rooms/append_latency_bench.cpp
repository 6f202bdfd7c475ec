// Relay-to-disk window of the room store: how long after an update is relayed (the persistence
// observer runs right after the broadcast one) its append has committed. Three writers each
// apply an edit every millisecond to one room for a few seconds, in four cases: a room that two
// peers share (its database open); a room that was only read (statistics, a backup) and is then
// joined by two peers, editing at once while its database is opened ahead; a room that one peer
// opened alone, whose database its open closed again; and a room written without any peer (a
// seeded case file). In the last two the first write opens the database while the appends behind
// it wait and then go in one batch.
//
//   vardel_append_latency_bench [seconds per case, default 5]
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <ydoc/ydoc.hpp>

#include "rooms/room.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Latencies {
  std::mutex mutex;
  std::deque<Clock::time_point> relayed;  // in queue order
  std::vector<double> ms;
};

asio::awaitable<void> writer(vardel::SharedAwareness aw, int id, Clock::time_point end, Latencies& lat) {
  ydoc::Doc local(static_cast<std::uint64_t>(100 + id));
  auto map = local.map("w" + std::to_string(id));
  int seq = 0;
  auto next = Clock::now();
  while (Clock::now() < end) {
    const auto before = local.state_vector_v1();
    map.set(std::to_string(seq), seq);
    ++seq;
    auto diff = local.diff_v1(before);
    {
      auto w = co_await aw->write();
      std::lock_guard lk(lat.mutex);
      lat.relayed.push_back(Clock::now());
      (void)w->doc.apply_update_v1(*diff);
    }
    next += 1ms;
    const auto now = Clock::now();
    if (next > now) co_await vardel::runtime::sleep_for(next - now);
  }
}

struct Result {
  std::size_t updates = 0;
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

enum class Case { shared, read_then_joined, alone, written_unjoined };

Result run_case(Case c, std::chrono::seconds length) {
  asio::thread_pool ctx(4);
  const auto tmp = std::filesystem::temp_directory_path() / ("vardel-append-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  vardel::SyncServerState state(ctx.get_executor());
  Latencies lat;
  auto body = [&]() -> asio::awaitable<void> {
    auto room = co_await vardel::open_room(vardel::RoomKind::board("bench"), state.rooms, tmp,
                                           state.degraded, c == Case::shared || c == Case::alone);
    if (!room) co_return;
    std::shared_ptr<vardel::RoomStore> store;
    vardel::SharedAwareness aw;
    {
      auto g = co_await (*room)->lock();
      store = g->store;
      aw = g->awareness;
    }
    store->after_append_for_test = [&lat](std::uint64_t count) {
      const auto now = Clock::now();
      std::lock_guard lk(lat.mutex);
      for (std::uint64_t i = 0; i < count && !lat.relayed.empty(); ++i) {
        lat.ms.push_back(std::chrono::duration<double, std::milli>(now - lat.relayed.front()).count());
        lat.relayed.pop_front();
      }
    };
    if (c == Case::shared) co_await vardel::join_room(*room);
    if (c == Case::read_then_joined) {
      co_await vardel::join_room(*room);
      co_await vardel::join_room(*room);
    }
    if (c == Case::shared || c == Case::alone) co_await vardel::runtime::sleep_for(100ms);  // settled
    const auto end = Clock::now() + length;
    std::vector<std::future<void>> writers;
    for (int i = 0; i < 3; ++i)
      writers.push_back(asio::co_spawn(asio::make_strand(ctx.get_executor()), writer(aw, i, end, lat),
                                       asio::use_future));
    for (auto& w : writers) {
      while (w.wait_for(0s) != std::future_status::ready) co_await vardel::runtime::sleep_for(10ms);
    }
    while (store->appends_in_flight.load() > 0) co_await vardel::runtime::sleep_for(5ms);
    store->after_append_for_test = nullptr;
  };
  asio::co_spawn(asio::make_strand(ctx.get_executor()), body(), asio::use_future).get();
  ctx.stop();
  ctx.join();
  std::filesystem::remove_all(tmp);
  Result r;
  auto& v = lat.ms;
  std::sort(v.begin(), v.end());
  r.updates = v.size();
  if (v.empty()) return r;
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  r.p50 = at(0.5);
  r.p99 = at(0.99);
  r.p999 = at(0.999);
  r.max = v.back();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  std::printf("| room | updates | p50 ms | p99 ms | p99.9 ms | max ms |\n|---|---|---|---|---|---|\n");
  const std::pair<Case, const char*> cases[] = {
      {Case::shared, "shared by two peers (database open)"},
      {Case::read_then_joined, "read, then joined by two peers and edited at once"},
      {Case::alone, "opened by one peer (first write opens it)"},
      {Case::written_unjoined, "written without a peer (first write opens it)"}};
  for (const auto& [c, name] : cases) {
    Result r = run_case(c, length);
    std::printf("| %s | %zu | %.3f | %.3f | %.3f | %.3f |\n", name, r.updates, r.p50, r.p99, r.p999, r.max);
  }
  return 0;
}
