// Benchmark of the CRDT core on a sequential editing trace, in the form the Node runner
// (run.mjs) prepares: a binary file of transactions of [pos, del, text] patches.
//
//   ydoc_bench trace TRACE.bin OUT_DIR   type, replay, encode and load; writes updates + snapshot
//   ydoc_bench load SNAPSHOT.bin         loads a snapshot and reports the memory it takes
//
// Results are printed as one JSON object per line.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ydoc/ydoc.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::vector<std::uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
}

void write_file(const std::string& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Resident set size and its peak, in KiB, from /proc/self/status.
std::pair<long, long> rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

struct Patch {
  std::uint32_t pos, del;
  std::string ins;
};

std::vector<std::vector<Patch>> read_trace(const std::string& p) {
  auto b = read_file(p);
  std::size_t i = 0;
  auto u32 = [&]() {
    std::uint32_t v =
        static_cast<std::uint32_t>(b[i]) | (static_cast<std::uint32_t>(b[i + 1]) << 8) |
        (static_cast<std::uint32_t>(b[i + 2]) << 16) | (static_cast<std::uint32_t>(b[i + 3]) << 24);
    i += 4;
    return v;
  };
  std::vector<std::vector<Patch>> txns;
  std::uint32_t n = u32();
  txns.reserve(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    std::uint32_t m = u32();
    std::vector<Patch> ps;
    for (std::uint32_t k = 0; k < m; ++k) {
      Patch p2;
      p2.pos = u32();
      p2.del = u32();
      std::uint32_t len = u32();
      p2.ins.assign(reinterpret_cast<const char*>(&b[i]), len);
      i += len;
      ps.push_back(std::move(p2));
    }
    txns.push_back(std::move(ps));
  }
  return txns;
}

int run_trace(const std::string& trace, const std::string& out_dir) {
  auto txns = read_trace(trace);
  std::vector<std::vector<std::uint8_t>> updates;
  updates.reserve(txns.size());
  auto t0 = Clock::now();
  std::string final_text;
  {
    ydoc::Doc doc(1);
    auto text = doc.text("text");
    auto sub = doc.observe_update_v1(
        [&](std::span<const std::uint8_t> u) { updates.emplace_back(u.begin(), u.end()); });
    for (auto& ps : txns) {
      auto t = doc.transact();
      for (auto& p : ps) {
        if (p.del) (void)text.remove(p.pos, p.del);
        if (!p.ins.empty()) (void)text.insert(p.pos, p.ins);
      }
    }
    double type_ms = ms_since(t0);
    final_text = text.to_string();
    std::printf("{\"step\":\"type\",\"ms\":%.1f,\"updates\":%zu,\"length\":%zu}\n", type_ms,
                updates.size(), final_text.size());
  }
  // Replay the recorded updates one by one, as a room loads its update log.
  t0 = Clock::now();
  ydoc::Doc replayed(2);
  for (auto& u : updates) {
    auto r = replayed.apply_update_v1(u);
    if (!r) {
      std::fprintf(stderr, "replay failed: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  double replay_ms = ms_since(t0);
  bool replay_ok = replayed.get_text("text")->to_string() == final_text;
  std::printf("{\"step\":\"replay\",\"ms\":%.1f,\"ok\":%s}\n", replay_ms,
              replay_ok ? "true" : "false");
  t0 = Clock::now();
  auto snapshot = replayed.full_state_v1();
  double encode_ms = ms_since(t0);
  std::printf("{\"step\":\"encode\",\"ms\":%.1f,\"bytes\":%zu}\n", encode_ms, snapshot.size());
  t0 = Clock::now();
  ydoc::Doc loaded(3);
  (void)loaded.apply_update_v1(snapshot);
  double load_ms = ms_since(t0);
  bool load_ok = loaded.get_text("text")->to_string() == final_text;
  std::printf("{\"step\":\"load\",\"ms\":%.1f,\"ok\":%s}\n", load_ms, load_ok ? "true" : "false");
  write_file(out_dir + "/cpp-snapshot.bin", snapshot);
  std::ofstream f(out_dir + "/cpp-final.txt", std::ios::binary);
  f << final_text;
  return replay_ok && load_ok ? 0 : 1;
}

int run_load(const std::string& snap_path) {
  auto snap = read_file(snap_path);
  auto before = rss_kib();
  auto heap_before = mallinfo2();
  ydoc::Doc doc(3);
  auto r = doc.apply_update_v1(snap);
  snap.clear();
  snap.shrink_to_fit();
  auto after = rss_kib();
  auto heap_after = mallinfo2();
  // What stays resident once the allocator hands back the pages that loading used only briefly.
  malloc_trim(0);
  auto trimmed = rss_kib();
  // Heap bytes the document holds (allocations in use, mmapped blocks included).
  long heap_kib = static_cast<long>((heap_after.uordblks + heap_after.hblkhd) -
                                    (heap_before.uordblks + heap_before.hblkhd)) /
                  1024;
  std::printf(
      "{\"step\":\"memory\",\"ok\":%s,\"rss_kib\":%ld,\"rss_delta_kib\":%ld,\"peak_rss_kib\":%ld,"
      "\"heap_kib\":%ld,\"trimmed_rss_delta_kib\":%ld,\"length\":%zu}\n",
      r ? "true" : "false", after.first, after.first - before.first, after.second, heap_kib,
      trimmed.first - before.first, doc.get_text("text")->length());
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "trace") return run_trace(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "load") return run_load(argv[2]);
  std::cerr << "usage: ydoc_bench trace TRACE.bin OUT_DIR | ydoc_bench load SNAPSHOT.bin\n";
  return 2;
}
