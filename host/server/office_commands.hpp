// The office sub-commands of the server's command line: `office info`, `office rename` and
// `office import`. They run on the main thread alone, with no logger and no runtime, write their
// results to standard output and return the failure for the caller to print.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "server/server.hpp"

namespace vardel::server {

ServerResult<void> office_info_command(const std::optional<std::filesystem::path>& office);
ServerResult<void> office_rename_command(const std::optional<std::filesystem::path>& office,
                                         const std::string& name);
ServerResult<void> office_import_command(const std::optional<std::filesystem::path>& from,
                                         const std::optional<std::filesystem::path>& into,
                                         bool replace);

}  // namespace vardel::server
