// The application: single instance over the session bus, the start of the primary, the
// hand-off of later launches and the exit road.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <random>

#include "bridge_js.hpp"
#include "shell_state.hpp"

namespace vardel::desktop::shell {
namespace {

std::string random_token() {
  std::random_device rd;
  std::string out;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += hex[rd() & 15u];
  return out;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

std::vector<std::string> arguments_of(GApplicationCommandLine* line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

void finish_exit(Shell& shell) {
  if (!shell.app) return;
  save_window_place_now(shell);
  if (shell.window) {
    gtk_widget_destroy(GTK_WIDGET(shell.window));
    shell.window = nullptr;
    shell.view = nullptr;
  }
  GApplication* app = G_APPLICATION(shell.app);
  shell.app = nullptr;
  g_application_quit(app);
}

gint command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!g_application_command_line_get_is_remote(line)) {
    if (shell.set_up) return 0;
    shell.set_up = true;
    // The process lives on past its window until the exit road lets it go.
    g_application_hold(G_APPLICATION(shell.app));
    create_main_window(shell);
    if (shell.callbacks.setup) shell.callbacks.setup(shell.handle);
    return 0;
  }
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (shell.callbacks.second_instance) {
    shell.callbacks.second_instance(shell.handle, arguments_of(line), cwd ? cwd : "");
  } else {
    shell.handle.bring_main_forward();
  }
  return 0;
}

}  // namespace

void on_main(std::function<void()> job) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void request_exit(Shell& shell, std::optional<int> code) {
  if (!shell.app) return;
  bool first = !shell.exiting;
  shell.exiting = true;
  if (shell.window) {
    save_window_place_now(shell);
    gtk_widget_hide(GTK_WIDGET(shell.window));
  }
  if (first) {
    // However the exit task fares, the process ends with 0 after the backstop.
    g_timeout_add_full(
        G_PRIORITY_HIGH, static_cast<guint>(shell.options.exit_backstop.count()),
        [](gpointer p) -> gboolean {
          finish_exit(*static_cast<Shell*>(p));
          return G_SOURCE_REMOVE;
        },
        &shell, nullptr);
  }
  auto finish = [s = &shell] { on_main([s] { finish_exit(*s); }); };
  if (shell.callbacks.exit_requested) {
    shell.callbacks.exit_requested(shell.handle, code, finish);
  } else {
    finish();
  }
}

}  // namespace vardel::desktop::shell

namespace vardel::desktop {

int run_shell(int argc, char** argv, ShellOptions options, ShellCallbacks callbacks) {
  using namespace shell;
  // Only the primary needs a display: a later launch hands its arguments over and ends, so a
  // display is looked for first and, without one, a plain application asks the bus whether a
  // primary runs.
  const bool display = gtk_init_check(nullptr, nullptr);
  if (!display) {
    GApplication* probe = g_application_new(options.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    GError* bus_error = nullptr;
    const bool registered = g_application_register(probe, nullptr, &bus_error);
    g_clear_error(&bus_error);
    if (registered && g_application_get_is_remote(probe)) {
      int status = g_application_run(probe, argc, argv);
      g_object_unref(probe);
      return status;
    }
    g_object_unref(probe);
    std::fputs("Vardel cannot open its window: no graphical display is available (DISPLAY or WAYLAND_DISPLAY).\n",
               stderr);
    return 1;
  }

  auto* state = new Shell(std::move(options), std::move(callbacks));  // lives to the end of the process
  Shell& s = *state;
  if (!make_context(s)) return 101;
  s.token = random_token();
  s.bridge_source =
      replace_all(replace_all(std::string(kBridgeSource), "@TOKEN@", s.token), "@VERSION@", s.options.version);

  s.app = gtk_application_new(s.options.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(s.app, "command-line", G_CALLBACK(command_line), &s);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(s.app), nullptr, &error)) {
    // No session bus: this launch runs alone.
    g_clear_error(&error);
    g_application_set_flags(G_APPLICATION(s.app),
                            static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  }
  // A session's logout or a Ctrl-C takes the same exit road as closing the window, so the office
  // is closed properly.
  auto on_signal = [](gpointer p) -> gboolean {
    request_exit(*static_cast<Shell*>(p), std::nullopt);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, &s);
  g_unix_signal_add(SIGINT, on_signal, &s);
  GApplication* app = G_APPLICATION(s.app);
  int status = g_application_run(app, argc, argv);
  g_object_unref(app);
  return status;
}

}  // namespace vardel::desktop
