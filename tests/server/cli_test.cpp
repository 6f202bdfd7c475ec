/*
 * Checks how command-line words become a mode, a set of serve arguments or a sub-command, and what
 * comes back when parsing stops. choose_mode takes the whole argument list with the program name
 * first, while parse_server_cli takes only the words after it. A parse result holds either a
 * value, with the top-level serve arguments and an optional command, or an error with text, target
 * stream and exit status; help and version arrive as errors too. The smaller word parsers for
 * intervals and export formats are also tested directly. The tests share no state, so their order
 * does not matter.
 */
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry.hpp"

namespace vardel::server {
namespace {

using Args = std::vector<std::string>;

// The choice rests on the second element alone, compared byte for byte. That is why a later serve,
// as in --office serve, still gives the desktop, and why extra words after a leading serve change
// nothing.
TEST(ModeChoice, OnlyTheExactWordServeChoosesTheServer) {
  struct Case {
    Args args;
    Mode mode;
  };
  // The last entry passes the length 6 so the string keeps its trailing NUL. Built from the
  // literal alone, it would end at the NUL and equal plain serve, which is the opposite case.
  const std::vector<Case> cases = {
      {{"vardel"}, Mode::desktop},
      {{"vardel", "serve"}, Mode::server},
      {{"vardel", "serve", "serve"}, Mode::server},
      {{"vardel", "Serve"}, Mode::desktop},
      {{"vardel", "--serve"}, Mode::desktop},
      {{"vardel", " serve"}, Mode::desktop},
      {{"vardel", "serve "}, Mode::desktop},
      {{"vardel", "serve=1"}, Mode::desktop},
      {{"vardel", "--office", "serve"}, Mode::desktop},
      {{"vardel", std::string("serve\0", 6)}, Mode::desktop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

// Every stop of the parser: where its text goes, its status, and a piece of its text.
TEST(ServerCli, StopsGoToTheirStreamWithTheirStatus) {
  // In the table the first two results move together: help and version go to stdout with status 0,
  // refusals go elsewhere with status 2. The text is matched as a substring, so an entry pins only
  // the part it is about.
  struct Case {
    Args args;
    bool to_stdout;
    int status;
    std::string contains;
  };
  // Some neighbouring entries differ on purpose. --version works at the top level but is refused
  // after serve or office. An empty path counts as no value, while an empty port reaches the
  // number parser and gets its message. Numbers are read as decimal with an optional sign, so
  // +070000 is reported as 70000. For ' 5H ' the quoted value keeps its blanks but the reason
  // shows the trimmed 5H. The "\xff" and "5h" literals are separate because a hex escape takes
  // every hex digit that follows, and would swallow the 5.
  const std::vector<Case> cases = {
      {{"--version"}, true, 0, "vardel-server 1.7.1\n"},
      {{"-V"}, true, 0, "vardel-server 1.7.1\n"},
      {{"--help"}, true, 0, "Serve one Vardel office to the local network, with no window."},
      {{"-h"}, true, 0, "Usage: vardel-server [OPTIONS]"},
      {{"serve", "--help"}, true, 0, "Serve one office until stopped. The default"},
      {{"office", "--help"}, true, 0, "Look at, rename or import an office"},
      {{"office", "info", "--help"},
       true,
       0,
       "Print an office's id, name, path, case files and size on disk"},
      {{"office", "info", "-h"}, true, 0, "--office <DIR>"},
      {{"office", "import", "--help"}, true, 0, "<DIR>.before-import-<time>"},
      {{"serve", "--version"}, false, 2, "unexpected argument '--version' found"},
      {{"serve", "serve", "--version"}, false, 2, "unexpected argument 'serve' found"},
      {{"office", "--version"}, false, 2, "unexpected argument '--version' found"},
      {{"office"}, false, 2, "Usage: vardel-server office <COMMAND>"},
      {{"help"}, false, 2, "unrecognized subcommand 'help'"},
      {{"office", "help"}, false, 2, "unrecognized subcommand 'help'"},
      {{"--create", "office"}, false, 2, "unexpected argument 'office' found"},
      {{"--create", "serve"}, false, 2, "unexpected argument 'serve' found"},
      {{"--nope"}, false, 2, "unexpected argument '--nope' found"},
      {{"--offic", "x"}, false, 2, "unexpected argument '--offic' found"},
      {{"--OFFICE", "x"}, false, 2, "unexpected argument '--OFFICE' found"},
      {{"-x"}, false, 2, "unexpected argument '-x' found"},
      {{"stray"}, false, 2, "unrecognized subcommand 'stray'"},
      {{"--office"}, false, 2, "a value is required for '--office <DIR>' but none was supplied"},
      {{"--office", ""},
       false,
       2,
       "a value is required for '--office <DIR>' but none was supplied"},
      {{"--office="}, false, 2, "a value is required for '--office <DIR>' but none was supplied"},
      {{"--web-root="}, false, 2, "a value is required for '--web-root <DIR>'"},
      {{"--log-file", ""}, false, 2, "a value is required for '--log-file <PATH>'"},
      {{"--backup-dir="}, false, 2, "a value is required for '--backup-dir <DIR>'"},
      {{"--office", "--create"}, false, 2, "a value is required for '--office <DIR>'"},
      {{"--office", "a", "--office", "b"},
       false,
       2,
       "the argument '--office <DIR>' cannot be used multiple times"},
      {{"--create", "--create"}, false, 2, "the argument '--create' cannot be used multiple times"},
      {{"--create=yes"}, false, 2, "unexpected value 'yes' for '--create' found"},
      {{"office", "info", "--office", "a", "--office", "b"}, false, 2, "multiple times"},
      {{"office", "info", "extra"}, false, 2, "unexpected argument 'extra' found"},
      {{"office", "rename"},
       false,
       2,
       "the following required arguments were not provided:\n  <NAME>"},
      {{"office", "rename", "a", "b"}, false, 2, "unexpected argument 'b' found"},
      {{"office", "rename", "\xff"}, false, 2, "invalid UTF-8 was detected"},
      {{"office", "import", "--replace", "--replace"}, false, 2, "multiple times"},
      {{"office", "nope"}, false, 2, "unrecognized subcommand 'nope'"},
      // Value checks, quoting the text as typed, the option with its value name, and the reason.
      {{"--http-port", "65536"},
       false,
       2,
       "invalid value '65536' for '--http-port <PORT>': 65536 is not in 0..=65535"},
      {{"--http-port=+070000"},
       false,
       2,
       "invalid value '+070000' for '--http-port <PORT>': 70000 is not in 0..=65535"},
      {{"--http-port=-1"}, false, 2, "-1 is not in 0..=65535"},
      {{"--ws-port", "80a"},
       false,
       2,
       "invalid value '80a' for '--ws-port <PORT>': invalid digit found in string"},
      {{"--ws-port="}, false, 2, "cannot parse integer from empty string"},
      {{"--ws-port=+"}, false, 2, "invalid digit found in string"},
      {{"--ws-port= 80"}, false, 2, "invalid digit found in string"},
      {{"--ws-port=0x50"}, false, 2, "invalid digit found in string"},
      {{"--http-port=99999999999999999999"}, false, 2, "number too large to fit in target type"},
      {{"--http-port=-99999999999999999999"}, false, 2, "number too small to fit in target type"},
      {{"--backup-keep", "0"},
       false,
       2,
       "invalid value '0' for '--backup-keep <N>': 0 is not in 1..=4294967295"},
      {{"--backup-keep", "4294967296"}, false, 2, "4294967296 is not in 1..=4294967295"},
      {{"--backup-format", "Markdown"},
       false,
       2,
       "invalid value 'Markdown' for '--backup-format <FORMAT>': unknown export format: Markdown"},
      {{"--backup-format", "JSON"}, false, 2, "unknown export format: JSON"},
      {{"--backup-every", " 5H "},
       false,
       2,
       "invalid value ' 5H ' for '--backup-every <INTERVAL>': 5H: the unit is s, m, h or d."},
      {{"--backup-every=24"}, false, 2, "24 needs a unit: s, m, h or d."},
      {{"--backup-every=\xff"
        "5h"},
       false,
       2,
       "invalid UTF-8 was detected"},
      {{"serve", "--backup-keep", "0"}, false, 2, "Usage: vardel-server serve [OPTIONS]"},
      // The first refused argument wins over a later help request.
      {{"--http-port", "x", "--help"}, false, 2, "invalid digit found in string"},
      {{"--create", "--help"}, true, 0, "Usage: vardel-server [OPTIONS]"},
  };
  for (const auto& c : cases) {
    auto r = parse_server_cli(c.args);
    // This has to come before the error is read, since a successful result has none. ASSERT leaves
    // the whole test, so a case that parses by mistake also ends the run of later cases.
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().to_stdout, c.to_stdout) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_NE(r.error().text.find(c.contains), std::string::npos)
        << ::testing::PrintToString(c.args) << "\n"
        << r.error().text;
    // The text carries its own final newline, so whoever prints it need not add one.
    EXPECT_EQ(r.error().text.back(), '\n');
  }
}

// Pins the whole layout once: the error line, the usage and the hint, with a blank line between
// them. The second usage line is indented by seven spaces, the length of "Usage: ", so both
// commands line up.
TEST(ServerCli, UsageErrorsEndWithTheHelpHint) {
  auto r = parse_server_cli({"--http-port", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "error: invalid value 'x' for '--http-port <PORT>': invalid digit found in string\n\n"
            "Usage: vardel-server [OPTIONS]\n       vardel-server <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

// Office alone and office --help give the same text and differ only in stream and status, as the
// table above shows: status 2 for the first, 0 on stdout for the second.
TEST(ServerCli, BareOfficePrintsItsHelpAsTheError) {
  auto bare = parse_server_cli({"office"});
  auto help = parse_server_cli({"office", "--help"});
  ASSERT_FALSE(bare);
  ASSERT_FALSE(help);
  EXPECT_EQ(bare.error().text, help.error().text);
  // The two leading spaces and the trailing one tie the match to an indented list entry, not to
  // the same word inside a sentence.
  EXPECT_NE(bare.error().text.find("  info "), std::string::npos);
  EXPECT_NE(bare.error().text.find("  rename "), std::string::npos);
  EXPECT_NE(bare.error().text.find("  import "), std::string::npos);
}

TEST(ServerCli, NothingGivenServesWithEveryDefault) {
  auto r = parse_server_cli({});
  ASSERT_TRUE(r);
  // An empty command means the options were given at the top level and are found in serve.
  EXPECT_FALSE(r->command.has_value());
  const ServeArgs& a = r->serve;
  // Comparing with a default-built ServeArgs would still pass if a default changed, so the literal
  // values are checked as well. They must agree with the defaults printed in the help; 86400
  // seconds is its 24h.
  EXPECT_EQ(a, ServeArgs{});
  EXPECT_FALSE(a.office);
  EXPECT_FALSE(a.web_root);
  EXPECT_FALSE(a.log_file);
  EXPECT_FALSE(a.backup_dir);
  EXPECT_EQ(a.http_port, 3883);
  EXPECT_EQ(a.ws_port, 8080);
  EXPECT_EQ(a.backup_every, std::chrono::seconds(86400));
  EXPECT_EQ(a.backup_keep, 7u);
  EXPECT_EQ(a.backup_format, ExportFormat::markdown);
}

TEST(ServerCli, EveryServeOptionIsRead) {
  // Mixes both spellings, a value as its own word and a value after an equals sign. The numbers
  // also try edge forms: port 0, a leading zero and a plus sign.
  const Args args = {"--office",
                     "o",
                     "--create",
                     "--wait",
                     "--http-port",
                     "0",
                     "--ws-port=017",
                     "--web-root",
                     "w",
                     "--no-mdns",
                     "--log-file=l",
                     "--restart-on-update",
                     "--print-ready",
                     "--backup-dir",
                     "b",
                     "--backup-every",
                     "30m",
                     "--backup-keep",
                     "+3",
                     "--backup-format",
                     "md"};
  ServeArgs want;
  want.office = "o";
  want.create = want.wait = want.no_mdns = want.restart_on_update = want.print_ready = true;
  want.http_port = 0;
  // 017 is read as decimal 17, not as octal 15.
  want.ws_port = 17;
  want.web_root = "w";
  want.log_file = "l";
  want.backup_dir = "b";
  // 30m is 30 * 60 = 1800 seconds.
  want.backup_every = std::chrono::seconds(1800);
  want.backup_keep = 3;
  want.backup_format = ExportFormat::markdown;

  auto top = parse_server_cli(args);
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->command);
  EXPECT_EQ(top->serve, want);

  // The same words behind serve must give the same arguments, but stored in the command instead of
  // the top-level serve field.
  Args sub = args;
  sub.insert(sub.begin(), "serve");
  auto s = parse_server_cli(sub);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->command);
  // std::get throws if the command holds another alternative, and the assertion before it makes
  // sure there is a command to dereference.
  EXPECT_EQ(std::get<ServeCommand>(*s->command).args, want);
  EXPECT_EQ(s->serve, ServeArgs{});  // the top level keeps its defaults
}

TEST(ServerCli, PathsKeepTheirBytes) {
  // A lone \xe9 byte is not valid UTF-8. Paths accept it unchanged, unlike the office name and the
  // backup interval, which are refused for such bytes. A single dash is taken as a value although
  // it starts like an option.
  auto r = parse_server_cli({"--office", "caf\xe9/-x", "--web-root", "-"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->serve.office->native(), "caf\xe9/-x");
  EXPECT_EQ(r->serve.web_root->native(), "-");
}

// One serve word sets the command even with no options after it, whereas an empty list leaves it
// unset. Code that uses the result must look at the command first, because the arguments live in a
// different place in each case.
TEST(ServerCli, ServeTwiceServesThroughTheSubCommand) {
  auto r = parse_server_cli({"serve"});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->command);
  EXPECT_EQ(std::get<ServeCommand>(*r->command).args, ServeArgs{});
}

TEST(ServerCli, OfficeSubCommandsAreRead) {
  struct Case {
    Args args;
    OfficeCommand want;
  };
  // Options may stand before or after the name. A bare -- ends option parsing, which lets a name
  // start with a dash. Values left out stay empty, so a plain info or import equals its
  // default-built command.
  const std::vector<Case> cases = {
      {{"office", "info"}, OfficeInfoCommand{}},
      {{"office", "info", "--office", "x"}, OfficeInfoCommand{"x"}},
      {{"office", "info", "--office=x"}, OfficeInfoCommand{"x"}},
      {{"office", "rename", "New name"}, OfficeRenameCommand{std::nullopt, "New name"}},
      {{"office", "rename", "N", "--office", "d"}, OfficeRenameCommand{"d", "N"}},
      {{"office", "rename", "--office", "d", "N"}, OfficeRenameCommand{"d", "N"}},
      {{"office", "rename", "--", "-dash"}, OfficeRenameCommand{std::nullopt, "-dash"}},
      {{"office", "import"}, OfficeImportCommand{}},
      {{"office", "import", "--from", "a", "--into", "b", "--replace"},
       OfficeImportCommand{"a", "b", true}},
  };
  for (const auto& c : cases) {
    auto r = parse_server_cli(c.args);
    // The streamed message is evaluated only when the assertion fails, so reading the error here
    // never touches a successful result.
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << r.error().text;
    ASSERT_TRUE(r->command);
    // Comparing the variants checks both which sub-command was chosen and its fields.
    EXPECT_EQ(std::get<OfficeCommand>(*r->command), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(BackupInterval, WordsAndTheirSeconds) {
  struct Case {
    std::string text;
    long long seconds;  // -1: refused
    std::string message;
  };
  // Surrounding white space is trimmed before anything else, and messages quote the trimmed text,
  // so blanks alone give a message that starts with a space. The unit is judged before the zero
  // check: 0x complains about the unit, 0s about the length. The last two entries mark the upper
  // limit: 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds, and
  // 213503982334602 * 86400 also passes that limit.
  const std::vector<Case> cases = {
      {"90s", 90, ""},
      {"30m", 1800, ""},
      {"7d", 604800, ""},
      {" 2h\t", 7200, ""},
      {"\xe2\x80\x83"
       "2h\xc2\xa0",
       7200, ""},  // em space and no-break space are white space
      {"0010m", 600, ""},
      {"24", -1, "24 needs a unit: s, m, h or d."},
      {"", -1, " needs a unit: s, m, h or d."},
      {"   ", -1, " needs a unit: s, m, h or d."},
      {"h", -1, "h is not a whole number and a unit."},
      {"+5h", -1, "+5h is not a whole number and a unit."},
      {"-5h", -1, "-5h is not a whole number and a unit."},
      {"5H", -1, "5H: the unit is s, m, h or d."},
      {"5 h", -1, "5 h: the unit is s, m, h or d."},
      {"5min", -1, "5min: the unit is s, m, h or d."},
      {"1h30m", -1, "1h30m: the unit is s, m, h or d."},
      {"1.5h", -1, "1.5h: the unit is s, m, h or d."},
      {"0s", -1, "A backup interval is longer than zero."},
      {"000d", -1, "A backup interval is longer than zero."},
      {"0x", -1, "0x: the unit is s, m, h or d."},
      {"18446744073709551616s", -1, "18446744073709551616s is not a whole number and a unit."},
      {"213503982334602d", -1, "213503982334602d is not a whole number and a unit."},
  };
  for (const auto& c : cases) {
    auto r = parse_backup_interval(c.text);
    if (c.seconds >= 0) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->count(), c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
  // The largest accepted values exceed what the duration holds; they saturate.
  EXPECT_TRUE(parse_backup_interval("18446744073709551615s"));
  // 213503982334601 * 86400 = 18446744073709526400, still below 2^64. One more day is refused in
  // the table above.
  EXPECT_TRUE(parse_backup_interval("213503982334601d"));
}

TEST(ExportFormatWord, OnlyTheExactWords) {
  EXPECT_EQ(parse_export_format("markdown"), ExportFormat::markdown);
  EXPECT_EQ(parse_export_format("md"), ExportFormat::markdown);
  EXPECT_EQ(parse_export_format("json"), ExportFormat::json);
  // Unlike the interval, the word is not trimmed and its case matters. The message repeats it as
  // given, so an empty word leaves nothing after the colon.
  for (std::string bad : {"Markdown", "JSON", "MD", " md", "md ", ""}) {
    auto r = parse_export_format(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "unknown export format: " + bad);
  }
}

TEST(ServerHelp, ListsEveryOptionWithValueNamesAndDefaults) {
  auto r = parse_server_cli({"--help"});
  ASSERT_FALSE(r);
  const std::string& h = r.error().text;
  // The bracketed defaults repeat values that NothingGivenServesWithEveryDefault checks on the
  // parsed result, so changing a default means changing both tests.
  for (const char* piece : {"--office <DIR>",
                            "--create",
                            "--wait",
                            "--http-port <PORT>",
                            "[default: 3883]",
                            "--ws-port <PORT>",
                            "[default: 8080]",
                            "--web-root <DIR>",
                            "--no-mdns",
                            "--log-file <PATH>",
                            "--restart-on-update",
                            "--print-ready",
                            "--backup-dir <DIR>",
                            "--backup-every <INTERVAL>",
                            "[default: 24h]",
                            "--backup-keep <N>",
                            "[default: 7]",
                            "--backup-format <FORMAT>",
                            "[default: markdown]",
                            "VARDEL_LOG"}) {
    EXPECT_NE(h.find(piece), std::string::npos) << piece;
  }
}

// The second parameter is the column count to wrap at; the other tests leave it out and get the
// default.
TEST(ServerHelp, FitsTheTerminalWidth) {
  for (std::size_t width : {40u, 80u, 100u, 120u}) {
    auto r = parse_server_cli({"--help"}, width);
    ASSERT_FALSE(r);
    std::size_t start = 0;
    const std::string& h = r.error().text;
    // Walks the text line by line. It relies on the text ending in a newline: find then always
    // succeeds and start moves past the end after the last line.
    while (start < h.size()) {
      auto end = h.find('\n', start);
      std::string line = h.substr(start, end - start);
      // Only a single word longer than the column may overflow it.
      if (line.size() > width) {
        // Skips the indentation, then looks for a space after the first word. Finding none means
        // the line is one word that could not be broken, the one case where running over the width
        // is accepted.
        EXPECT_EQ(line.find(' ', line.find_first_not_of(' ')), std::string::npos)
            << width << ": " << line;
      }
      start = end + 1;
    }
  }
}

}  // namespace
}  // namespace vardel::server
