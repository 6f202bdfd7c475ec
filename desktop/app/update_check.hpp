// The update check: one HTTPS GET of the vendor's version document, compared with our version.
//
// It is the program's only contact with the internet and runs only when the page asks. It sends
// nothing about the machine or the office (no header or user agent of ours, no cookie, no client
// certificate), follows no redirect, speaks https alone, checks the server's certificate and host
// name against the roots packed into the program, holds at most 4096 bytes of the answer and keeps
// nothing of it afterwards.
//
// Failures are values: each is the one sentence the page shows. Nothing here logs or retries.
//
// The source (address, roots, time limit) is an argument so that the tests can point a check at
// a server of their own; the program itself only ever passes `builtin_update_source()`.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands.hpp"

namespace vardel::desktop {

// The version document holds at most this many bytes; a longer one is an unexpected reply.
inline constexpr std::size_t kUpdateDocumentCap = 4096;

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// MAJOR.MINOR.PATCH, each part 1 to 6 ASCII digits (leading zeros allowed); nothing else: no
// sign, space, letter, suffix, empty part or fourth part.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

struct UpdateSource {
  std::string url;    // https address of the version document
  std::string roots;  // PEM certificates the server's chain must end in
  std::chrono::milliseconds limit{10'000};  // for the whole exchange
};

// The address fixed at build time, the roots packed at build time and the 10-second limit.
UpdateSource builtin_update_source();

// The server's name in the two sentences that name it: the address's host.
std::string update_server_name(std::string_view url);

// Blocking: builds a client for this call alone, sends one GET and drops the client. The result
// is {"current", "latest", "updateAvailable"} in that order, or one of the sentences:
// "HTTP client: {}", "Couldn't reach {server}.", "{server} gave an unexpected reply." and
// "Own version '{}' is not MAJOR.MINOR.PATCH".
CommandOutcome fetch_update_check(const UpdateSource& source, std::string_view own_version);

// The command's body: `fetch_update_check` with the program's own version, run on the blocking
// pool (the job owns its copy of the source).
boost::asio::awaitable<CommandOutcome> update_check(UpdateSource source);

}  // namespace vardel::desktop
