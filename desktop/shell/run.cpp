/*
 * Joins the office's commands and runtime to the GTK shell, and stays inside `run_shell` for as
 * long as the application lives. The worker threads start first, then come the state and the
 * dispatcher, and last the options and callbacks handed to the shell. The office itself starts
 * only in the setup callback, once the window exists. The shell borrows the dispatcher, and the
 * callbacks capture locals by reference, so those locals must outlive the main loop.
 */
#include "run.hpp"

#include <glib.h>

#include <cstdio>
#include <vector>

#include "app/backup_command.hpp"
#include "app/desktop_log.hpp"
#include "app/discover_command.hpp"
#include "app/manual_pdf.hpp"
#include "app/media_commands.hpp"
#include "app/office_args.hpp"
#include "app/office_commands.hpp"
#include "app/office_runtime.hpp"
#include "app/run_events.hpp"
#include "app/web_root.hpp"
#include "common/log.hpp"
#include "office/vardel_data_dir.hpp"
#include "runtime/runtime.hpp"
#include "runtime/workers.hpp"
#include "shell.hpp"

#ifndef VARDEL_VERSION
#error "VARDEL_VERSION must be defined by the build"
#endif

namespace vardel::desktop {
namespace {

constexpr std::string_view kTarget = "app_lib";

// Falls back to a folder under the working directory when no data directory can be determined.
std::filesystem::path data_dir() {
  auto dir = current_app_data_dir();
  return dir ? *dir : std::filesystem::path("./vardel-data");
}

}  // namespace

int run_desktop(int argc, char** argv) {
  // Declared before everything that uses its executor or loops, so that it is destroyed after
  // them.
  auto workers = runtime::Workers::start(2);
  if (!workers) {
    std::fprintf(stderr, "Vardel cannot start its runtime: %s\n", workers.error().c_str());
    return 1;
  }
  const boost::asio::any_io_executor runtime_executor = (*workers)->executor();

  HostServices services = new_host_services(runtime_executor, true);
  services.sync_loops = &(*workers)->loops();
  ServerState state(std::move(services), RuntimeSettings{});
  // The window's handle, known once the shell has made it; the commands reach it through this.
  AppHandle* app_handle = nullptr;
  // Lets the commands be installed before the shell exists. It refers to the pointer variable
  // itself, so the assignment in the setup callback takes effect here; until then each call is
  // dropped silently.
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

  Dispatcher dispatcher(runtime_executor);
  install_office_commands(dispatcher, state, handle);
  install_media_commands(dispatcher, state);
  install_backup_command(dispatcher, state);
  install_discover_command(dispatcher, state);
  // The web root is looked up at each call, not captured when the command is installed.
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
  // The order counts: the handle is linked first, then the log opens, then the paths are set, and
  // only then does the office runtime start, as it works on `state` from the worker threads.
  callbacks.setup = [&](AppHandle& app) {
    app_handle = &app;
    if (auto logged = install_desktop_log(data_dir()); !logged) {
      std::fprintf(stderr, "Vardel cannot start its log in %s: %s\n", desktop_log_path(data_dir()).c_str(),
                   logged.error().text().c_str());
      // Ends the process at once, without destructors or exit handlers, so nothing waits for the
      // running workers.
      std::_Exit(1);
    }
    log::info(kTarget, "Vardel {} is running; its log is {}", VARDEL_VERSION, desktop_log_path(data_dir()).string());
    const auto dir = data_dir();
    state.set_paths(AppPaths{dir / kRegisterFile, dir, find_web_root()});
    int argc_copy = argc;
    std::vector<std::string> args(argv, argv + argc_copy);
    // Handed to the workers because this callback runs on the main thread, where a slow start
    // would freeze the window.
    runtime::spawn(runtime_executor, start_office_runtime(state, handle, office_from_args(args)));
  };
  callbacks.second_instance = [](AppHandle& app, std::vector<std::string> args, std::string) {
    // The first entry is the program's name, so three entries are logged as two. The test for an
    // empty list keeps the unsigned subtraction from wrapping round.
    log::info(kTarget, "A second launch handed over {} argument(s)", args.size() > 0 ? args.size() - 1 : 0);
    on_second_instance(app, args);
  };
  callbacks.exit_requested = [&](AppHandle&, std::optional<int> code, std::function<void()> finish) {
    // The office closes (the host within its limit, then the lock) before the process ends; the
    // exit task's budget ends it regardless, and the shell's own timer backs that up. `finish`
    // is the shell's clean-up, after which its loop returns status 0.
    auto end = [finish](int) { finish(); };
    // On false the exit is not held, so it is finished here. `request_exit` calls this callback
    // for each request, not just the first; a repeated `finish` does no harm, since `finish_exit`
    // returns once the application is gone.
    if (!on_run_event(state, runtime_executor, code, end)) finish();
  };

  int status = run_shell(argc, argv, std::move(options), std::move(callbacks));
  (*workers)->stop();
  return status;
}

}  // namespace vardel::desktop
