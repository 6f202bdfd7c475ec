// The desktop's `discover_hosts` run in a process of its own, so that the discovery tests can
// place it in a network namespace. Prints one JSON line: the command's answer (`answer`, or
// `error`), how long it took (`ms`), and the HTTP port of this process's own host when it made
// one (`ownPort`).
//
//   vardel_discover_tool browse          no host of its own: the browse makes its own responder
//   vardel_discover_tool host-and-browse a host announced first, then the browse
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "app/discover_command.hpp"
#include "common/json.hpp"
#include "http/host.hpp"
#include "office/office.hpp"
#include "test_util.hpp"
#include "server_fixture.hpp"

namespace {

using namespace vardel;
using namespace vardel::desktop;
using json = nlohmann::ordered_json;

int run(bool with_host) {
  test::IoThreads threads{4};
  test::TempDir dir;
  test::write_file(dir.path() / "web" / "index.html", "<home>");
  test::write_file(dir.path() / "web" / "200.html", "<shell>");
  ServerState state(new_host_services(threads.executor(), false), RuntimeSettings{0, 0});
  std::optional<OpenOffice> office;
  json line = json::object();
  if (with_host) {
    auto opened = open_office(dir.path() / "office", std::string("Neighbour"));
    if (!opened) return 2;
    office.emplace(std::move(*opened));
    auto started = test::run_on(threads.executor(), start_host(dir.path() / "web", state.host, *office, 0, 0, false));
    if (!started) return 3;
    if (!state.host.mdns->registered()) return 4;
    line["ownPort"] = started->http_port;
  }

  Dispatcher dispatcher(threads.executor());
  install_discover_command(dispatcher, state);
  std::promise<CommandOutcome> answered;
  const auto start = std::chrono::steady_clock::now();
  dispatcher.invoke("discover_hosts", json(nullptr), [&](CommandOutcome r) { answered.set_value(std::move(r)); });
  CommandOutcome outcome = answered.get_future().get();
  line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (outcome) {
    line["answer"] = *outcome;
  } else {
    line["error"] = outcome.error();
  }
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  if (with_host) (void)test::run_on(threads.executor(), close_host(std::chrono::seconds(8), state.host));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "browse") return run(false);
  if (mode == "host-and-browse") return run(true);
  std::fprintf(stderr, "usage: %s browse|host-and-browse\n", argv[0]);
  return 64;
}
