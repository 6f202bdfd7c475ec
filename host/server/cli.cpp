/*
 * Walks an argument list against a tree of commands and lays out the help and error texts that
 * parsing can stop with. parse() starts a Parser at the root; command() moves an index along the
 * words and calls itself for a sub-command, which then owns the rest of the line. Option values,
 * typed or defaulted, go through store(), so both end up with the same type. Help pages and usage
 * errors travel alike, as a Stop on the error side that each level hands up unchanged.
 */
#include "server/cli.hpp"

#include "office/fsx.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"

namespace vardel::server::cli {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Display width in terminal columns, counting each code point as one column.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such as
  // "é" adds one column.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Splits `text` into lines of at most `width` columns at blanks; a word longer than the width
// stands on a line of its own.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) break;
    auto end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    // The 1 is the blank that would join the word to the line. With width 10, "alpha beta gamma"
    // gives 5 + 1 + 4 = 10, which fits, then 10 + 1 + 5 = 16, so "gamma" starts a new line.
    if (!line.empty() && columns(line) + 1 + columns(word) > width) {
      lines.push_back(std::move(line));
      // A moved-from string has no specified content, so it is emptied before the next word is
      // added.
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Empty or blank text still yields one empty line, so callers can rely on at least one element.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string arg_display(const Arg& a) {
  switch (a.kind) {
    case ArgKind::flag:
      return "--" + a.long_name;
    case ArgKind::path:
    case ArgKind::value:
      return fmt::format("--{} <{}>", a.long_name, a.value_name);
    case ArgKind::positional:
      return fmt::format("<{}>", a.value_name);
  }
  return a.long_name;
}

bool has_options(const Command& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(),
                     [](const Arg& a) { return a.kind != ArgKind::positional; });
}

// Returns pointers into `cmd.args`, valid only while the command lives and its list is unchanged.
// Their order is the order in which plain words are assigned.
std::vector<const Arg*> positionals(const Command& cmd) {
  std::vector<const Arg*> out;
  for (const auto& a : cmd.args)
    if (a.kind == ArgKind::positional) out.push_back(&a);
  return out;
}

std::string usage(const Command& cmd, const std::string& path) {
  std::string opts = has_options(cmd) ? " [OPTIONS]" : "";
  std::string pos;
  for (const Arg* a : positionals(cmd))
    pos += a->required ? fmt::format(" <{}>", a->value_name) : fmt::format(" [{}]", a->value_name);
  if (cmd.subcommands.empty()) return fmt::format("Usage: {}{}{}", path, opts, pos);
  // Options and sub-commands that exclude each other get two usage lines, one for each form.
  // Without options the single line below says enough.
  if (cmd.args_conflict_with_subcommands && !opts.empty())
    return fmt::format("Usage: {}{}{}\n       {} <COMMAND>", path, opts, pos, path);
  return fmt::format("Usage: {}{}{} {}", path, opts, pos,
                     cmd.subcommand_required ? "<COMMAND>" : "[COMMAND]");
}

struct Row {
  std::string left;
  std::string help;
};

// Two columns when the help fits beside the names, else each help text on its own lines below
// its name, as narrow terminals need.
void render_rows(std::string& out, const std::vector<Row>& rows, std::size_t width) {
  std::size_t left = 0;
  for (const auto& r : rows) left = std::max(left, columns(r.left));
  // Two blanks separate the widest name from its help, which also keeps the padding below from
  // going negative. Help stands beside the names only if more than 30 columns remain: with a
  // widest name of 24, `left` is 26, so width 100 qualifies (100 > 56) and width 40 does not.
  left += 2;
  const bool beside = width > left + 30;
  for (const auto& r : rows) {
    if (r.help.empty()) {
      out += r.left + "\n";
      continue;
    }
    if (beside) {
      auto lines = wrap(r.help, width - left);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string head = i == 0 ? r.left : std::string();
        out += head + std::string(left - columns(head), ' ') + lines[i] + "\n";
      }
    } else {
      out += r.left + "\n";
      // The help is indented by 10, so width 40 leaves 30 columns for text. The test against 20
      // keeps the unsigned subtraction from wrapping around on tiny widths.
      for (const auto& l : wrap(r.help, width > 20 ? width - 10 : 10))
        out += std::string(10, ' ') + l + "\n";
    }
  }
}

Stop usage_error(const Command& cmd, const std::string& path, const std::string& message) {
  return Stop{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                          usage(cmd, path)),
              false, 2};
}

// Holds the arguments by reference, so the list must outlive the parser. All position state is in
// the index that command() receives.
struct Parser {
  const std::vector<std::string>& args;
  std::size_t width;

  // Reads words from index `i` to the end, filling `m` as it goes. Options may stand between
  // positionals until a "--" is seen. The checks after the loop run only when no sub-command was
  // entered.
  tl::expected<void, Stop> command(const Command& cmd, const std::string& path, std::size_t i,
                                   Matches& m) {
    const auto pos_args = positionals(cmd);
    std::size_t next_pos = 0;
    bool took_any = false;
    bool only_positional = false;
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Ends option parsing, but only in a command that has positionals. Elsewhere "--" falls
      // through to the single-dash branch and is refused as unexpected.
      if (!only_positional && a == "--" && !pos_args.empty()) {
        only_positional = true;
        continue;
      }
      if (!only_positional && starts_with(a, "--") && a.size() > 2) {
        auto eq = a.find('=');
        // The length leaves out the two dashes: in "--port=80" the "=" is at index 6, so 4
        // characters are taken and the name is "port".
        std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (name == "help" && eq == std::string::npos)
          return tl::unexpected(Stop{render_help(cmd, path, width), true, 0});
        if (name == "version" && eq == std::string::npos && cmd.version)
          return tl::unexpected(Stop{fmt::format("{} {}\n", path, *cmd.version), true, 0});
        const Arg* arg = nullptr;
        for (const auto& c : cmd.args)
          if (c.kind != ArgKind::positional && c.long_name == name) arg = &c;
        if (!arg)
          return tl::unexpected(
              usage_error(cmd, path, fmt::format("unexpected argument '{}' found", vardel::utf8_lossy(a))));
        // Tests `given`, which holds only what was typed, and not `values`, which also receives
        // defaults.
        if (m.given.count(arg->id))
          return tl::unexpected(usage_error(
              cmd, path,
              fmt::format("the argument '{}' cannot be used multiple times", arg_display(*arg))));
        m.given.insert(arg->id);
        took_any = true;
        if (arg->kind == ArgKind::flag) {
          if (eq != std::string::npos)
            return tl::unexpected(usage_error(
                cmd, path,
                fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                            vardel::utf8_lossy(a.substr(eq + 1)), arg_display(*arg))));
          m.values[arg->id] = true;
          continue;
        }
        std::optional<std::string> value;
        if (eq != std::string::npos) {
          // A joined value may start with a dash: "--port=-5" passes "-5" on to the check, while
          // "--port -5" counts as a missing value. A lone "-" is accepted in both forms.
          value = a.substr(eq + 1);
        } else if (i + 1 < args.size() &&
                   !(starts_with(args[i + 1], "-") && args[i + 1].size() > 1)) {
          // Advancing `i` consumes the value, so that the loop does not read it again as a word of
          // its own.
          value = args[++i];
        }
        // Only a path is refused when empty. For other options "--name=" hands the empty text to
        // store(), and the check decides.
        if (!value || (arg->kind == ArgKind::path && value->empty()))
          return tl::unexpected(
              usage_error(cmd, path,
                          fmt::format("a value is required for '{}' but none was supplied",
                                      arg_display(*arg))));
        if (auto r = store(cmd, path, *arg, *value, m); !r) return r;
        continue;
      }
      if (!only_positional && starts_with(a, "-") && a.size() > 1) {
        if (a == "-h") return tl::unexpected(Stop{render_help(cmd, path, width), true, 0});
        if (a == "-V" && cmd.version)
          return tl::unexpected(Stop{fmt::format("{} {}\n", path, *cmd.version), true, 0});
        return tl::unexpected(
            usage_error(cmd, path, fmt::format("unexpected argument '{}' found", vardel::utf8_lossy(a))));
      }
      // A plain word.
      // A sub-command is only ever the first argument of its parent; later on the line the
      // same word is an unexpected argument.
      if (!cmd.subcommands.empty() && !only_positional && !took_any) {
        for (const auto& sub : cmd.subcommands) {
          if (sub.name != a) continue;
          m.subcommand = sub.name;
          m.sub = std::make_shared<Matches>();
          // The recursive call reads all the remaining words into its own Matches, so the same id
          // may occur in parent and child without a clash. Afterwards the parent only fills in its
          // defaults.
          if (auto r = command(sub, path + " " + sub.name, i + 1, *m.sub); !r) return r;
          return fill_defaults(cmd, path, m);
        }
        // With positionals declared, an unknown word is not an error yet and becomes the next
        // positional below.
        if (pos_args.empty())
          return tl::unexpected(
              usage_error(cmd, path, fmt::format("unrecognized subcommand '{}'", vardel::utf8_lossy(a))));
      }
      if (next_pos < pos_args.size()) {
        // `next_pos` counts the positionals already filled; a word beyond the last one is reported
        // as unexpected.
        const Arg& arg = *pos_args[next_pos++];
        if (!is_valid_utf8(a))
          return tl::unexpected(usage_error(cmd, path, "invalid UTF-8 was detected"));
        m.values[arg.id] = a;
        m.given.insert(arg.id);
        took_any = true;
        continue;
      }
      return tl::unexpected(
          usage_error(cmd, path, fmt::format("unexpected argument '{}' found", vardel::utf8_lossy(a))));
    }
    // All missing positionals are collected first, so that one message names them together.
    std::string missing;
    for (const Arg* a : pos_args)
      if (a->required && !m.given.count(a->id)) missing += fmt::format("\n  <{}>", a->value_name);
    if (!missing.empty())
      return tl::unexpected(
          usage_error(cmd, path, "the following required arguments were not provided:" + missing));
    if (cmd.subcommand_required)
      return tl::unexpected(Stop{render_help(cmd, path, width), false, 2});
    return fill_defaults(cmd, path, m);
  }

  // Runs last, so typed values win over defaults. After it each flag of the command holds a bool,
  // while a value option with neither text nor default stays absent and `get` returns null for it.
  tl::expected<void, Stop> fill_defaults(const Command& cmd, const std::string& path, Matches& m) {
    for (const auto& a : cmd.args) {
      if (a.kind == ArgKind::flag && !m.has(a.id)) m.values[a.id] = false;
      if (a.kind == ArgKind::value && !m.has(a.id) && a.default_text) {
        // The default passes through the check to get the same stored type as a typed value. A
        // default that the check refuses therefore stops the parse with a usage error.
        if (auto r = store(cmd, path, a, *a.default_text, m); !r) return r;
      }
    }
    return {};
  }

  tl::expected<void, Stop> store(const Command& cmd, const std::string& path, const Arg& arg,
                                 const std::string& value, Matches& m) {
    // Paths leave before the UTF-8 test, because file names on the system may be any bytes.
    if (arg.kind == ArgKind::path) {
      m.values[arg.id] = std::filesystem::path(value);
      return {};
    }
    if (!is_valid_utf8(value))
      return tl::unexpected(usage_error(cmd, path, "invalid UTF-8 was detected"));
    // Without a check the text itself is stored, as a std::string. Readers must ask `get` for
    // exactly the type stored here, since any other type gives null.
    auto typed = arg.check ? arg.check(value) : tl::expected<std::any, std::string>(value);
    if (!typed)
      return tl::unexpected(usage_error(
          cmd, path,
          fmt::format("invalid value '{}' for '{}': {}", value, arg_display(arg), typed.error())));
    m.values[arg.id] = std::move(*typed);
    return {};
  }
};

}  // namespace

tl::expected<Matches, Stop> parse(const Command& root, const std::vector<std::string>& args,
                                  std::size_t width) {
  Matches m;
  Parser p{args, width};
  std::string name = args.empty() ? root.name : args[0];
  // Index 1 skips the program name. With an empty list the loop does not run at all, and only the
  // required arguments, sub-command and defaults are dealt with.
  if (auto r = p.command(root, name, 1, m); !r) return tl::unexpected(std::move(r.error()));
  return m;
}

// Sections without entries are left out, except for the options, which always list at least
// `--help`. Each section is aligned by itself, as render_rows() measures only the rows it is
// given.
std::string render_help(const Command& cmd, const std::string& path, std::size_t width) {
  std::string out;
  for (const auto& l : wrap(cmd.about, width)) out += l + "\n";
  out += "\n" + usage(cmd, path) + "\n";
  if (!cmd.subcommands.empty()) {
    out += "\nCommands:\n";
    std::vector<Row> rows;
    for (const auto& s : cmd.subcommands) rows.push_back({"  " + s.name, s.about});
    render_rows(out, rows, width);
  }
  const auto pos_args = positionals(cmd);
  if (!pos_args.empty()) {
    out += "\nArguments:\n";
    std::vector<Row> rows;
    for (const Arg* a : pos_args) rows.push_back({"  " + arg_display(*a), a->help});
    render_rows(out, rows, width);
  }
  out += "\nOptions:\n";
  std::vector<Row> rows;
  for (const auto& a : cmd.args) {
    if (a.kind == ArgKind::positional) continue;
    std::string help = a.help;
    if (a.default_text) help += fmt::format(" [default: {}]", *a.default_text);
    // Six blanks put the long names in line with "--help", which follows the six characters of "
    // -h, ".
    rows.push_back({"      " + arg_display(a), help});
  }
  rows.push_back({"  -h, --help", "Print help"});
  if (cmd.version) rows.push_back({"  -V, --version", "Print version"});
  render_rows(out, rows, width);
  if (!cmd.environment.empty()) {
    out += "\nEnvironment:\n";
    std::vector<Row> env;
    for (const auto& [name, help] : cmd.environment) env.push_back({"  " + name, help});
    render_rows(out, env, width);
  }
  return out;
}

std::size_t terminal_width() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    winsize ws{};
    // A terminal that reports zero columns does not know its size, so the next descriptor is
    // tried. A width of 30 becomes 40, and 200 becomes 120.
    if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
      return std::clamp<std::size_t>(ws.ws_col, 40, 120);
  }
  return 100;
}


}  // namespace vardel::server::cli
