// The page's commands: their names, their argument schemas and the dispatch of one call.
//
// A call is checked against its command's schema before any body runs; the refusal is a sentence
// that names the argument and the command. `save_manual_pdf` runs on the calling (main) thread
// and answers before `invoke` returns; every other command runs as its own task on the runtime,
// so two calls never wait for each other and nothing orders their answers.
//
// Thread safety: set the bodies before the first call; `invoke` may then be called from any
// thread. The reply is called exactly once, from whichever thread finished the call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vardel::desktop {

inline constexpr std::string_view kHostNotStarted = "The host has not started yet.";

// A command's answer: its JSON result, or the one sentence the page shows.
using CommandOutcome = tl::expected<nlohmann::ordered_json, std::string>;
using Reply = std::function<void(CommandOutcome)>;

enum class ArgKind {
  text,           // required, a JSON string
  optional_text,  // a JSON string, null or absent (read as null)
};

struct ArgSpec {
  std::string_view name;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  bool on_main_thread;  // answered before `invoke` returns
};

// The 18 commands, in the page's table order.
std::span<const CommandSpec> command_table();
// Exact match, byte for byte: no aliases, no case folding.
const CommandSpec* find_command(std::string_view name);

// The call's arguments as the body reads them (optional ones present, null when absent), or the
// refusal: not an object, a key missing, a value of the wrong type, a text holding NUL.
tl::expected<nlohmann::ordered_json, std::string> check_arguments(const CommandSpec& spec, const nlohmann::ordered_json& args);

// The refusal of a name that is not a command.
std::string unknown_command_message(std::string_view name);

using TaskBody = std::function<boost::asio::awaitable<CommandOutcome>(nlohmann::ordered_json args)>;
using MainThreadBody = std::function<CommandOutcome(const nlohmann::ordered_json& args)>;

class Dispatcher {
 public:
  // Every body answers kHostNotStarted until one is set, but the update check, which starts as the
  // built-in one. `runtime` runs the task bodies.
  explicit Dispatcher(boost::asio::any_io_executor runtime);

  // For a command whose spec runs on the runtime / on the main thread; a mismatch is ignored.
  void set_body(std::string_view name, TaskBody body);
  void set_main_thread_body(std::string_view name, MainThreadBody body);

  // Takes the call when `name` is a command (false otherwise: the caller refuses it). A call
  // with bad arguments is answered with the refusal and no body runs.
  bool invoke(std::string_view name, const nlohmann::ordered_json& args, Reply reply) const;

 private:
  boost::asio::any_io_executor runtime_;
  std::map<std::string, TaskBody, std::less<>> tasks_;
  std::map<std::string, MainThreadBody, std::less<>> main_thread_;
};

}  // namespace vardel::desktop
