// The process entry: `vardel serve ...` is the headless server, anything else the desktop.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "entry.hpp"
#include "server/server.hpp"

namespace {

// The desktop application is not part of this build yet; say so plainly instead of starting
// a window that cannot work.
[[noreturn]] void run_desktop() {
  constexpr std::string_view kMessage =
      "This build of Vardel has no desktop window. Run \"vardel serve --help\" to serve an "
      "office to the local network.\n";
  (void)!::write(STDERR_FILENO, kMessage.data(), kMessage.size());
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (vardel::choose_mode(args) == vardel::Mode::server) {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    return vardel::server::run_server_cli(rest);
  }
  vardel::nvidia_dmabuf_workaround();
  run_desktop();
}
