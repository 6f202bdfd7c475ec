// `discover_hosts`: the other hosts that announce themselves on the local network.
//
// The browse blocks one thread of the blocking pool for about three seconds, never a thread of
// the runtime. This process's own announcement is never listed. Names and versions come from any
// device on the network and are passed on as received: the page shows them as text only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/commands.hpp"
#include "app/server_state.hpp"
#include "http/host.hpp"

namespace vardel::desktop {

// An array of discovered hosts (possibly empty; at once when the services carry no mDNS slot),
// or "discover task failed: {}" when the browse's own task failed.
boost::asio::awaitable<CommandOutcome> discover_hosts(const HostServices& host);

// `state` must outlive every call.
void install_discover_command(Dispatcher& dispatcher, ServerState& state);

}  // namespace vardel::desktop
