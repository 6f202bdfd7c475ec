// The host as the serve loop drives it: started once for the open office with strict ports,
// stopped in order at the end. Keeps the serve loop's steps apart from the host's own types.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backup/run.hpp"
#include "runtime/loops.hpp"
#include "office/office.hpp"
#include "server/server.hpp"

namespace vardel::server {

class ServingHost {
 public:
  virtual ~ServingHost() = default;
  virtual std::uint16_t http_port() const = 0;
  virtual std::uint16_t ws_port() const = 0;
  virtual bool has_mdns() const = 0;
  // Withdraws the mDNS announcement; failures are only logged.
  virtual boost::asio::awaitable<void> stop_mdns() = 0;
  // Within `deadline`: stops the HTTP server, then the sync server, and persists every open
  // room. False when the deadline passed first; what is left winds down on its own.
  virtual boost::asio::awaitable<bool> close(std::chrono::milliseconds deadline) = 0;
  // Publishes that no host runs any more.
  virtual void unpublish() = 0;
  // The backups of `plan`, one every interval, against this host's rooms. Never completes;
  // cancelling the awaiting task ends it wherever it stands. The host must outlive it.
  virtual boost::asio::awaitable<void> run_backups(BackupPlan plan) = 0;
};

// Starts the host for `office` on the ports of `args` (0: any free port; a taken port is an
// error), with mDNS unless --no-mdns. The failure is worded for the user: 78 for a permission
// problem preparing the office, 69 for a taken port naming its option, 1 otherwise.
// `runtime` runs the servers' tasks, `loops` (which outlive the host) the sync connections.
boost::asio::awaitable<ServerResult<std::unique_ptr<ServingHost>>> start_serving_host(
    boost::asio::any_io_executor runtime, runtime::EventLoops* loops,
    const std::filesystem::path& web_root, OpenOffice& office, const ServeArgs& args);

// This machine's IPv4 addresses without loopback, sorted, without duplicates.
std::vector<std::string> serving_addresses();

}  // namespace vardel::server
