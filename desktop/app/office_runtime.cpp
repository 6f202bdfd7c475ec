/*
 * Opens, switches and closes the office this process serves, and keeps its lock record, host,
 * register entry and window title in step. Requests by path or by id look in the register and end
 * in `switch_to_office`, which takes `runtime_lock` for the whole switch. A switch opens the new
 * office before closing the old one, and goes back to the old one when the new host does not
 * start. At launch `start_office_runtime` sends a list of candidates down the same path until one
 * opens. `state.office` is the slot other commands read; it is empty while one host is down and
 * the next is not yet up.
 */
#include "app/office_runtime.hpp"

#include "app/commands.hpp"
#include "app/health_probe.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/log.hpp"
#include "office/fsx.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime/runtime.hpp"

namespace vardel::desktop {
namespace {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

// With `held` false, `describe_open_error` returns this text as it is.
SwitchError message(std::string text) { return SwitchError{false, std::nullopt, std::move(text)}; }

// The office's lock record names this desktop and the port it serves on.
Result<HostFacts, std::string> finish_host_start(ActiveOffice& active, Result<HostFacts, HostStartError> started) {
  // Only a started host has a port to put in the lock record, so the failure leaves first. The
  // result of the announcement is dropped: the host serves with or without it.
  if (!started) return tl::unexpected(format_host_start_error(started.error()));
  (void)active.office.lock.announce(HolderKind::desktop, started->http_port);
  return std::move(*started);
}

// Keeps a reference to `active` while suspended, so the caller must neither move nor destroy it
// before the await returns.
boost::asio::awaitable<Result<HostFacts, std::string>> start_host_for_office(ServerState& state, ActiveOffice& active) {
  const AppPaths* paths = state.paths();
  if (!paths) co_return tl::unexpected(std::string(kHostNotStarted));
  // Named arguments only: g++ 12 mishandles temporaries in a co_await's arguments.
  std::filesystem::path web_root = paths->web_root;
  auto started = co_await start_host(std::move(web_root), state.host, active.office, state.settings.http_port,
                                     state.settings.ws_port, false);
  co_return finish_host_start(active, std::move(started));
}

boost::asio::awaitable<OfficeRegister> load_register(std::filesystem::path file) {
  auto job = [file] { return load_office_register(file); };
  auto loaded = co_await runtime::spawn_blocking(job);
  // A job that fails yields an empty register, and callers go on as if no office were listed.
  co_return loaded ? std::move(*loaded) : OfficeRegister{};
}

// Only a lock held by someone sets `held` and passes the holder on, if known.
// `start_office_runtime` needs that to tell a process on this machine from one elsewhere; the
// other errors are reduced to a sentence here.
SwitchError open_error(const OfficeError& e, const std::filesystem::path& dir) {
  if (e.is<OfficeError::Missing>()) return message(fmt::format("{} is not an office.", display(dir)));
  if (e.is<OfficeError::Lock>() && e.as<OfficeError::Lock>().error.is_held()) {
    return SwitchError{true, std::get<LockError::Held>(e.as<OfficeError::Lock>().error.v).holder, {}};
  }
  return message(format_office_error(e));
}

// `httpPort` repeats what the lock record says, while `url` is set only when that port has
// answered, so the page can tell a claimed port from a live one.
nlohmann::ordered_json served_here_record(const std::filesystem::path& dir, const LockHolder& holder,
                                         std::optional<std::uint16_t> answered_port) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["path"] = display(dir);
  auto manifest = read_office_manifest(dir);
  record["officeName"] = manifest ? nlohmann::ordered_json(manifest->name) : nlohmann::ordered_json(nullptr);
  record["holderKind"] = holder.kind ? nlohmann::ordered_json(std::string(holder_kind_word(*holder.kind)))
                                     : nlohmann::ordered_json(nullptr);
  record["pid"] = holder.pid;
  record["holderVersion"] = holder.version;
  record["appVersion"] = std::string(program_version());
  record["httpPort"] = holder.http_port ? nlohmann::ordered_json(*holder.http_port) : nlohmann::ordered_json(nullptr);
  record["url"] = answered_port ? nlohmann::ordered_json("http://127.0.0.1:" + std::to_string(*answered_port))
                                : nlohmann::ordered_json(nullptr);
  return record;
}

}  // namespace

std::string display(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// With no office or one in the register the title is plain "Vardel"; from two on the name tells
// the offices apart, as in "Vardel: North".
std::string main_window_title(std::string_view office_name, std::size_t register_size) {
  return register_size < 2 ? std::string("Vardel") : fmt::format("Vardel: {}", office_name);
}

nlohmann::ordered_json open_office_info(const ActiveOffice& active) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = active.office.id;
  j["name"] = active.office.manifest.read().name;
  j["path"] = display(active.office.dir);
  return j;
}

// For a held lock `message` is empty, so the sentence is made from the holder.
std::string describe_open_error(const SwitchError& error) {
  if (!error.held) return error.message;
  return format_lock_error(LockError::held(error.holder));
}

// The data directory counts as an office place even if no entry names it, and is added once: two
// entries elsewhere give three paths, while two entries of which one is the data directory give
// two.
std::vector<std::filesystem::path> known_office_dirs(const OfficeRegister& reg, const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> known;
  bool data_dir_listed = false;
  for (const auto& e : reg.offices) {
    known.push_back(e.path);
    data_dir_listed = data_dir_listed || same_path(e.path, data_dir);
  }
  if (!data_dir_listed) known.push_back(data_dir);
  return known;
}

std::string overlap_message(const std::filesystem::path& dir) {
  return fmt::format("That location overlaps the office at {}. An office cannot hold another one.", display(dir));
}

boost::asio::awaitable<SwitchResult> switch_to_office(ServerState& state, AppHandle& app, std::filesystem::path path,
                                                      std::optional<std::string> name) {
  auto hold = co_await state.runtime_lock.lock();
  co_return co_await switch_to_office_locked(state, app, std::move(path), std::move(name));
}

// The caller must hold `runtime_lock` throughout. Without it two switches could mix their closing
// and starting of the one host in `state.host`.
boost::asio::awaitable<SwitchResult> switch_to_office_locked(ServerState& state, AppHandle& app,
                                                             std::filesystem::path path,
                                                             std::optional<std::string> name) {
  const AppPaths* paths = state.paths();
  if (!paths) co_return tl::unexpected(message(std::string(kHostNotStarted)));
  const auto dir = normalize_path(path);
  {
    auto open = co_await state.office.read();
    // The office already open is answered from memory: its host keeps running and the register is
    // not written.
    if (*open && same_path((*open)->office.dir, dir)) co_return open_office_info(**open);
  }
  // Done while the old office still runs, so a directory that cannot be opened, or whose lock is
  // taken, leaves the window as it was.
  auto open_job = [dir, name] { return open_office(dir, name); };
  auto ran = co_await runtime::spawn_blocking(open_job);
  if (!ran) co_return tl::unexpected(message(ran.error().text()));
  if (!*ran) co_return tl::unexpected(open_error(ran->error(), dir));
  ActiveOffice fresh{std::move(**ran)};

  // Only the directory is remembered. The old office object is destroyed below, and a way back has
  // to open it anew from its path.
  std::optional<std::filesystem::path> previous;
  {
    auto open = co_await state.office.read();
    if (*open) previous = (*open)->office.dir;
  }
  if (previous) {
    // The host is stopped before the office it serves is destroyed. If it cannot be closed, the
    // old office stays in the slot and `fresh` is dropped on return.
    auto closed = co_await close_host(state.settings.close_host, state.host);
    if (!closed) co_return tl::unexpected(message(closed.error()));
    auto slot = co_await state.office.write();
    slot->reset();
  }

  // `fresh` stays local until its host runs, so no other command finds an office in the slot that
  // nothing serves yet.
  auto facts = co_await start_host_for_office(state, fresh);
  if (!facts) {
    // This is the error returned from here on, even when the old office comes back. `fresh` is
    // then moved into a scope that ends at once, so the failed office is gone before the old one
    // is opened again.
    SwitchError failure = message(facts.error());
    { ActiveOffice dropped = std::move(fresh); }
    if (!previous) co_return tl::unexpected(failure);
    log::error(kRuntimeTarget, "Reopening {} after a failed switch", display(*previous));
    auto reopen_job = [dir = *previous] { return open_office(dir, std::nullopt); };
    auto again = co_await runtime::spawn_blocking(reopen_job);
    if (!again || !*again) {
      log::error(kRuntimeTarget, "Could not reopen the previous office: {}",
                 again ? format_office_error(again->error()) : again.error().text());
      co_return tl::unexpected(failure);
    }
    ActiveOffice back{std::move(**again)};
    // The same steps as for a new office, ending in the slot, but the register is left alone: the
    // failed office was never recorded.
    auto restarted = co_await start_host_for_office(state, back);
    if (!restarted) {
      log::error(kRuntimeTarget, "Could not reopen the previous office: {}", restarted.error());
      co_return tl::unexpected(failure);
    }
    auto info = open_office_info(back);
    log::info(kRuntimeTarget, "Office {} reopened on port {}", back.office.id, restarted->http_port);
    {
      auto slot = co_await state.office.write();
      *slot = std::move(back);
    }
    // The page is told of the reopened office by event, since the command itself still answers
    // with the failure.
    app.emit("vardel://office-opened", info);
    co_return tl::unexpected(failure);
  }

  // These copies are made before `fresh` is moved into the slot; the register job, the title, the
  // log line and the event use them afterwards.
  auto info = open_office_info(fresh);
  const std::string id = fresh.office.id;
  const std::string office_name = info["name"];
  {
    auto slot = co_await state.office.write();
    *slot = std::move(fresh);
  }
  // An office is open here now, so a record of one served by another process no longer applies.
  state.set_served_here(std::nullopt);

  auto record_job = [file = paths->register_file, id, dir] {
    return update_office_register(file, [&](OfficeRegister& reg) { record_office_opened(reg, id, dir); });
  };
  auto written = co_await runtime::spawn_blocking(record_job);
  if (!written) co_return tl::unexpected(message(written.error().text()));
  if (!*written) co_return tl::unexpected(message(written->error()));
  // Counts the offices in the register as just updated, not in one read before the switch, so the
  // title fits the list the page will get.
  app.set_main_title(main_window_title(office_name, (*written)->offices.size()));
  log::info(kRuntimeTarget, "Office {} open at {} (http {}, ws {})", id, display(dir), facts->http_port, facts->ws_port);
  app.emit("vardel://office-opened", info);
  co_return info;
}

boost::asio::awaitable<SwitchResult> open_office_at(ServerState& state, AppHandle& app, std::filesystem::path path) {
  const AppPaths* paths = state.paths();
  if (!paths) co_return tl::unexpected(message(std::string(kHostNotStarted)));
  const auto dir = normalize_path(path);
  std::filesystem::path register_file = paths->register_file;
  auto reg = co_await load_register(std::move(register_file));
  // A listed office skips the overlap check, which is meant for new places: `known_office_dirs`
  // would include the very directory being opened.
  for (const auto& e : reg.offices) {
    if (same_path(e.path, dir)) {
      std::optional<std::string> no_name;
      co_return co_await switch_to_office(state, app, dir, std::move(no_name));
    }
  }
  if (auto overlap = find_overlap(dir, known_office_dirs(reg, paths->data_dir))) {
    co_return tl::unexpected(message(overlap_message(*overlap)));
  }
  std::optional<std::string> no_name;
  co_return co_await switch_to_office(state, app, dir, std::move(no_name));
}

boost::asio::awaitable<SwitchResult> switch_office(ServerState& state, AppHandle& app, std::string id) {
  const AppPaths* paths = state.paths();
  if (!paths) co_return tl::unexpected(message(std::string(kHostNotStarted)));
  std::filesystem::path register_file = paths->register_file;
  auto reg = co_await load_register(std::move(register_file));
  for (const auto& e : reg.offices) {
    if (e.id != id) continue;
    std::error_code ec;
    // An entry whose directory cannot be found gets a sentence about its drive instead of the
    // general failure to open.
    if (!std::filesystem::is_directory(e.path, ec)) {
      co_return tl::unexpected(message(fmt::format(
          "{} is not there. Reconnect the drive it lives on, or locate it again.", display(e.path))));
    }
    std::filesystem::path entry_dir = e.path;
    std::optional<std::string> no_name;
    co_return co_await switch_to_office(state, app, std::move(entry_dir), std::move(no_name));
  }
  co_return tl::unexpected(message(format_office_error(OfficeError{OfficeError::NotInRegister{}})));
}

// Tries the office named at launch, then the last opened, then the others in register order, then
// the data directory. It stops at the first that opens, or at the first that another process on
// this machine holds. It returns nothing: the page learns the result from `state` and the events.
boost::asio::awaitable<void> start_office_runtime(ServerState& state, AppHandle& app,
                                                  std::optional<std::string> office_path) {
  const AppPaths* paths = state.paths();
  if (!paths) co_return;
  const std::string here = local_host_name();
  // Another process on this machine holds it: report it and open nothing else.
  auto served_here = [&](const std::filesystem::path& dir, const SwitchError& e) -> boost::asio::awaitable<bool> {
    // Any other failure, including a lock held from another machine or by an unknown holder,
    // returns false and lets the search go on.
    if (!e.held || !e.holder || e.holder->host != here) co_return false;
    const LockHolder holder = *e.holder;
    std::optional<std::uint16_t> answered;
    // Only a server holder with a recorded port is probed, with a limit of one second. A desktop
    // holder is reported without a `url`.
    if (holder.kind == HolderKind::server && holder.http_port) {
      const std::uint16_t port = *holder.http_port;
      const auto limit = std::chrono::milliseconds(1000);
      if (co_await health_answers(port, limit)) answered = port;
    }
    auto record = served_here_record(dir, holder, answered);
    log::warn(kRuntimeTarget, "{} is open in another Vardel on this machine (process {}); opening nothing.",
              display(dir), holder.pid);
    state.set_served_here(record);
    app.emit("vardel://office-served-here", record);
    log::error("app_lib", "No office opened: {}", describe_open_error(e));
    co_return true;
  };

  // A named office that is refused for another reason does not end the start: the refusal is
  // logged and the usual candidates follow.
  if (office_path) {
    std::filesystem::path named = *office_path;
    auto r = co_await open_office_at(state, app, std::move(named));
    if (r) co_return;
    const std::filesystem::path named_dir = *office_path;
    if (co_await served_here(named_dir, r.error())) co_return;
    log::error(kRuntimeTarget, "--office {} refused: {}", *office_path, describe_open_error(r.error()));
  }
  std::filesystem::path register_file = paths->register_file;
  auto reg = co_await load_register(std::move(register_file));
  std::vector<std::filesystem::path> candidates;
  // Keeps the first place of a path and ignores repeats. A register of A, B and C with B last
  // opened gives B, A, C and then the data directory, unless one of them is that directory.
  auto add = [&](const std::filesystem::path& p) {
    for (const auto& c : candidates) {
      if (same_path(c, p)) return;
    }
    candidates.push_back(p);
  };
  // An id that no entry carries adds nothing, and the search begins with the first entry.
  if (reg.last_opened_id) {
    for (const auto& e : reg.offices) {
      if (e.id == *reg.last_opened_id) {
        add(e.path);
        break;
      }
    }
  }
  for (const auto& e : reg.offices) add(e.path);
  add(paths->data_dir);

  std::string last;
  for (const auto& c : candidates) {
    std::optional<std::string> name;
    // Compared by path and not by position, so the data directory gets this name even when the
    // register lists it and it comes up earlier.
    if (same_path(c, paths->data_dir)) name = "Office";
    std::filesystem::path candidate = c;
    auto r = co_await switch_to_office(state, app, std::move(candidate), std::move(name));
    if (r) co_return;
    if (co_await served_here(c, r.error())) co_return;
    // Each failure is logged as it happens; only the latest is kept for the closing line. The list
    // holds at least the data directory, so `last` is filled when the loop runs out.
    last = describe_open_error(r.error());
    log::error(kRuntimeTarget, "Cannot open office at {}: {}", display(c), last);
  }
  log::error("app_lib", "No office opened: {}", last);
}

// Stops the host first and then destroys the office in the slot. The slot is emptied whatever
// `close_host` returns, and calling this with no office open leaves it empty.
boost::asio::awaitable<void> close_office(ServerState& state) {
  (void)co_await close_host(state.settings.close_host, state.host);
  auto slot = co_await state.office.write();
  slot->reset();
}

}  // namespace vardel::desktop
