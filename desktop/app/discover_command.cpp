#include "app/discover_command.hpp"

#include <fmt/format.h>

#include "mdns/mdns.hpp"
#include "runtime/runtime.hpp"

namespace vardel::desktop {

boost::asio::awaitable<CommandOutcome> discover_hosts(const HostServices& host) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!host.mdns) co_return out;
  // The job shares the slot, so a host closing meanwhile cannot take it from under the browse.
  auto job = [slot = host.mdns] { return browse_hosts(*slot); };
  auto found = co_await runtime::spawn_blocking(job);
  if (!found) co_return tl::unexpected(fmt::format("discover task failed: {}", found.error().text()));
  for (const DiscoveredHost& h : *found) out.push_back(discovered_host_json(h));
  co_return out;
}

void install_discover_command(Dispatcher& dispatcher, ServerState& state) {
  dispatcher.set_body("discover_hosts", [&state](nlohmann::ordered_json) { return discover_hosts(state.host); });
}

}  // namespace vardel::desktop
