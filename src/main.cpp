// The process entry: `vardel serve ...` is the headless server, anything else the desktop.
#include <string>
#include <vector>

#include "entry.hpp"
#include "run.hpp"
#include "server/server.hpp"

// The allocator's settings, read by jemalloc as it starts (MALLOC_CONF in the environment is
// read after them and wins; the sanitizer builds, on the system allocator, ignore them).
// - Four arenas rather than four per core: every arena keeps part-filled pages of each size
//   class, and the few hundred small blocks of an idle room spread over dozens of arenas leave
//   about 2 KiB more of such pages behind per room. The event loops and the pool rarely contend
//   for an arena: each thread allocates from its own cache first.
// - Blocks up to 1 KiB are carved from runs of one page instead of up to seven: a thousand
//   databases opened and closed at once leave a few long-lived blocks scattered over the runs
//   their churn used, and each such block keeps its whole run resident. Larger blocks keep the
//   allocator's own runs: one page holds a single block of 2.5 or 3.5 KiB, and at the peak of a
//   thousand open databases such pages wasted megabytes, each with a record of its own that the
//   allocator keeps for good, while hardly any of these blocks outlive their database.
// - Smaller per-thread caches (32 blocks of a small size, 4 of a large one, instead of up to
//   200 and 20): an event loop that let its rooms go keeps what its cache holds, and the runs
//   under it, until it allocates again.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "narenas:4,slab_sizes:1-1024:1,tcache_nslots_small_max:32,tcache_nslots_large:4";
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (vardel::choose_mode(args) == vardel::Mode::server) {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    return vardel::server::run_server_cli(rest);
  }
  vardel::nvidia_dmabuf_workaround();
  return vardel::desktop::run_desktop(argc, argv);
}
