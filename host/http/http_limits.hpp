// The limits the HTTP server puts on what one peer may hold: how long it may take to send a
// request, and how many uploads and seeded case files run at once.
//
// The time limits are those of well-kept servers: a request head must arrive whole within 10 s of
// the connection opening (or of its first byte after an idle spell), a body may pause at most
// 30 s between two reads, and an idle persistent connection is closed after 75 s. A peer that
// trickles its head, stalls its upload or keeps sockets open unused thereby loses its connection
// instead of holding the host's resources.
//
// At most `uploads_at_once` uploads and `seeds_at_once` seeded case files are handled at once;
// any further one is answered 503 {"error":"busy"} with Retry-After, before its body is read.
//
// Plain values; tests give shorter ones.
#pragma once

#include <chrono>
#include <cstddef>

namespace vardel {

struct HttpLimits {
  std::chrono::milliseconds head_time{10'000};
  std::chrono::milliseconds body_pause{30'000};
  std::chrono::milliseconds idle_time{75'000};
  std::size_t uploads_at_once = 64;
  // A seeded case file costs several times its update in memory while the board is made from it
  // (the decoded document, its snapshot and the stored log); they are rare, so one at a time.
  std::size_t seeds_at_once = 1;
};

}  // namespace vardel
