/*
 * Runs backup_folders for the page and folds its result, or the first check that fails, into one
 * CommandOutcome.
 */
#include "app/backup_command.hpp"

#include "backup/run.hpp"

namespace vardel::desktop {

boost::asio::awaitable<CommandOutcome> backup_all_folders(HostServices& host, std::string format, std::string target_dir) {
  std::optional<HostFacts> facts = running_host_facts(host);
  if (!facts) co_return tl::unexpected(std::string(kHostNotStarted));
  auto chosen = parse_export_format(format);
  if (!chosen) co_return tl::unexpected(std::move(chosen.error()));
  std::filesystem::path target(target_dir);
  auto run = co_await backup_folders(host, *facts, std::move(target), *chosen);
  if (!run) co_return tl::unexpected(std::move(run.error()));
  co_return backup_result_json(*run);
}

void install_backup_command(Dispatcher& dispatcher, ServerState& state) {
  // Both keys can be read without a test here: check_arguments has already refused a call in which
  // either is missing or not text.
  dispatcher.set_body("backup_all_folders", [&state](nlohmann::ordered_json args) {
    return backup_all_folders(state.host, args["format"].get<std::string>(), args["targetDir"].get<std::string>());
  });
}

}  // namespace vardel::desktop
