#include "app/run_events.hpp"

#include "app/office_args.hpp"
#include "app/office_runtime.hpp"
#include "runtime/runtime.hpp"

namespace vardel::desktop {

boost::asio::awaitable<void> close_office_and_exit(ServerState& state, EndProcess end) {
  // The budget cancels an unfinished close where it stands (at the host's wait or at the wait
  // for the office slot); an office still in the slot is freed by the end of the process.
  auto work = close_office(state);
  auto budget = runtime::sleep_for(state.settings.exit_budget);
  (void)co_await runtime::first_of(std::move(work), std::move(budget));
  end(0);
}

bool on_run_event(ServerState& state, const boost::asio::any_io_executor& runtime, std::optional<int> code,
                  EndProcess end) {
  const bool hold = code != kRestartCode;
  runtime::spawn(runtime, close_office_and_exit(state, std::move(end)));
  return hold;
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& args) {
  app.bring_main_forward();
  if (auto office = office_from_args(args)) app.emit("vardel://office-requested", nlohmann::ordered_json(*office));
}

}  // namespace vardel::desktop
