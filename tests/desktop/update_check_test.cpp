// The update check against a TLS server on loopback, with certificates made by `openssl` for
// this run: the version rules, the cap, the statuses, the time limit and the certificate checks.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/update_check.hpp"
#include "office/office.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

namespace vardel::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::http_response;
using testing::TlsAnswer;
using testing::TlsTestServer;

// Runs the dispatcher's runtime until the call is answered (the check itself waits on the
// blocking pool, which is no work of this runtime's), for at most 20 seconds.
void run_until_answered(boost::asio::io_context& io, const std::optional<CommandOutcome>& got) {
  // The guard keeps the context from running out of work, which would stop it and make each later
  // run_for return immediately. The 20 ms slices let the loop look at `got` again soon after the
  // answer arrives.
  auto guard = boost::asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!got && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
}

// A version is exactly three dot-separated parts of one to six digits each, with nothing before,
// between or after them.
TEST(UpdateCheck, VersionTriples) {
  struct Case {
    const char* text;
    std::optional<VersionTriple> parsed;
  };
  // "999999.0.000000" is at the length limit and parses, while "1.7.1234567" has a seven-digit
  // part and does not. Signs, spaces, a leading v and suffixes are refused rather than trimmed.
  const Case cases[] = {
      {"1.7.1", VersionTriple{1, 7, 1}},
      {"1.10.0", VersionTriple{1, 10, 0}},
      {"1.6.99", VersionTriple{1, 6, 99}},
      {"0.9.0", VersionTriple{0, 9, 0}},
      {"01.07.02", VersionTriple{1, 7, 2}},
      {"999999.0.000000", VersionTriple{999999, 0, 0}},
      {"1.7", std::nullopt},
      {"1.7.1.0", std::nullopt},
      {"1.7.", std::nullopt},
      {"1..7", std::nullopt},
      {".1.7", std::nullopt},
      {"1.7.1-rc1", std::nullopt},
      {" 1.7.1", std::nullopt},
      {"1.7.1 ", std::nullopt},
      {"v1.7.1", std::nullopt},
      {"+1.7.1", std::nullopt},
      {"1.7.1234567", std::nullopt},
      {"1234567.0.0", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"1.x.1", std::nullopt},
  };
  // The text is printed in quotes so that a failing case with a leading or trailing space can be
  // recognised.
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.parsed) << '"' << c.text << '"';
  // Numbers, not text: 10 is more than 7, and leading zeros do not count.
  EXPECT_GT(*parse_version_triple("1.10.0"), *parse_version_triple("1.7.1"));
  EXPECT_EQ(*parse_version_triple("01.07.01"), *parse_version_triple("1.7.1"));
}

// The name used in messages drops scheme, port and path but keeps the brackets of an IPv6 address.
// The built-in source is checked for its shape only, since its host depends on the build.
TEST(UpdateCheck, TheServersNameIsTheAddresssHost) {
  EXPECT_EQ(update_server_name("https://vardel.example/version.json"), "vardel.example");
  EXPECT_EQ(update_server_name("https://127.0.0.1:8443/version.json"), "127.0.0.1");
  EXPECT_EQ(update_server_name("https://[::1]:8443/version.json"), "[::1]");
  EXPECT_EQ(builtin_update_source().limit, std::chrono::milliseconds(10'000));
  EXPECT_TRUE(builtin_update_source().url.starts_with("https://"));
  EXPECT_TRUE(builtin_update_source().url.ends_with("/version.json"));
  EXPECT_NE(builtin_update_source().roots.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

// The test certificates, made once for the whole run.
class Certificates : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because every certificate costs external openssl
  // commands. A failure reports the command line that went wrong.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    std::string failed;
    ASSERT_TRUE(testing::make_test_certificates(dir_->path(), &failed)) << failed;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path file(const std::string& name) { return dir_->path() / name; }
  // The default root is the authority that signed `server` and `misnamed`, but not `stranger`.
  static std::string roots() { return testing::slurp(file("ca.pem")); }
  // Takes the port from the running server, so the server has to be constructed first. The limit
  // of one second keeps the stalled cases short.
  static UpdateSource source_for(const TlsTestServer& server) {
    return UpdateSource{fmt::format("https://127.0.0.1:{}/version.json", server.port()), roots(),
                        std::chrono::milliseconds(1000)};
  }

  // A pointer, so that the directory is created and deleted in the suite's set-up and tear-down
  // rather than during static initialisation.
  static testing::TempDir* dir_;
};
testing::TempDir* Certificates::dir_ = nullptr;

// The expected success value, for the own version 1.7.1 that most of these tests pass in.
json answer(const char* latest, bool newer) {
  return json{{"current", "1.7.1"}, {"latest", latest}, {"updateAvailable", newer}};
}

// `{"version":"1.7.1","pad":"xxx…"}` of exactly `size` bytes.
std::string padded_document(std::size_t size) {
  // The frame is 28 bytes long, so a size of 4096 puts 4068 x's between its first 26 bytes and the
  // closing quote and brace. A size under 28 would wrap the unsigned subtraction.
  const std::string frame = R"({"version":"1.7.1","pad":""})";
  return frame.substr(0, frame.size() - 2) + std::string(size - frame.size(), 'x') + "\"}";
}

// Two messages are told apart: a complete 200 response whose body is no usable version document is
// "an unexpected reply", while any other status, a stall or a body that ends early counts as not
// reached. An older published version is a normal answer, merely without an update.
TEST_F(Certificates, TheAnswerDependsOnlyOnThePublishedVersion) {
  const std::string unexpected = "127.0.0.1 gave an unexpected reply.";
  const std::string unreachable = "Couldn't reach 127.0.0.1.";
  struct Case {
    const char* what;
    TlsAnswer reply;
    CommandOutcome expected;
  };
  const std::string large(100'000, 'e');
  // The size cap is inclusive: 4096 bytes pass and 4097 do not. The published text is handed back
  // as written, so "01.07.02" keeps its zeros although it is compared as 1.7.2 and is therefore
  // newer. In the last two cases 19 bytes are announced but 11 are sent; one then stalls until the
  // time limit, the other has its connection closed.
  const Case cases[] = {
      {"newer", {http_response(200, R"({"version":"1.10.0"})")}, answer("1.10.0", true)},
      {"equal", {http_response(200, R"({"version":"1.7.1"})")}, answer("1.7.1", false)},
      {"older patch", {http_response(200, R"({"version":"1.6.99"})")}, answer("1.6.99", false)},
      {"older major", {http_response(200, R"({"version":"0.9.0"})")}, answer("0.9.0", false)},
      {"padded", {http_response(200, R"({"version":"01.07.02"})")}, answer("01.07.02", true)},
      {"extra members",
       {http_response(200, R"({"notes":"faster boards","version":"1.8.0","urls":[1,{"a":null}]})")},
       answer("1.8.0", true)},
      {"4096 bytes", {http_response(200, padded_document(4096))}, answer("1.7.1", false)},
      {"4097 bytes", {http_response(200, padded_document(4097))}, tl::unexpected(unexpected)},
      {"a large body", {http_response(200, large)}, tl::unexpected(unexpected)},
      {"a suffix", {http_response(200, R"({"version":"1.7.1-beta"})")}, tl::unexpected(unexpected)},
      {"a number", {http_response(200, "42")}, tl::unexpected(unexpected)},
      {"a number as the version", {http_response(200, R"({"version":1.8})")}, tl::unexpected(unexpected)},
      {"an array", {http_response(200, R"(["1.8.0"])")}, tl::unexpected(unexpected)},
      {"an empty body", {http_response(200, "")}, tl::unexpected(unexpected)},
      {"no version", {http_response(200, R"({"latest":"1.8.0"})")}, tl::unexpected(unexpected)},
      {"not JSON", {http_response(200, "<html>1.8.0</html>")}, tl::unexpected(unexpected)},
      {"204", {http_response(204, "")}, tl::unexpected(unreachable)},
      {"301",
       {http_response(301, R"({"version":"9.0.0"})", "Location: https://127.0.0.1:PORT/moved/version.json\r\n")},
       tl::unexpected(unreachable)},
      {"404 with a large body", {http_response(404, large)}, tl::unexpected(unreachable)},
      {"404 with a document", {http_response(404, R"({"version":"9.0.0"})")}, tl::unexpected(unreachable)},
      {"500", {http_response(500, R"({"version":"9.0.0"})")}, tl::unexpected(unreachable)},
      {"no answer", {"", true}, tl::unexpected(unreachable)},
      {"a body that stops halfway",
       {"HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"version\":", true},
       tl::unexpected(unreachable)},
      {"a body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"version\":", false},
       tl::unexpected(unreachable)},
  };
  for (const auto& c : cases) {
    // A new server for each case, so its request count starts from zero.
    TlsTestServer server(file("server.pem"), file("server.key"));
    // Copied because the port, which is known only now, has to be written into the redirect's
    // address.
    TlsAnswer reply = c.reply;
    // A redirect names this same server, so that following it would show as a second request.
    if (auto at = reply.bytes.find("PORT"); at != std::string::npos) reply.bytes.replace(at, 4, std::to_string(server.port()));
    server.set_answer(reply);
    // Only the fetch is timed, not the server's start. The bound of 3 s leaves room above the
    // source's limit of 1 s.
    const auto started = std::chrono::steady_clock::now();
    const auto got = fetch_update_check(source_for(server), "1.7.1");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got, c.expected) << c.what << ": " << (got ? got->dump() : got.error());
    // Within the limit, give or take; and one request, never a second one (no retry, no redirect).
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << c.what;
    EXPECT_EQ(server.requests().size(), 1u) << c.what;
    if (got) {
      std::vector<std::string> keys;
      // ordered_json keeps members in insertion order, so this fixes their order as well as their
      // names.
      for (const auto& item : got->items()) keys.push_back(item.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"current", "latest", "updateAvailable"})) << c.what;
    }
  }
}

// Looks at the raw head that was received: the request should carry what HTTP needs and nothing
// that identifies the program or its user.
TEST_F(Certificates, OneGetWithNothingOfOurs) {
  TlsTestServer server(file("server.pem"), file("server.key"));
  ASSERT_TRUE(fetch_update_check(source_for(server), "1.7.1"));
  const auto heads = server.requests();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads.front();
  EXPECT_TRUE(head.starts_with("GET /version.json HTTP/1.1\r\n")) << head;
  // Header names are case-insensitive, so the search runs on a lowercase copy. The cast matters
  // because tolower is undefined for negative char values.
  std::string lower = head;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The preceding CRLF ties the match to the start of a line, so a header's name is not found
  // inside another header's value. The entry "x-" thereby covers every header whose name begins
  // that way.
  EXPECT_NE(lower.find(fmt::format("\r\nhost: 127.0.0.1:{}\r\n", server.port())), std::string::npos) << head;
  for (const char* header : {"user-agent:", "cookie:", "authorization:", "referer:", "x-", "accept-encoding:",
                             "content-length:"}) {
    EXPECT_EQ(lower.find(std::string("\r\n") + header), std::string::npos) << header << " in\n" << head;
  }
}

// Each case breaks one thing, either the chain the server presents or the roots the client
// accepts, and all of them must end in the same message as an unreachable server.
TEST_F(Certificates, TheCertificateAndItsNameAreAlwaysChecked) {
  const std::string unreachable = "Couldn't reach 127.0.0.1.";
  struct Case {
    const char* what;
    const char* chain;
    std::string roots;
  };
  // `stranger` has the right address but the wrong issuer, and `misnamed` the right issuer but
  // another name, so the two checks are tested separately.
  const Case cases[] = {
      {"a certificate from another authority", "stranger", roots()},
      {"a certificate for another name", "misnamed", roots()},
      {"roots that are not certificates", "server", "not a certificate"},
      {"no roots", "server", ""},
  };
  for (const auto& c : cases) {
    TlsTestServer server(file(std::string(c.chain) + ".pem"), file(std::string(c.chain) + ".key"));
    auto source = source_for(server);
    source.roots = c.roots;
    const auto got = fetch_update_check(source, "1.7.1");
    EXPECT_EQ(got, CommandOutcome(tl::unexpected(unreachable))) << c.what << ": " << (got ? got->dump() : got.error());
    // The server records a head only after a completed handshake, so an empty list shows that the
    // client broke off before sending its request.
    EXPECT_TRUE(server.requests().empty()) << c.what << ": the request went out before the check";
  }
  // The same server is reached once its own authority is the root.
  TlsTestServer stranger(file("stranger.pem"), file("stranger.key"));
  // The counterpart to the first case: with nothing changed but the root, the same certificate is
  // accepted, so the refusal above came from the issuer.
  auto source = source_for(stranger);
  source.roots = testing::slurp(file("other-ca.pem"));
  EXPECT_TRUE(fetch_update_check(source, "1.7.1"));
}

// Only the scheme differs from a working source; host, port and path are those of a server that is
// running.
TEST_F(Certificates, OnlyHttpsIsSpoken) {
  TlsTestServer server(file("server.pem"), file("server.key"));
  auto source = source_for(server);
  source.url = fmt::format("http://127.0.0.1:{}/version.json", server.port());
  EXPECT_EQ(fetch_update_check(source, "1.7.1"), CommandOutcome(tl::unexpected(std::string("Couldn't reach 127.0.0.1."))));
  EXPECT_TRUE(server.requests().empty());
}

// The server would give a valid answer, so the error can only come from the caller's version.
// "1.7" has two parts, and the message quotes it as given.
TEST_F(Certificates, OurOwnVersionMustBeATriple) {
  TlsTestServer server(file("server.pem"), file("server.key"));
  EXPECT_EQ(fetch_update_check(source_for(server), "1.7"),
            CommandOutcome(tl::unexpected(std::string("Own version '1.7' is not MAJOR.MINOR.PATCH"))));
}

// Goes through the dispatcher as the front end's call would, with the command's body replaced so
// that it asks the test server.
TEST_F(Certificates, TheCommandRunsOnTheBlockingPoolWithTheProgramsVersion) {
  TlsTestServer server(file("server.pem"), file("server.key"));
  server.set_answer({http_response(200, R"({"version":"99.0.0"})")});
  boost::asio::io_context io;
  Dispatcher d(io.get_executor());
  // The source is captured by value, because the body runs later and on another thread.
  d.set_body("check_for_update", [source = source_for(server)](json) { return update_check(source); });
  std::optional<CommandOutcome> got;
  ASSERT_TRUE(d.invoke("check_for_update", json::object(), [&](CommandOutcome o) { got = std::move(o); }));
  // The context has not been run yet, so an answer at this point would mean that invoke had waited
  // for the check.
  EXPECT_FALSE(got) << "the check ran inside invoke";
  run_until_answered(io, got);
  ASSERT_TRUE(got);
  // Here `current` is the program's real version instead of the fixed 1.7.1; 99.0.0 is published
  // so that it is newer.
  EXPECT_EQ(*got, (json{{"current", std::string(program_version())}, {"latest", "99.0.0"}, {"updateAvailable", true}}));
}

// The program's own check, which needs no host: with the build's default address, whose name is
// reserved never to resolve, it can only say that it could not reach the vendor.
TEST(UpdateCheck, TheProgramsOwnCheckAnswersWithoutAHost) {
  const auto source = builtin_update_source();
  const std::string server = update_server_name(source.url);
  // Another build may name a server that does resolve, where the outcome would depend on the
  // network, so the test is skipped there.
  if (!server.ends_with(".example")) GTEST_SKIP() << "built with the update server " << server;
  boost::asio::io_context io;
  Dispatcher d(io.get_executor());
  std::optional<CommandOutcome> got;
  // No body is set here, so this exercises the one the dispatcher starts with.
  ASSERT_TRUE(d.invoke("check_for_update", json::object(), [&](CommandOutcome o) { got = std::move(o); }));
  run_until_answered(io, got);
  ASSERT_TRUE(got);
  // The message is built from the same server name that the source's address yields, so it holds
  // for any reserved name the build uses.
  EXPECT_EQ(*got, CommandOutcome(tl::unexpected("Couldn't reach " + server + ".")));
}

}  // namespace
}  // namespace vardel::desktop
