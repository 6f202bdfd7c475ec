// A small command-line parser for the server's command tree.
//
// The tree is data (`Command`, `Arg`); `parse` walks the raw argument bytes once, from left to
// right, and either returns the matches or stops with a text to print, the stream it goes to and
// the exit status (help and version: standard output, 0; every usage error: standard error, 2).
// The first refused argument stops the parse, so an error earlier on the line wins over a
// `--help` later on it.
//
// Rules it applies:
// - long options are matched in full and by exact case; a value is the next argument or joined
//   with "="; a next argument that starts with "-" (and is more than "-") is not taken as a value;
// - each option may be given once per command;
// - path values keep their bytes unchanged and must not be empty; every other value and every
//   positional must be valid UTF-8;
// - a sub-command is recognised only as the first argument of its parent when the parent's
//   options exclude sub-commands (`args_conflict_with_subcommands`);
// - a command with `subcommand_required` given no sub-command prints its own help as the error;
// - defaults are texts that pass through the option's check, like a given value.
//
// No function here throws (a check must not throw either) or touches global state.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace vardel::server::cli {

// Turns an option's text (valid UTF-8) into its typed value, or refuses it with a message.
using Check = std::function<tl::expected<std::any, std::string>(const std::string&)>;

enum class ArgKind {
  flag,        // no value; the match holds a bool
  path,        // one value, raw bytes, not empty; the match holds a std::filesystem::path
  value,       // one value, UTF-8, through `check`; the match holds what the check returns
  positional,  // one UTF-8 word in order; the match holds a std::string
};

struct Arg {
  std::string id;  // key in `Matches`
  ArgKind kind = ArgKind::flag;
  std::string long_name;   // without the dashes; empty for a positional
  std::string value_name;  // "DIR", "PORT"; a positional's display name
  std::string help;        // may be empty
  std::optional<std::string> default_text;
  Check check;            // only for ArgKind::value
  bool required = false;  // only for positionals
};

struct Command {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // adds -V/--version to this command only
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool args_conflict_with_subcommands = false;
  // Environment variables that change what the command does, listed at the end of its help:
  // name and description.
  std::vector<std::pair<std::string, std::string>> environment;
};

struct Matches {
  std::map<std::string, std::any> values;  // every flag, defaulted value and given argument
  std::set<std::string> given;
  std::string subcommand;        // empty when none was given
  std::shared_ptr<Matches> sub;  // set with `subcommand`

  bool has(const std::string& id) const { return values.count(id) != 0; }
  template <class T>
  const T* get(const std::string& id) const {
    auto it = values.find(id);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

struct Stop {
  std::string text;  // ends with a line feed
  bool to_stdout = false;
  int status = 2;
};

// `args[0]` is the program name that usage lines and the version line show. Help pages are laid
// out for `width` columns.
tl::expected<Matches, Stop> parse(const Command& root, const std::vector<std::string>& args,
                                  std::size_t width = 100);

// The help page of `cmd`, whose full name (program and sub-command names) is `path`, laid out
// for a terminal `width` columns wide.
std::string render_help(const Command& cmd, const std::string& path, std::size_t width);

// The width to lay help out for: the terminal's, when standard output or standard error is
// one, else 100; kept between 40 and 120.
std::size_t terminal_width();


}  // namespace vardel::server::cli
