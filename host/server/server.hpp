// The headless server's command line: its records, its command tree and its entry.
//
// `run_server_cli` is what the process runs after the mode word `serve`: it parses the words
// that follow, serves or runs an office sub-command, reports a failure once and returns the
// exit status. Everything else here is pure and may be called from any thread.
//
// Exit statuses: 0 clean stop, help, version, or a successful office sub-command; 75 stopped
// because the program file was replaced; 78 configuration or office directory; 69 port taken;
// 2 usage error or office held by another process; 1 anything else.
#pragma once

#include "backup/export.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "office/server_error.hpp"
#include "server/cli.hpp"

namespace vardel::server {

inline constexpr std::string_view kProgramName = "vardel-server";
inline constexpr std::string_view kVersion = "1.7.1";
inline constexpr std::string_view kTarget = "vardel_host::server";
// The environment variables that choose which log lines the server writes, and their colour
// style (the server's lines carry no colour, so the style changes nothing in them).
inline constexpr std::string_view kLogFilterVariable = "VARDEL_LOG";
inline constexpr std::string_view kLogStyleVariable = "VARDEL_LOG_STYLE";
// The office directory of the packaged system service.
inline constexpr std::string_view kServiceOfficeDir = "/var/lib/vardel/office";

// The failure of a server command (message and exit status) is the office module's
// `vardel::ServerError`, shared with the office helpers that word office failures.
using vardel::ServerError;

template <class T>
using ServerResult = tl::expected<T, ServerError>;

using vardel::ExportFormat;
using vardel::parse_export_format;
// The value check of --backup-format: `parse_export_format` of the text.
tl::expected<ExportFormat, std::string> parse_backup_format(std::string_view text);

// A whole number and one of the units s, m, h, d ("90s", " 2h ", "7d"), at least one second.
tl::expected<std::chrono::seconds, std::string> parse_backup_interval(std::string_view text);

// The options of one serve run. Paths keep the command line's bytes unchanged.
struct ServeArgs {
  std::optional<std::filesystem::path> office;
  bool create = false;
  bool wait = false;
  std::uint16_t http_port = 3883;
  std::uint16_t ws_port = 8080;
  std::optional<std::filesystem::path> web_root;
  bool no_mdns = false;
  std::optional<std::filesystem::path> log_file;
  bool restart_on_update = false;
  bool print_ready = false;
  std::optional<std::filesystem::path> backup_dir;
  std::chrono::seconds backup_every{86400};
  std::uint32_t backup_keep = 7;
  ExportFormat backup_format = ExportFormat::markdown;
  bool operator==(const ServeArgs&) const = default;
};

struct OfficeInfoCommand {
  std::optional<std::filesystem::path> office;
  bool operator==(const OfficeInfoCommand&) const = default;
};
struct OfficeRenameCommand {
  std::optional<std::filesystem::path> office;
  std::string name;
  bool operator==(const OfficeRenameCommand&) const = default;
};
struct OfficeImportCommand {
  std::optional<std::filesystem::path> from;
  std::optional<std::filesystem::path> into;
  bool replace = false;
  bool operator==(const OfficeImportCommand&) const = default;
};
using OfficeCommand = std::variant<OfficeInfoCommand, OfficeRenameCommand, OfficeImportCommand>;

struct ServeCommand {
  ServeArgs args;
  bool operator==(const ServeCommand&) const = default;
};
using ServerCommand = std::variant<ServeCommand, OfficeCommand>;

// The whole command line. `serve` holds the options given before any sub-command; they are at
// their defaults when a sub-command is used.
struct Cli {
  std::optional<ServerCommand> command;
  ServeArgs serve;
};

// Adds the fourteen serve options to `cmd`.
cli::Command define_serve_args(cli::Command cmd);
// Reads the serve options out of the matches of the level that holds them.
ServeArgs parse_serve_args(const cli::Matches& matches);
void office_subcommands(cli::Command& office);
cli::Command server_command();

// `args` are the words after the mode word `serve` (without a program name). On a stop (help,
// version or a usage error) the text to print, its stream and the status.
tl::expected<Cli, cli::Stop> parse_server_cli(const std::vector<std::string>& args,
                                              std::size_t width = 100);

// The process's server mode: parses, dispatches and returns the exit status.
std::uint8_t run_server_cli(const std::vector<std::string>& args);

}  // namespace vardel::server
