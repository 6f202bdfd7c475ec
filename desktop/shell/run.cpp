#include "run.hpp"

#include <glib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <thread>
#include <vector>

#include "app/backup_command.hpp"
#include "app/desktop_log.hpp"
#include "app/discover_command.hpp"
#include "app/manual_pdf.hpp"
#include "app/media_commands.hpp"
#include "app/office_args.hpp"
#include "app/office_commands.hpp"
#include "app/office_runtime.hpp"
#include "app/web_root.hpp"
#include "common/log.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime/runtime.hpp"
#include "shell.hpp"

#ifndef VARDEL_VERSION
#error "VARDEL_VERSION must be defined by the build"
#endif

namespace vardel::desktop {
namespace {

constexpr std::string_view kTarget = "app_lib";

std::filesystem::path data_dir() {
  auto dir = current_app_data_dir();
  return dir ? *dir : std::filesystem::path("./vardel-data");
}

}  // namespace

int run_desktop(int argc, char** argv) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) workers.emplace_back([&io] { io.run(); });

  ServerState state(new_host_services(io.get_executor(), true), RuntimeSettings{});
  // The window's handle, known once the shell has made it; the commands reach it through this.
  AppHandle* app_handle = nullptr;
  class LateHandle final : public AppHandle {
   public:
    explicit LateHandle(AppHandle*& h) : h_(h) {}
    void emit(std::string_view e, const nlohmann::ordered_json& p) override { if (h_) h_->emit(e, p); }
    void set_main_title(std::string t) override { if (h_) h_->set_main_title(std::move(t)); }
    void bring_main_forward() override { if (h_) h_->bring_main_forward(); }
    void post_to_main(std::function<void()> j) override { if (h_) h_->post_to_main(std::move(j)); }
    void request_exit(int c) override { if (h_) h_->request_exit(c); }
   private:
    AppHandle*& h_;
  } handle(app_handle);

  Dispatcher dispatcher(io.get_executor());
  install_office_commands(dispatcher, state, handle);
  install_media_commands(dispatcher, state);
  install_backup_command(dispatcher, state);
  install_discover_command(dispatcher, state);
  dispatcher.set_main_thread_body("save_manual_pdf",
                                  [](const nlohmann::ordered_json& args) { return save_manual_pdf(find_web_root(), args); });

  ShellOptions options;
  options.application_id = std::string(app_identifier());
  options.version = VARDEL_VERSION;
  options.assets = &packed_assets();
  options.dispatcher = &dispatcher;
  options.dialogs = native_dialogs();
  options.opener = desktop_opener();
#ifdef NDEBUG
  options.developer_extras = false;
#else
  options.developer_extras = true;
#endif
  const std::filesystem::path config = g_get_user_config_dir();
  options.window_state_file = config / options.application_id / ".window-state.json";
  // The web view's storage lives apart from the data directory, which can itself be an office.
  options.webview_data_dir = std::filesystem::path(g_get_user_data_dir()) / (options.application_id + ".webview");
  options.webview_cache_dir = std::filesystem::path(g_get_user_cache_dir()) / options.application_id / "webview";

  ShellCallbacks callbacks;
  callbacks.setup = [&](AppHandle& app) {
    app_handle = &app;
    if (auto logged = install_desktop_log(data_dir()); !logged) {
      std::fprintf(stderr, "Vardel cannot start its log in %s: %s\n", desktop_log_path(data_dir()).c_str(),
                   logged.error().text().c_str());
      std::_Exit(1);
    }
    log::info(kTarget, "Vardel {} is running; its log is {}", VARDEL_VERSION, desktop_log_path(data_dir()).string());
    const auto dir = data_dir();
    state.set_paths(AppPaths{dir / kRegisterFile, dir, find_web_root()});
    int argc_copy = argc;
    std::vector<std::string> args(argv, argv + argc_copy);
    runtime::spawn(io.get_executor(), start_office_runtime(state, handle, office_from_args(args)));
  };
  callbacks.second_instance = [](AppHandle& app, std::vector<std::string> args, std::string) {
    log::info(kTarget, "A second launch handed over {} argument(s)", args.size() > 0 ? args.size() - 1 : 0);
    app.bring_main_forward();
    if (auto office = office_from_args(args)) app.emit("vardel://office-requested", nlohmann::ordered_json(*office));
  };
  callbacks.exit_requested = [&](AppHandle&, std::optional<int>, std::function<void()> finish) {
    // The office closes (the host within its limit, then the lock) before the process ends; the
    // budget ends it regardless, and the shell's own timer backs that up.
    auto exit_task = [](ServerState& s, std::function<void()> done) -> boost::asio::awaitable<void> {
      co_await close_office(s);
      done();
    };
    runtime::spawn(io.get_executor(), exit_task(state, finish));
    auto budget = std::make_shared<boost::asio::steady_timer>(io, state.settings.exit_budget);
    budget->async_wait([budget, finish](const boost::system::error_code&) { finish(); });
  };

  int status = run_shell(argc, argv, std::move(options), std::move(callbacks));
  guard.reset();
  io.stop();
  for (auto& w : workers) w.join();
  return status;
}

}  // namespace vardel::desktop
