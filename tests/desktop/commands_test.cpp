// The page's commands: names, schemas before bodies, one task per call.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/commands.hpp"
#include "app/manual_pdf.hpp"
#include "app/opener.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;

// Runs one call to its answer on a private runtime.
CommandOutcome call(Dispatcher& d, boost::asio::io_context& io, std::string_view name, const json& args) {
  // Stays empty until the answer arrives, which keeps a missing answer apart from a refusal.
  std::optional<CommandOutcome> got;
  bool taken = d.invoke(name, args, [&](CommandOutcome o) { got = std::move(o); });
  EXPECT_TRUE(taken) << name;
  // An io_context that ran out of work is stopped, and run_one would return 0 at once. Restarting
  // lets one context serve several calls in a row.
  io.restart();
  // Stops at the first answer or when no work is left, so a call that is never answered fails the
  // test instead of hanging it.
  while (!got && io.run_one() > 0) {
  }
  EXPECT_TRUE(got) << name;
  // A missing answer is turned into an ordinary refusal, so callers can inspect the outcome
  // without reading an empty optional.
  return got ? *got : CommandOutcome(tl::unexpected(std::string("no answer")));
}

TEST(Commands, ExactlyTheEighteenNamesAreTaken) {
  EXPECT_EQ(command_table().size(), 18u);
  // Comparing addresses shows that the lookup returns the table's own entry. It also catches a
  // duplicated name, since one lookup cannot return both entries.
  for (const auto& c : command_table()) EXPECT_EQ(find_command(c.name), &c);
  // Near misses in case, spacing and length show that a name must match as a whole.
  for (auto name : {"Office_status", "office_status ", "", "office", "officestatus", "save_manual_PDF"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  boost::asio::io_context io;
  Dispatcher d(io.get_executor());
  bool answered = false;
  // An unknown name is reported through the return value and the callback is not run, so wording a
  // message is left to the caller.
  EXPECT_FALSE(d.invoke("Office_status", json::object(), [&](CommandOutcome) { answered = true; }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(unknown_command_message("nope"), "There is no command named \"nope\".");
}

TEST(Commands, ArgumentsAreCheckedBeforeTheBody) {
  struct Case {
    const char* command;
    json args;
    std::optional<json> passed;  // none: refused
    const char* refusal;
  };
  // A required argument that is null counts as missing, while an optional one that is absent
  // reaches the body as null. Arguments the schema does not know are dropped, as "extra" is. A
  // command without arguments accepts null as well as an empty object. The text with a NUL needs
  // its length of 3 spelled out, or it would end after "a".
  const Case cases[] = {
      {"rename_office", {{"id", "a"}}, std::nullopt, "The command rename_office needs the argument name."},
      {"rename_office", {{"id", "a"}, {"name", nullptr}}, std::nullopt,
       "The command rename_office needs the argument name."},
      {"rename_office", {{"id", "a"}, {"name", 3}}, std::nullopt,
       "The argument name of the command rename_office must be text."},
      {"rename_office", {{"id", "a"}, {"name", std::string("a\0b", 3)}}, std::nullopt,
       "The argument name of the command rename_office holds a NUL character."},
      {"rename_office", json::array(), std::nullopt, "The command rename_office takes its arguments as an object."},
      {"rename_office", {{"id", "a"}, {"name", "b"}, {"extra", 1}}, json{{"id", "a"}, {"name", "b"}}, ""},
      {"set_office_shade", {{"id", "a"}}, json{{"id", "a"}, {"shade", nullptr}}, ""},
      {"set_office_shade", {{"id", "a"}, {"shade", nullptr}}, json{{"id", "a"}, {"shade", nullptr}}, ""},
      {"set_office_shade", {{"id", "a"}, {"shade", "teal"}}, json{{"id", "a"}, {"shade", "teal"}}, ""},
      {"set_office_shade", {{"id", "a"}, {"shade", true}}, std::nullopt,
       "The argument shade of the command set_office_shade must be text."},
      {"set_office_cabinet", {{"id", "a"}}, json{{"id", "a"}, {"cabinet", nullptr}}, ""},
      {"office_status", nullptr, json::object(), ""},
      {"office_status", json::object(), json::object(), ""},
      {"open_office_at", json::object(), std::nullopt, "The command open_office_at needs the argument path."},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    Dispatcher d(io.get_executor());
    std::optional<json> seen;
    // The body records what it is given, so the test sees the arguments as they are after the
    // check and can tell whether a refused call got this far.
    d.set_body(c.command, [&](json args) -> boost::asio::awaitable<CommandOutcome> {
      seen = args;
      co_return json("ran");
    });
    auto outcome = call(d, io, c.command, c.args);
    if (c.passed) {
      ASSERT_TRUE(outcome) << c.command << " " << c.args.dump();
      EXPECT_EQ(*outcome, "ran");
      EXPECT_EQ(seen, c.passed);
    } else {
      ASSERT_FALSE(outcome) << c.command << " " << c.args.dump();
      EXPECT_EQ(outcome.error(), c.refusal);
      EXPECT_FALSE(seen) << "the body ran for a refused call";
    }
  }
}

TEST(Commands, BodiesNotYetBuiltAnswerThatTheHostHasNotStarted) {
  boost::asio::io_context io;
  Dispatcher d(io.get_executor());
  for (const auto& c : command_table()) {
    if (c.name == "check_for_update") continue;  // needs no host: the built-in check answers
    json args = json::object();
    // Text in every argument satisfies the schemas, so the refusal that follows cannot come from
    // the argument check.
    for (const auto& a : c.args) args[std::string(a.name)] = "x";
    auto outcome = call(d, io, c.name, args);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), kHostNotStarted) << c.name;
  }
}

TEST(Commands, EachCallIsItsOwnTaskAndOnlyTheManualRunsInPlace) {
  boost::asio::io_context io;
  Dispatcher d(io.get_executor());
  // A slow call does not hold back a quick one of the same command.
  d.set_body("switch_office", [](json args) -> boost::asio::awaitable<CommandOutcome> {
    if (args["id"] == "slow") {
      // Waiting on a timer suspends this coroutine and leaves the single thread free to run the
      // quick call.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return args["id"];
  });
  std::vector<std::string> order;
  d.invoke("switch_office", {{"id", "slow"}}, [&](CommandOutcome o) { order.push_back(*o); });
  d.invoke("switch_office", {{"id", "quick"}}, [&](CommandOutcome o) { order.push_back(*o); });
  // Invoke only queues the task; nothing is answered until the context runs.
  EXPECT_TRUE(order.empty()) << "a task body ran inside invoke";
  io.run();
  // The slow call was queued first, yet its 50 ms wait lets the quick one answer before it.
  EXPECT_EQ(order, (std::vector<std::string>{"quick", "slow"}));

  bool in_place = false;
  // A main-thread body is a plain function and answers before invoke returns. The context is not
  // run between the call and the check, so a queued body would leave in_place false.
  d.set_main_thread_body("save_manual_pdf", [](const json&) -> CommandOutcome { return json(nullptr); });
  d.invoke("save_manual_pdf", {{"fileName", "a.pdf"}, {"destination", "/x"}}, [&](CommandOutcome) { in_place = true; });
  EXPECT_TRUE(in_place);

  // A body that throws answers its own caller only.
  d.set_body("list_offices", [](json) -> boost::asio::awaitable<CommandOutcome> {
    throw std::runtime_error("broken");
    // Never reached, but its presence makes the lambda a coroutine. Without it the exception would
    // leave the call itself instead of being carried to whoever awaits the body.
    co_return json();
  });
  auto outcome = call(d, io, "list_offices", json::object());
  // The text of the exception becomes the refusal.
  EXPECT_EQ(outcome.error(), "broken");
}

TEST(ManualPdf, NamesAreOneComponentEndingInPdf) {
  // The ending is compared with case and must close the name, so "MANUAL.PDF" and "x.pdfx" fail.
  // The bare ".pdf" passes this rule, and copying it fails later because no such file exists.
  const std::pair<const char*, bool> cases[] = {
      {"Vardel-Field-Manual-1.7.1.pdf", true}, {".pdf", true},          {"a/b.pdf", false},
      {"../x.pdf", false},                      {"/abs.pdf", false},     {"MANUAL.PDF", false},
      {"x.pdfx", false},                        {"pdf", false},          {"", false},
  };
  for (auto [name, ok] : cases) EXPECT_EQ(is_manual_file_name(name), ok) << name;
}

TEST(ManualPdf, CopiesFromTheWebRootOrSaysWhatFailed) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto root = std::filesystem::temp_directory_path() / ("vardel-manual-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "manual");
  std::ofstream(root / "manual" / "m.pdf") << "%PDF-1.7 manual";
  // An unusual mode, so that finding it on the copy shows the bits came from the source and not
  // from a default.
  std::filesystem::permissions(root / "manual" / "m.pdf", std::filesystem::perms(0640));
  auto dest = (root / "out.pdf").string();
  // The old content is longer than the new, so a copy that wrote over it without replacing it
  // would leave a tail behind.
  std::ofstream(dest) << "old and longer content";

  auto ok = save_manual_pdf(root, {{"fileName", "m.pdf"}, {"destination", dest}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
  std::ifstream in(dest);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "%PDF-1.7 manual");
  EXPECT_EQ(std::filesystem::status(dest).permissions(), std::filesystem::perms(0640));

  auto bad = save_manual_pdf(root, {{"fileName", "../m.pdf"}, {"destination", dest}});
  EXPECT_EQ(bad.error(), "Not a manual file name.");
  // The name is acceptable but the source is missing. The message names the destination even so.
  auto missing = save_manual_pdf(root, {{"fileName", ".pdf"}, {"destination", dest}});
  EXPECT_EQ(missing.error(), "Cannot write " + dest + ": No such file or directory");
  std::filesystem::remove_all(root);
}

TEST(Opener, OnlyWebAddressesOpen) {
  // The scheme is compared without regard to case and must be http or https, and there must be a
  // host. A space in the address is enough to refuse it.
  const std::pair<const char*, bool> cases[] = {
      {"https://vardel.org/download", true}, {"http://192.168.1.20:3883/", true}, {"HTTPS://Example.org", true},
      {"mailto:a@b.org", false},             {"file:///etc/passwd", false},      {"javascript:alert(1)", false},
      {"/relative/path", false},             {"https://", false},                {"https://a b.org/", false},
      {"vardel://localhost/", false},        {"ftp://x.org/", false},            {"", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(is_openable_url(url), ok) << url;
}

TEST(Opener, OnlyThePackedOriginIsThePage) {
  // Scheme and host must match as a whole, without a port or a user name, while path, query and
  // fragment are free. "localhost.evil.org" shows that a host merely beginning with localhost is
  // not taken.
  const std::pair<const char*, bool> cases[] = {
      {"vardel://localhost/", true},           {"vardel://localhost/board/abc?x=1#y", true},
      {"vardel://localhost:80/", false},       {"vardel://evil@localhost/", false},
      {"vardel://localhost.evil.org/", false}, {"http://localhost/", false},
      {"http://127.0.0.1:3883/", false},       {"about:blank", false},
      {"", false},                             {"vardel:localhost", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(is_packed_page(url), ok) << url;
}

}  // namespace
}  // namespace vardel::desktop
