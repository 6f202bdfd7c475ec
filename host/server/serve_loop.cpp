/*
 * Runs one serving session from start to orderly close. It chooses an office directory, opens it
 * while holding its lock, starts the host on it, announces readiness and then waits for a stop
 * signal or a changed program file. The order matters: what can fail without touching the office
 * is checked before it is opened, and readiness is told only once the host runs. A cancellation
 * token links the signal watcher to both long waits. The result is true for a restart, false for a
 * plain stop, and otherwise an error with its message and exit status.
 */
#include "server/serve_loop.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backup/schedule.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "mdns/mdns.hpp"
#include "office/fsx.hpp"
#include "office/office.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime/blocking.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"
#include "server/notify.hpp"
#include "server/office_choice.hpp"
#include "server/office_status.hpp"
#include "server/serve_host.hpp"
#include "server/text.hpp"

namespace vardel::server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Waits until cancelled: the branch of a wait that has nothing to do.
asio::awaitable<void> forever() {
  // An expiry at the clock's maximum never arrives in practice, so only cancellation by the
  // enclosing wait ends this.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> watch_stop_signals(std::shared_ptr<asio::signal_set> signals,
                                         runtime::CancellationToken stop) {
  // as_tuple hands the error back as a value, so the cancel made when serve_office ends shows up
  // as operation_aborted and not as an exception.
  auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return;
  log::info(kServeTarget, "{}: stopping.", number == SIGINT ? "SIGINT" : "SIGTERM");
  // Both waits in serve_office listen for this: the one for a held office and the one while
  // serving.
  stop.cancel();
  // The handlers stay installed until the loop ends, so a second signal does nothing by itself
  // and the stop under way runs to its end.
}

// Returns only when the file differs from the snapshot in some field, for example a new inode
// after a rename over it. Without a snapshot there is nothing to compare, so it waits until
// cancelled and a restart is never asked for.
asio::awaitable<void> watch_program_file(std::optional<ProgramFileSnapshot> snapshot,
                                         std::chrono::nanoseconds every) {
  if (!snapshot) {
    co_await forever();
    co_return;
  }
  for (;;) {
    co_await runtime::sleep_for(every);
    auto now = snapshot_program_file(snapshot->path);
    // A file missing at this poll counts as unchanged. An update that deletes and then writes is
    // noticed once the new file exists.
    if (now && *now != *snapshot) co_return;
  }
}

std::string waiting_text(const std::optional<LockHolder>& holder) {
  if (!holder) return "Waiting for this office: another Vardel has it open.";
  const LockHolder h = sanitized_holder(*holder);
  return fmt::format("Waiting for this office: {} (process {} on {}).",
                     h.kind == HolderKind::server ? "served by Vardel Server" : "open in Vardel",
                     h.pid, h.host);
}

// The ports come from the host and not from the options, because an option of 0 stands for any
// free port. If the JSON cannot be written, the line keeps its prefix and carries an empty object.
std::string ready_line(const ServingHost& host, const OpenOffice& office, const std::string& name) {
  Json j;
  j["httpPort"] = host.http_port();
  j["wsPort"] = host.ws_port();
  j["wsUrl"] = fmt::format("ws://127.0.0.1:{}", host.ws_port());
  j["dataDir"] = utf8_lossy(office.dir.string());
  j["officeId"] = office.id;
  j["officeName"] = name;
  auto text = write_json(j, JsonLayout::compact);
  return fmt::format("VARDEL_HOST_SERVICES_READY {}\n", text ? *text : "{}");
}

}  // namespace

asio::awaitable<ServerResult<bool>> serve_office(ServeArgs args, ServeTimings timings,
                                                 asio::any_io_executor runtime,
                                                 runtime::EventLoops* loops) {
  auto ex = co_await asio::this_coro::executor;

  // 1. Stop signals, first, so that a signal during the start is not the default death.
  runtime::CancellationToken stop;
  // Shared with the detached watcher, whose wait may still be finishing after this coroutine has
  // returned.
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (!ec) signals->add(SIGINT, ec);
  if (ec)
    co_return tl::unexpected(ServerError{fmt::format("Cannot watch signals: {}", ec.message()), 1});
  asio::co_spawn(ex, watch_stop_signals(signals, stop), asio::detached);
  // Cancels the signal wait on every way out from here on, early errors included, so the detached
  // watcher ends too.
  struct SignalsGuard {
    std::shared_ptr<asio::signal_set> s;
    ~SignalsGuard() {
      boost::system::error_code ignored;
      s->cancel(ignored);
    }
  } signals_guard{signals};

  // 2.
  if (::geteuid() == 0)
    log::warn(kServeTarget,
              "Running as root: every file this server writes belongs to root. The packaged "
              "services run it as an account of its own.");

  // 3, 4.
  SdNotifier notifier = open_sd_notifier();
  // Taken before the office opens, so a program file replaced during a long start or lock wait
  // still differs at the first check.
  const std::optional<std::filesystem::path> exe = current_executable();
  const std::optional<ProgramFileSnapshot> snapshot =
      exe ? snapshot_program_file(*exe) : std::nullopt;

  // 5.
  auto web_root = find_server_web_root(args.web_root, exe);
  if (!web_root) co_return tl::unexpected(web_root.error());

  // 6, 7.
  auto choice = choose_default_office(locate_app_register(args.office));
  if (!choice) co_return tl::unexpected(choice.error());
  const std::filesystem::path dir = choice->dir;
  auto kind = classify_office_dir(dir);
  if (!kind)
    co_return tl::unexpected(
        ServerError{fmt::format("Cannot read {}: {}.", dir.string(), kind.error().text()), 78});
  // Stays empty for an existing office. A name is set where one has to be made: for an adoptable
  // directory without asking, for an empty one only with --create.
  std::optional<std::string> create_name;
  switch (*kind) {
    case OfficeDirKind::office:
      break;
    case OfficeDirKind::adoptable:
      create_name = "Office";
      break;
    case OfficeDirKind::empty:
      if (!args.create)
        co_return tl::unexpected(ServerError{
            fmt::format("{} is not an office. Pass --create to make one there.", dir.string()),
            78});
      create_name = "Office";
      break;
    case OfficeDirKind::holds_files:
      co_return tl::unexpected(ServerError{
          fmt::format("{} holds files and no office. Name an office, or an empty directory with "
                      "--create.",
                      dir.string()),
          78});
  }

  // 8.
  auto plan = check_backup_dir(args, dir);
  // There are two layers here: an error ends the run, while a plan holding no value means no
  // backups and is tested later as *plan.
  if (!plan) co_return tl::unexpected(plan.error());

  // 9.
  log::info(kServeTarget, "Vardel Server {} opening {} ({})", kVersion, dir.string(),
            reason_text(choice->reason));

  // 10.
  std::optional<OpenOffice> open;
  bool waited = false;
  std::optional<std::chrono::steady_clock::time_point> last_extend;
  // Only a lock held elsewhere together with --wait leads to another attempt. Success leaves the
  // loop, any other failure returns at once, and a stop signal returns false.
  for (;;) {
    auto attempt = open_office(dir, create_name);
    if (attempt) {
      if (waited) log::info(kServeTarget, "The office is free. Opening it.");
      open.emplace(std::move(*attempt));
      break;
    }
    // err, lock and held all point into this attempt, so they are valid only within this pass.
    const OfficeError& err = attempt.error();
    const auto* lock = std::get_if<OfficeError::Lock>(&err.v);
    const auto* held = lock ? std::get_if<LockError::Held>(&lock->error.v) : nullptr;
    if (!held || !args.wait)
      co_return tl::unexpected(office_error_exit(sanitized_office_error(err), dir));
    if (!waited) {
      waited = true;
      const std::string text = waiting_text(held->holder);
      log::info(kServeTarget, "{}", text);
      (void)sd_notify(notifier, "STATUS=" + single_line(text));
    }
    const auto now = std::chrono::steady_clock::now();
    // The first pass sends at once because last_extend is empty. Each message asks for twice the
    // interval, so 30 seconds gives 60000000, and the next one comes in time as long as lock_poll
    // is shorter than extend_every.
    if (!last_extend || now - *last_extend >= timings.extend_every) {
      const auto usec =
          std::chrono::duration_cast<std::chrono::microseconds>(timings.extend_every).count() * 2;
      (void)sd_notify(notifier, fmt::format("EXTEND_TIMEOUT_USEC={}", usec));
      last_extend = now;
    }
    auto woke = co_await (stop.cancelled() || runtime::sleep_for(timings.lock_poll));
    // Index 0 is the stop token and index 1 the elapsed sleep, which leads to the next attempt.
    if (woke.index() == 0) {
      log::info(kServeTarget, "Stopped before the office opened.");
      co_return false;
    }
  }

  // Taken once the office is ours, so that a server waiting for a held office does not refuse
  // the backup directory its predecessor still holds; held until the routine returns, so that
  // a second server given the same directory never prunes this one's backups.
  std::optional<BackupDirLock> backup_lock;
  if (*plan) {
    auto taken = BackupDirLock::take((*plan)->dir);
    if (!taken) co_return tl::unexpected(ServerError{taken.error(), 78});
    backup_lock.emplace(std::move(*taken));
  }

  // 11, 12.
  auto started = co_await start_serving_host(runtime, loops, *web_root, *open, args);
  if (!started) co_return tl::unexpected(started.error());
  // Declared after the office and the backup lock, so an early return destroys the host before
  // either of them.
  std::unique_ptr<ServingHost> host = std::move(*started);

  // 13, 14.
  (void)open->lock.announce(HolderKind::server, host->http_port());
  const std::string name = read_live_manifest(open->manifest).name;

  // 15. Before the serving lines and the readiness, so that a parent that waits for this line
  // knows the ports as soon as anything does.
  if (args.print_ready) {
    const std::string line = ready_line(*host, *open, name);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Output to a pipe is buffered in blocks, so without the flush a waiting parent might not see
    // the line.
    std::fflush(stdout);
  }

  // 16.
  const std::string serving = fmt::format("Serving {} on port {}", name, host->http_port());
  if (log::enabled(log::Level::info, kServeTarget)) {
    log::info(kServeTarget, "{}", serving);
    for (const auto& a : serving_addresses())
      log::info(kServeTarget, "  http://{}:{}", a, host->http_port());
    if (!args.no_mdns)
      log::info(kServeTarget, "  http://{}:{}", vardel::mdns_host_name(), host->http_port());
  }

  // 17.
  (void)sd_notify(notifier, "READY=1\nSTATUS=" + single_line(serving));

  // 18, 19.
  auto watch =
      args.restart_on_update ? watch_program_file(snapshot, timings.watch_every) : forever();
  // The backup branch never ends by itself; when either other branch does, it is cancelled
  // wherever it stands (a run cut short leaves a ".partial" directory for the next run).
  auto backups = *plan ? host->run_backups(**plan) : forever();
  // The result index follows this order: 0 for a stop signal, 1 for a changed program file, 2 for
  // backups.
  auto main_wait = stop.cancelled() || std::move(watch) || std::move(backups);
  auto ended = co_await std::move(main_wait);
  const bool restart = ended.index() == 1;

  // 20.
  if (restart) log::info(kServeTarget, "The program file changed. Restarting.");
  (void)sd_notify(notifier, "STOPPING=1");
  // The announcement ends first, before the host it points to closes.
  if (host->has_mdns()) co_await host->stop_mdns();
  // A close that misses its eight seconds ends with status 1, even when a restart was due.
  if (!co_await host->close(std::chrono::seconds(8)))
    co_return tl::unexpected(
        ServerError{"The office did not close in time. It is still open; try again.", 1});
  host->unpublish();
  open.reset();
  log::info(kServeTarget, "Stopped. The office is closed.");
  host.reset();
  co_return restart;
}

}  // namespace vardel::server
