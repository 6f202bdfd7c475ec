/*
 * Holds the fixed table of commands and carries a call from its name to its reply. invoke looks
 * the name up, lets check_arguments build the argument object the body will read, then runs the
 * body on the spot or spawns it as a task, as the table says. The bodies sit in two maps, one for
 * each way of running, and a setter files a body only when the table agrees with that way.
 */
#include "app/commands.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "app/update_check.hpp"
#include "runtime/task.hpp"

namespace vardel::desktop {
namespace {

// A CommandSpec holds only a span over one of these arrays, so they must live as long as the table
// does; at namespace scope they do.
constexpr ArgSpec kId[] = {{"id", ArgKind::text}};
constexpr ArgSpec kCabinet[] = {{"id", ArgKind::text}, {"cabinet", ArgKind::optional_text}};
constexpr ArgSpec kShade[] = {{"id", ArgKind::text}, {"shade", ArgKind::optional_text}};
constexpr ArgSpec kRename[] = {{"id", ArgKind::text}, {"name", ArgKind::text}};
constexpr ArgSpec kLocation[] = {{"parentDir", ArgKind::text}, {"name", ArgKind::text}};
constexpr ArgSpec kPath[] = {{"path", ArgKind::text}};
constexpr ArgSpec kMediaCopy[] = {{"mediaPath", ArgKind::text}, {"destination", ArgKind::text}};
constexpr ArgSpec kImport[] = {{"folderId", ArgKind::text}, {"filePath", ArgKind::text}};
constexpr ArgSpec kIndexImport[] = {{"filePath", ArgKind::text}};
constexpr ArgSpec kBackup[] = {{"format", ArgKind::text}, {"targetDir", ArgKind::text}};
constexpr ArgSpec kManual[] = {{"fileName", ArgKind::text}, {"destination", ArgKind::text}};

// The size is written by hand. A nineteenth entry fails to compile, but removing one without
// lowering the number leaves a last entry with an empty name, which find_command would then match
// for "".
constexpr std::array<CommandSpec, 18> kCommands{{
    {"office_status", {}, false},
    {"list_offices", {}, false},
    {"forget_office", kId, false},
    {"set_office_cabinet", kCabinet, false},
    {"set_office_shade", kShade, false},
    {"rename_office", kRename, false},
    {"inspect_office_location", kLocation, false},
    {"create_office", kLocation, false},
    {"open_office_at", kPath, false},
    {"switch_office", kId, false},
    {"check_for_update", {}, false},
    {"save_media_copy", kMediaCopy, false},
    {"import_media", kImport, false},
    {"import_index_media", kIndexImport, false},
    {"backup_all_folders", kBackup, false},
    {"discover_hosts", {}, false},
    {"get_host_session", {}, false},
    {"save_manual_pdf", kManual, true},
}};

// Takes the place of a missing body, so that invoke can spawn a task either way.
boost::asio::awaitable<CommandOutcome> not_started(nlohmann::ordered_json) {
  co_return tl::unexpected(std::string(kHostNotStarted));
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// The result points into the constant table, so it stays valid for the whole run.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

// Dumping the name as JSON quotes it and escapes control characters: foo gives There is no command
// named "foo". Bytes that are not UTF-8 are replaced, where the default handler would throw.
std::string unknown_command_message(std::string_view name) {
  return fmt::format("There is no command named {}.", nlohmann::ordered_json(std::string(name)).dump(
                                                          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The result is built from the schema, not copied from the call, so keys the schema does not name
// are dropped. For set_office_shade, {"id":"a","x":1} becomes {"id":"a","shade":null}. Null
// arguments count as an empty object, which suits commands that take none.
tl::expected<nlohmann::ordered_json, std::string> check_arguments(const CommandSpec& spec, const nlohmann::ordered_json& args) {
  if (!args.is_null() && !args.is_object()) {
    return tl::unexpected(fmt::format("The command {} takes its arguments as an object.", spec.name));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& arg : spec.args) {
    const nlohmann::ordered_json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.name);
      if (it != args.end()) value = &*it;
    }
    if (!value || value->is_null()) {
      if (arg.kind == ArgKind::optional_text) {
        out[std::string(arg.name)] = nullptr;
        continue;
      }
      return tl::unexpected(fmt::format("The command {} needs the argument {}.", spec.name, arg.name));
    }
    if (!value->is_string()) {
      return tl::unexpected(fmt::format("The argument {} of the command {} must be text.", arg.name, spec.name));
    }
    // A path or a name with NUL would be cut short by the system calls below the commands.
    if (value->get_ref<const std::string&>().find('\0') != std::string::npos) {
      return tl::unexpected(
          fmt::format("The argument {} of the command {} holds a NUL character.", arg.name, spec.name));
    }
    out[std::string(arg.name)] = *value;
  }
  return out;
}

Dispatcher::Dispatcher(boost::asio::any_io_executor runtime) : runtime_(std::move(runtime)) {
  // The update check needs neither a host nor an office, so it answers from the start.
  set_body("check_for_update", [](nlohmann::ordered_json) { return update_check(builtin_update_source()); });
}

// A second call for the same name replaces the body set before, the built-in update check
// included.
void Dispatcher::set_body(std::string_view name, TaskBody body) {
  const CommandSpec* spec = find_command(name);
  if (spec && !spec->on_main_thread) tasks_[std::string(name)] = std::move(body);
}

void Dispatcher::set_main_thread_body(std::string_view name, MainThreadBody body) {
  const CommandSpec* spec = find_command(name);
  if (spec && spec->on_main_thread) main_thread_[std::string(name)] = std::move(body);
}

// When this returns false the reply has not been called, so the caller still owes the page an
// answer.
bool Dispatcher::invoke(std::string_view name, const nlohmann::ordered_json& args, Reply reply) const {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  auto checked = check_arguments(*spec, args);
  if (!checked) {
    reply(tl::unexpected(std::move(checked.error())));
    return true;
  }
  if (spec->on_main_thread) {
    auto it = main_thread_.find(name);
    reply(it == main_thread_.end() ? CommandOutcome(tl::unexpected(std::string(kHostNotStarted)))
                                   : it->second(*checked));
    return true;
  }
  auto it = tasks_.find(name);
  TaskBody body = it == tasks_.end() ? TaskBody(not_started) : it->second;
  // The task owns its arguments, its body and the reply; the dispatcher may be gone by then.
  auto run = [](TaskBody b, nlohmann::ordered_json a, Reply r) -> boost::asio::awaitable<void> {
    CommandOutcome outcome = tl::unexpected(std::string(kHostNotStarted));
    try {
      outcome = co_await b(std::move(a));
    } catch (const std::exception& e) {
      // A failure inside one call is answered to that caller alone.
      outcome = tl::unexpected(std::string(e.what()));
    }
    // Called outside the try: an exception from the reply itself must not be taken for a failure
    // of the body and answered a second time.
    r(std::move(outcome));
  };
  // Everything goes in as by-value parameters, which the coroutine keeps in its own frame.
  // Captures would stay in the lambda object, which is gone once invoke returns.
  runtime::spawn(runtime_, run(std::move(body), std::move(*checked), std::move(reply)));
  return true;
}

}  // namespace vardel::desktop
