// The process entry: `vardel serve ...` is the headless server, anything else the desktop.
#include <string>
#include <vector>

#include "entry.hpp"
#include "run.hpp"
#include "server/server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (vardel::choose_mode(args) == vardel::Mode::server) {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    return vardel::server::run_server_cli(rest);
  }
  vardel::nvidia_dmabuf_workaround();
  return vardel::desktop::run_desktop(argc, argv);
}
