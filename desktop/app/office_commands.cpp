/*
 * Answers the page's questions about offices and binds the office command names to their
 * coroutines. Status, list and session are put together here from the open office behind its async
 * lock, the register with each office's manifest, and the facts the host publishes. The other
 * commands only unpack their JSON arguments and pass them on to the runtime, edit and creation
 * functions. The office lock is held just long enough to copy a few values, not across disk or
 * network work.
 */
#include "app/office_commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <system_error>

#include "app/office_creation.hpp"
#include "app/office_edits.hpp"
#include "app/office_runtime.hpp"
#include "http/session.hpp"
#include "mdns/mdns.hpp"
#include "office/fsx.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime/runtime.hpp"

namespace vardel::desktop {
namespace {

using json = nlohmann::ordered_json;

// A path without a usable last component, such as "/" or one ending in a slash or "..", is shown
// whole, so that a row still has a label.
std::string office_label_from_path(const std::filesystem::path& p) {
  auto name = p.filename();
  if (!name.empty() && name != "." && name != "..") return utf8_lossy(name.native());
  return display(p);
}

// Reads the disk for every row, so `list_offices` calls it inside its blocking job. A directory
// that is gone gives `missing` true and a null `problem`; a directory whose manifest cannot be
// read gives `missing` false and the reason in `problem`. In both cases the label made from the
// path stands in for the name.
json entry_row(const OfficeEntry& e, const std::optional<std::string>& open_id) {
  json row = json::object();
  row["id"] = e.id;
  std::error_code ec;
  const bool missing = !std::filesystem::is_directory(e.path, ec);
  std::string name = office_label_from_path(e.path);
  json problem = nullptr, shade = nullptr, cabinet = nullptr;
  if (!missing) {
    auto manifest = read_office_manifest(e.path);
    if (manifest) {
      name = manifest->name;
      if (manifest->shade) shade = *manifest->shade;
      if (manifest->cabinet) cabinet = *manifest->cabinet;
    } else {
      problem = format_office_error(manifest.error());
    }
  }
  row["name"] = name;
  row["path"] = display(e.path);
  row["lastOpenedAt"] = e.last_opened_at;
  row["open"] = open_id && *open_id == e.id;
  row["missing"] = missing;
  row["problem"] = problem;
  auto sync = detect_cloud_sync(e.path);
  row["syncWarning"] = sync ? json(*sync) : json(nullptr);
  row["shade"] = shade;
  row["cabinet"] = cabinet;
  return row;
}

// Built outside the coroutines: g++ 12 mishandles brace-initialised JSON inside a coroutine body.
json tagged(const char* state, const json& fields) {
  // The object keeps insertion order, so `state` leads; a `state` key in `fields` would replace
  // its value.
  json out = json::object();
  out["state"] = state;
  for (const auto& [k, v] : fields.items()) out[k] = v;
  return out;
}

json office_list(json rows, const std::optional<std::string>& open_id) {
  json out = json::object();
  out["offices"] = std::move(rows);
  out["openId"] = open_id ? json(*open_id) : json(nullptr);
  return out;
}

json with_office_path(const std::string& session, const std::string& office_path) {
  json out = json::parse(session);
  out["officePath"] = office_path;
  return out;
}

// Anything but a string counts as no value, which the edit commands take as clearing the field. An
// argument left out ends the same way, since `operator[]` on a mutable object yields null for a
// key it does not have.
std::optional<std::string> optional_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

CommandOutcome switched(const SwitchResult& r) {
  if (r) return *r;
  return tl::unexpected(describe_open_error(r.error()));
}

}  // namespace

// An open office wins: the record of an office served by another process is looked at only when
// the slot here is empty.
boost::asio::awaitable<CommandOutcome> office_status(ServerState& state) {
  {
    auto open = co_await state.office.read();
    if (*open) co_return tagged("open", open_office_info(**open));
  }
  if (auto record = state.served_here()) co_return tagged("servedHere", *record);
  co_return tagged("none", json::object());
}

boost::asio::awaitable<CommandOutcome> list_offices(ServerState& state) {
  const AppPaths* paths = state.paths();
  if (!paths) co_return tl::unexpected(std::string(kHostNotStarted));
  std::optional<std::string> open_id;
  {
    // Only the id is taken under the lock. The register and manifest reads below can be slow, and
    // a switch waiting to write the slot should not wait for them.
    auto open = co_await state.office.read();
    if (*open) open_id = (*open)->office.id;
  }
  auto job = [file = paths->register_file, open_id] {
    json out = json::array();
    for (const auto& e : load_office_register(file).offices) out.push_back(entry_row(e, open_id));
    return out;
  };
  auto rows = co_await runtime::spawn_blocking(job);
  if (!rows) co_return tl::unexpected(rows.error().text());
  co_return office_list(std::move(*rows), open_id);
}

// Reports the running host, waiting up to `session_wait` for it to publish, so a page that loads
// before the host is up gets a session rather than an error. With a wait of zero the loop body
// never runs and the command fails at once.
boost::asio::awaitable<CommandOutcome> get_host_session(ServerState& state) {
  std::optional<HostFacts> facts = running_host_facts(state.host);
  if (!facts) {
    auto receiver = state.host.published->subscribe();
    const auto deadline = std::chrono::steady_clock::now() + state.settings.session_wait;
    auto ex = co_await boost::asio::this_coro::executor;
    while (!facts && std::chrono::steady_clock::now() < deadline) {
      // Polled in short steps: a publication is seen within 20 ms, and the wait never passes
      // its limit by more than that.
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(boost::asio::use_awaitable);
      facts = receiver.borrow();
    }
    if (!facts) co_return tl::unexpected(std::string(kHostNotStarted));
  }
  std::string office_path;
  {
    // The path stays empty when no office is in the slot at this moment; a switch fills the slot
    // only after its host has started.
    auto open = co_await state.office.read();
    if (*open) office_path = display((*open)->office.dir);
  }
  auto ips_job = [] { return local_ipv4_addresses(); };
  auto ips = co_await runtime::spawn_blocking(ips_job);
  bool degraded = state.host.sync->degraded->load();
  // Named arguments only: g++ 12 destroys temporaries in a co_await's arguments twice.
  std::vector<std::string> addresses;
  // A failed address lookup does not fail the command: the list stays empty and the loopback
  // address is still handed on.
  if (ips) addresses = std::move(*ips);
  std::string loopback = "127.0.0.1";
  HostSession session = co_await build_host_session(*facts, std::move(loopback), std::move(addresses), degraded);
  co_return with_office_path(session_json(session), office_path);
}

void install_office_commands(Dispatcher& dispatcher, ServerState& state, AppHandle& app) {
  dispatcher.set_body("office_status", [&state](json) { return office_status(state); });
  dispatcher.set_body("list_offices", [&state](json) { return list_offices(state); });
  dispatcher.set_body("get_host_session", [&state](json) { return get_host_session(state); });
  // A coroutine lambda finds its captures through the closure object, not in its own frame, so the
  // closure must live until the coroutine ends. `args` is a by-value parameter and does live in
  // the frame.
  dispatcher.set_body("open_office_at", [&state, &app](json args) -> boost::asio::awaitable<CommandOutcome> {
    std::filesystem::path path = args["path"].get<std::string>();
    auto r = co_await open_office_at(state, app, std::move(path));
    co_return switched(r);
  });
  dispatcher.set_body("switch_office", [&state, &app](json args) -> boost::asio::awaitable<CommandOutcome> {
    std::string id = args["id"].get<std::string>();
    auto r = co_await switch_office(state, app, std::move(id));
    co_return switched(r);
  });
  // A plain lambda that returns the callee's coroutine: the arguments are taken out of the JSON
  // before that coroutine is created, and a missing or non-string `id` throws right here.
  dispatcher.set_body("forget_office", [&state](json args) { return forget_office(state, args["id"].get<std::string>()); });
  dispatcher.set_body("set_office_cabinet", [&state](json args) {
    return set_office_cabinet(state, args["id"].get<std::string>(), optional_text(args["cabinet"]));
  });
  dispatcher.set_body("set_office_shade", [&state](json args) {
    return set_office_shade(state, args["id"].get<std::string>(), optional_text(args["shade"]));
  });
  dispatcher.set_body("rename_office", [&state](json args) {
    return rename_office(state, args["id"].get<std::string>(), args["name"].get<std::string>());
  });
  dispatcher.set_body("inspect_office_location", [&state](json args) {
    return inspect_office_location(state, args["parentDir"].get<std::string>(), args["name"].get<std::string>());
  });
  dispatcher.set_body("create_office", [&state, &app](json args) {
    return create_office(state, app, args["parentDir"].get<std::string>(), args["name"].get<std::string>());
  });
}

}  // namespace vardel::desktop
