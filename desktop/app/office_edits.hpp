// The commands that change what the program knows of one office: take it off the register, or
// change its name, shade or cabinet pattern in its `office.json` (and, for the office open in the
// window, in the live manifest the host reports from).
//
// Each runs as its own task; failures are the sentences the page shows. The register is changed
// only through `update_office_register` and `office.json` only through `update_office_manifest`,
// so an edit running beside a switch or another edit never loses the other's change. None of
// these takes `runtime_lock`.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands.hpp"
#include "app/server_state.hpp"

namespace vardel::desktop {

inline constexpr std::size_t kShadeMaxBytes = 32;

// The stored value: trimmed, none when empty or absent; or the refusal sentence.
Result<std::optional<std::string>, std::string> checked_cabinet(const std::optional<std::string>& value);
Result<std::optional<std::string>, std::string> checked_shade(const std::optional<std::string>& value);

boost::asio::awaitable<CommandOutcome> forget_office(ServerState& state, std::string id);
boost::asio::awaitable<CommandOutcome> set_office_cabinet(ServerState& state, std::string id,
                                                          std::optional<std::string> cabinet);
boost::asio::awaitable<CommandOutcome> set_office_shade(ServerState& state, std::string id,
                                                        std::optional<std::string> shade);
boost::asio::awaitable<CommandOutcome> rename_office(ServerState& state, std::string id, std::string name);

}  // namespace vardel::desktop
