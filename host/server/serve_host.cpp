/*
 * Puts the host library behind the ServingHost interface. start_serving_host builds the services,
 * starts the host with them, and on success moves both the services and the resulting facts into a
 * HostRun, which then passes each call on to the library. A failed start is turned by start_error
 * into a message and an exit status.
 */
#include "server/serve_host.hpp"

#include <fmt/format.h>

#include "http/host.hpp"
#include "http/session.hpp"

namespace vardel::server {
namespace {

class HostRun final : public ServingHost {
 public:
  HostRun(HostServices services, HostFacts facts)
      : services_(std::move(services)), facts_(std::move(facts)) {}

  std::uint16_t http_port() const override { return facts_.http_port; }
  std::uint16_t ws_port() const override { return facts_.ws_port; }
  bool has_mdns() const override { return services_.mdns != nullptr; }

  boost::asio::awaitable<void> stop_mdns() override {
    // Qualified because the member of the same name hides the namespace function. Without mDNS
    // services there is nothing to withdraw.
    if (services_.mdns) vardel::stop_mdns(*services_.mdns);
    co_return;
  }

  boost::asio::awaitable<bool> close(std::chrono::milliseconds deadline) override {
    auto r = co_await close_host(deadline, services_);
    // The reason for a failed close is dropped here; the serve loop learns only whether it
    // succeeded.
    co_return r.has_value();
  }

  void unpublish() override { (void)publish_host_facts(services_, std::nullopt); }

  boost::asio::awaitable<void> run_backups(BackupPlan plan) override {
    // Named first: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto schedule = run_backup_schedule(std::move(plan), services_, facts_);
    co_await std::move(schedule);
  }

 private:
  HostServices services_;
  HostFacts facts_;
};

ServerError start_error(const HostStartError& e) {
  if (const auto* p = std::get_if<HostStartError::Prepare>(&e.v)) {
    // Other preparation failures fall through to the general message and status 1.
    if (p->error.is_permission_denied())
      return ServerError{fmt::format("Cannot use {}: {}.", p->path.string(), p->error.text()), 78};
  }
  if (const auto* p = std::get_if<HostStartError::PortInUse>(&e.v)) {
    return ServerError{fmt::format("Port {} is in use. Stop what is using it, or pass {}.", p->port,
                                   p->listener == ListenerKind::http ? "--http-port" : "--ws-port"),
                       69};
  }
  return ServerError{format_host_start_error(e), 1};
}

}  // namespace

boost::asio::awaitable<ServerResult<std::unique_ptr<ServingHost>>> start_serving_host(
    boost::asio::any_io_executor runtime, runtime::EventLoops* loops,
    const std::filesystem::path& web_root, OpenOffice& office, const ServeArgs& args) {
  HostServices services = args.no_mdns ? new_host_services_without_mdns(runtime)
                                       : new_host_services(runtime, /*auto_addresses=*/true);
  // Must be set before start_host, which receives these services.
  services.sync_loops = loops;
  auto facts = co_await start_host(web_root, services, office, args.http_port, args.ws_port,
                                   /*strict=*/true);
  if (!facts) co_return tl::unexpected(start_error(facts.error()));
  // Services and facts are moved only after the start has succeeded, and from here the HostRun
  // owns them. The backup schedule is handed these same members, so the HostRun must stay alive
  // while it runs.
  co_return std::unique_ptr<ServingHost>(new HostRun(std::move(services), std::move(*facts)));
}

std::vector<std::string> serving_addresses() { return local_ipv4_addresses(); }

}  // namespace vardel::server
