/*
 * Turns the words of a command line into one run and one exit status. A command tree is built
 * first, with checks that turn option text into typed values; the words are matched against it and
 * the matches are copied into plain records, which pick the function to run. The option ids and
 * the types the checks store are an agreement between define_serve_args and parse_serve_args, so a
 * change to one needs the same change in the other. Failures come back as values and are written
 * out at the very end.
 */
#include "server/server.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "office/fsx.hpp"
#include "server/log_output.hpp"
#include "server/office_commands.hpp"
#include "server/serve.hpp"
#include "server/text.hpp"

namespace vardel::server {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Reads a signed 64-bit decimal integer the strict way: an optional sign, then digits, nothing
// else; the reasons are the usual ones users of such tools know.
tl::expected<std::int64_t, std::string> read_i64(std::string_view s) {
  if (s.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  // A sign alone, "+" or "-", has no digits and is refused here.
  if (i == s.size()) return tl::unexpected(std::string("invalid digit found in string"));
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    int d = c - '0';
    // Negative numbers are built downwards from zero, because the smallest 64-bit value has no
    // positive counterpart to negate.
    if (!negative) {
      // Tested before the multiplication, since signed overflow is undefined. With value
      // 922337203685477580, a digit of 7 gives exactly the maximum and passes, while 8 lowers the
      // limit to 922337203685477579 and is refused.
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
        return tl::unexpected(std::string("number too large to fit in target type"));
      value = value * 10 + d;
    } else {
      // The mirror case: from -922337203685477580 a digit of 8 reaches the minimum and passes, and
      // 9 is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10)
        return tl::unexpected(std::string("number too small to fit in target type"));
      value = value * 10 - d;
    }
  }
  return value;
}

// Builds a check with both bounds included, so "70000" for a port fails with "70000 is not in
// 0..=65535". The value is stored as std::int64_t whatever the range, and readers have to ask for
// that type before narrowing it.
cli::Check integer_in(std::int64_t lo, std::int64_t hi) {
  return [lo, hi](const std::string& text) -> tl::expected<std::any, std::string> {
    auto v = read_i64(text);
    if (!v) return tl::unexpected(v.error());
    if (*v < lo || *v > hi) return tl::unexpected(fmt::format("{} is not in {}..={}", *v, lo, hi));
    return std::any(*v);
  };
}

cli::Arg path_option(std::string id, std::string name, std::string value_name, std::string help) {
  cli::Arg a;
  a.id = std::move(id);
  a.kind = cli::ArgKind::path;
  a.long_name = std::move(name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

cli::Arg flag(std::string id, std::string name, std::string help) {
  cli::Arg a;
  a.id = std::move(id);
  a.kind = cli::ArgKind::flag;
  a.long_name = std::move(name);
  a.help = std::move(help);
  return a;
}

// The default is given as text, in the form a user would type, while the check defines the type
// that is stored.
cli::Arg value_option(std::string id, std::string name, std::string value_name, std::string help,
                      std::string default_text, cli::Check check) {
  cli::Arg a;
  a.id = std::move(id);
  a.kind = cli::ArgKind::value;
  a.long_name = std::move(name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.default_text = std::move(default_text);
  a.check = std::move(check);
  return a;
}

// An option that was not given becomes an empty optional, which leaves the choice of a default to
// the code that uses the path.
std::optional<std::filesystem::path> opt_path(const cli::Matches& m, const std::string& id) {
  if (const auto* p = m.get<std::filesystem::path>(id)) return *p;
  return std::nullopt;
}

// A flag with no stored value reads as false.
bool get_flag(const cli::Matches& m, const std::string& id) {
  const bool* b = m.get<bool>(id);
  return b && *b;
}

// write may take only part of the text, so the loop drops what was written and goes on: 60 of 100
// bytes accepted leaves 40 for the next call. A call interrupted by a signal is repeated.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a message that cannot be written is dropped
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

tl::expected<ExportFormat, std::string> parse_backup_format(std::string_view text) {
  return parse_export_format(text);
}

// Splits the trimmed text into leading digits and a unit, then multiplies. " 2h " becomes "2h",
// with n 2 and scale 3600, which gives 7200 seconds. Each refusal returns a message meant for the
// user.
tl::expected<std::chrono::seconds, std::string> parse_backup_interval(std::string_view text) {
  const std::string t(trim_white_space(text));
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  const auto not_whole = [&] { return fmt::format("{} is not a whole number and a unit.", t); };
  // Comes before the test for no digits, so "24" is told that it needs a unit, and so is text that
  // is empty after trimming. "h" goes on to the next test.
  if (digits == t.size()) return tl::unexpected(fmt::format("{} needs a unit: s, m, h or d.", t));
  if (digits == 0) return tl::unexpected(not_whole());
  const auto parsed = parse_decimal_u64(std::string_view(t).substr(0, digits));
  if (!parsed) return tl::unexpected(not_whole());
  const std::uint64_t n = *parsed;
  // Everything after the digits has to be the unit, so "1 h", "1.5h" and "1hr" are all refused
  // below.
  const std::string_view unit = std::string_view(t).substr(digits);
  std::uint64_t scale = 0;
  if (unit == "s")
    scale = 1;
  else if (unit == "m")
    scale = 60;
  else if (unit == "h")
    scale = 3600;
  else if (unit == "d")
    scale = 86400;
  else
    return tl::unexpected(fmt::format("{}: the unit is s, m, h or d.", t));
  if (n == 0) return tl::unexpected(std::string("A backup interval is longer than zero."));
  // Dividing first avoids a product that wraps around. For days the limit is 213503982334601: that
  // many pass, and one more is refused.
  if (n > kU64Max / scale) return tl::unexpected(not_whole());
  // Held as the count the option names; durations of the standard library are signed, and the
  // largest counts only ever mean "never in practice".
  const std::uint64_t secs = n * scale;
  // Products above the signed maximum are lowered to it, because the cast would otherwise turn
  // them into negative durations.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::seconds(static_cast<std::int64_t>(secs > kMax ? kMax : secs));
}

// Called for the top level and again for "serve", so both take the same options. parse_serve_args
// looks values up by the underscored ids, not by the dashed names. Defaults stand here as text and
// again in ServeArgs as values, such as "24h" and 86400 seconds, and the two have to stay equal.
cli::Command define_serve_args(cli::Command cmd) {
  // The upper bound is the largest 16-bit value, which lets parse_serve_args narrow the port
  // without changing it.
  auto port = integer_in(0, 65535);
  cmd.args.push_back(
      path_option("office", "office", "DIR",
                  "The office to serve. Without it: the office the Vardel app opened "
                  "last, else the app's own data directory"));
  cmd.args.push_back(
      flag("create", "create", "Make an office at DIR when DIR is missing or empty"));
  cmd.args.push_back(
      flag("wait", "wait", "When another Vardel has the office open, wait until it closes"));
  cmd.args.push_back(value_option(
      "http_port", "http-port", "PORT",
      "The port browsers open. A taken port is an error; 0 is any free port", "3883", port));
  cmd.args.push_back(value_option(
      "ws_port", "ws-port", "PORT",
      "The port boards sync over. A taken port is an error; 0 is any free port", "8080", port));
  cmd.args.push_back(
      path_option("web_root", "web-root", "DIR",
                  "The app to serve. Without it: the copy installed beside this program"));
  cmd.args.push_back(
      flag("no_mdns", "no-mdns", "Announce nothing over mDNS (for a machine that runs Avahi)"));
  cmd.args.push_back(
      path_option("log_file", "log-file", "PATH",
                  "Write the log to PATH instead of stderr. The server rotates it at 5 MB"));
  cmd.args.push_back(flag("restart_on_update", "restart-on-update",
                          "Exit with status 75 when this program's file is replaced, so a service "
                          "manager starts the new version"));
  cmd.args.push_back(
      flag("print_ready", "print-ready",
           "Print one VARDEL_HOST_SERVICES_READY line of JSON on stdout once serving"));
  cmd.args.push_back(path_option("backup_dir", "backup-dir", "DIR",
                                 "Back the office up into DIR on a schedule, each backup a "
                                 "directory of its own. DIR is never inside the office"));
  // Stores std::chrono::seconds, the type parse_serve_args asks for under this id.
  cmd.args.push_back(value_option("backup_every", "backup-every", "INTERVAL",
                                  "How often to back up, as 24h, 30m or 7d", "24h",
                                  [](const std::string& t) -> tl::expected<std::any, std::string> {
                                    auto v = parse_backup_interval(t);
                                    if (!v) return tl::unexpected(v.error());
                                    return std::any(*v);
                                  }));
  // The range starts at 1, so a count that keeps no backup at all is refused, and it ends at the
  // largest value that fits the 32-bit field.
  cmd.args.push_back(
      value_option("backup_keep", "backup-keep", "N",
                   "How many backups to keep. The server removes the oldest beyond that", "7",
                   integer_in(1, 4294967295LL)));
  cmd.args.push_back(
      value_option("backup_format", "backup-format", "FORMAT",
                   "markdown, which a person reads, or json, which Vardel could read back",
                   "markdown", [](const std::string& t) -> tl::expected<std::any, std::string> {
                     auto v = parse_backup_format(t);
                     if (!v) return tl::unexpected(v.error());
                     return std::any(*v);
                   }));
  cmd.environment.emplace_back(
      std::string(kLogFilterVariable),
      "Which log lines to write: a level (error, warn, info, debug, trace or off), then any "
      "target=level pairs, separated by commas [default: info]");
  return cmd;
}

// Reads only the level it is given, so the caller decides whether that is the top level or
// "serve". Where a value is absent, the default in ServeArgs stays.
ServeArgs parse_serve_args(const cli::Matches& m) {
  ServeArgs a;
  a.office = opt_path(m, "office");
  a.create = get_flag(m, "create");
  a.wait = get_flag(m, "wait");
  // The check stored a 64-bit integer within 0 to 65535, so the cast keeps its value.
  if (const auto* v = m.get<std::int64_t>("http_port"))
    a.http_port = static_cast<std::uint16_t>(*v);
  if (const auto* v = m.get<std::int64_t>("ws_port")) a.ws_port = static_cast<std::uint16_t>(*v);
  a.web_root = opt_path(m, "web_root");
  a.no_mdns = get_flag(m, "no_mdns");
  a.log_file = opt_path(m, "log_file");
  a.restart_on_update = get_flag(m, "restart_on_update");
  a.print_ready = get_flag(m, "print_ready");
  a.backup_dir = opt_path(m, "backup_dir");
  if (const auto* v = m.get<std::chrono::seconds>("backup_every")) a.backup_every = *v;
  if (const auto* v = m.get<std::int64_t>("backup_keep"))
    a.backup_keep = static_cast<std::uint32_t>(*v);
  if (const auto* v = m.get<ExportFormat>("backup_format")) a.backup_format = *v;
  return a;
}

void office_subcommands(cli::Command& office) {
  cli::Command info;
  info.name = "info";
  info.about = "Print an office's id, name, path, case files and size on disk";
  info.args.push_back(path_option("office", "office", "DIR", ""));

  cli::Command rename;
  rename.name = "rename";
  rename.about = "Give an office a new name";
  rename.args.push_back(path_option("office", "office", "DIR", ""));
  cli::Arg name;
  name.id = "name";
  name.kind = cli::ArgKind::positional;
  name.value_name = "NAME";
  // With the name required, the empty-string fallback in parse_server_cli is not the normal path.
  name.required = true;
  rename.args.push_back(name);

  cli::Command import;
  import.name = "import";
  import.about = "Copy an office in for the service to serve. It never deletes anything";
  import.args.push_back(path_option("from", "from", "DIR",
                                    "The office to copy. Without it: the office the Vardel app "
                                    "opened last for the account that ran sudo"));
  import.args.push_back(path_option(
      "into", "into", "DIR",
      "Where the copy goes. Without it: the Linux service's office, /var/lib/vardel/office"));
  import.args.push_back(
      flag("replace", "replace",
           "Rename an office already there to <DIR>.before-import-<time> and import in its place"));

  // parse_server_cli tests for "info" and "rename" and takes anything else as "import", so a
  // further sub-command needs its own branch there.
  office.subcommands = {std::move(info), std::move(rename), std::move(import)};
}

cli::Command server_command() {
  cli::Command top;
  top.name = std::string(kProgramName);
  top.about = "Serve one Vardel office to the local network, with no window.";
  top.version = std::string(kVersion);
  top.args_conflict_with_subcommands = true;
  // With the options on both levels, "--wait" and "serve --wait" lead to the same settings.
  top = define_serve_args(std::move(top));

  cli::Command serve;
  serve.name = "serve";
  serve.about = "Serve one office until stopped. The default";
  serve = define_serve_args(std::move(serve));

  cli::Command office;
  office.name = "office";
  office.about = "Look at, rename or import an office while nothing serves it";
  // parse_server_cli follows m->sub->sub without a test, so it relies on the parser refusing
  // "office" with nothing after it.
  office.subcommand_required = true;
  office_subcommands(office);

  top.subcommands = {std::move(serve), std::move(office)};
  return top;
}

tl::expected<Cli, cli::Stop> parse_server_cli(const std::vector<std::string>& args,
                                              std::size_t width) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // The parser expects a program name in front, which args does not contain.
  argv.emplace_back(kProgramName);
  argv.insert(argv.end(), args.begin(), args.end());
  const cli::Command tree = server_command();
  auto m = cli::parse(tree, argv, width);
  if (!m) return tl::unexpected(std::move(m.error()));
  Cli out;
  // Filled in every case. When no sub-command is given, command stays empty and run_server_cli
  // serves with these options.
  out.serve = parse_serve_args(*m);
  if (m->subcommand == "serve") {
    out.command = ServeCommand{parse_serve_args(*m->sub)};
  } else if (m->subcommand == "office") {
    const cli::Matches& o = *m->sub->sub;
    if (m->sub->subcommand == "info") {
      out.command = OfficeCommand{OfficeInfoCommand{opt_path(o, "office")}};
    } else if (m->sub->subcommand == "rename") {
      const auto* name = o.get<std::string>("name");
      out.command = OfficeCommand{OfficeRenameCommand{opt_path(o, "office"), name ? *name : ""}};
    } else {
      out.command = OfficeCommand{
          OfficeImportCommand{opt_path(o, "from"), opt_path(o, "into"), get_flag(o, "replace")}};
    }
  }
  return out;
}

namespace {

// Runs the server and turns its outcome into the exit status: true, a replaced program file, gives
// 75 and false gives 0. A failure keeps the status its error carries.
std::uint8_t serve_and_report(const ServeArgs& args) {
  auto outcome = serve_main(args);
  if (outcome) return *outcome ? 75 : 0;
  const ServerError& e = outcome.error();
  const bool logging_on = server_log_max_level() > 0;
  if (logging_on) log::error(kTarget, "{}", e.message);
  // The logger has already put the message on stderr only if no log file is set and error lines
  // are enabled for this target. With --log-file the message goes to the log and also to stderr;
  // with logging off it goes to stderr alone.
  const bool logger_wrote_stderr =
      !args.log_file && logging_on && log::enabled(log::Level::error, kTarget);
  if (!logger_wrote_stderr) write_all(STDERR_FILENO, e.message + "\n");
  return e.exit_status;
}

// Picks the function by the type held in the variant. The last branch uses from, into and replace,
// so a new command type without those fields does not compile until it gets its own branch.
// Failures are written straight to stderr, not through the log.
std::uint8_t office_and_report(const OfficeCommand& cmd) {
  ServerResult<void> r = std::visit(
      [](const auto& c) -> ServerResult<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, OfficeInfoCommand>) {
          return office_info_command(c.office);
        } else if constexpr (std::is_same_v<T, OfficeRenameCommand>) {
          return office_rename_command(c.office, c.name);
        } else {
          return office_import_command(c.from, c.into, c.replace);
        }
      },
      cmd);
  if (r) return 0;
  write_all(STDERR_FILENO, r.error().message + "\n");
  return r.error().exit_status;
}

}  // namespace

std::uint8_t run_server_cli(const std::vector<std::string>& args) {
  auto parsed = parse_server_cli(args, cli::terminal_width());
  if (!parsed) {
    // Help and version arrive here as well as usage errors; the stop itself says which stream and
    // status apply.
    const cli::Stop& stop = parsed.error();
    write_all(stop.to_stdout ? STDOUT_FILENO : STDERR_FILENO, stop.text);
    return static_cast<std::uint8_t>(stop.status);
  }
  // No sub-command means serving with the top-level options.
  if (!parsed->command) return serve_and_report(parsed->serve);
  if (const auto* s = std::get_if<ServeCommand>(&*parsed->command))
    return serve_and_report(s->args);
  // The variant has two alternatives and the first was ruled out above, so this get cannot throw.
  return office_and_report(std::get<OfficeCommand>(*parsed->command));
}

}  // namespace vardel::server
