// The page's messages: commands, dialogs, the opener and the window's own operations; and the
// events the program sends to the page.
#include <fmt/format.h>

#include <memory>

#include "app/opener.hpp"
#include "common/log.hpp"
#include "shell_state.hpp"

namespace vardel::desktop::shell {
namespace {

constexpr std::string_view kTarget = "app_lib";

// One message's answer. The reply may come from any thread; it is carried to the main thread
// and given to the page there, once.
class PendingReply {
 public:
  // Takes its own references, because the answer may come long after on_message has returned and
  // WebKit has dropped its own.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  // A copy would release the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const CommandOutcome& outcome) {
    if (outcome) {
      // The page receives JSON text in a string, not an object. Bytes that are not valid UTF-8 are
      // replaced, where the default handler would throw.
      JSCValue* value = jsc_value_new_string(context_, outcome->dump(-1, ' ', false,
                                                                     nlohmann::ordered_json::error_handler_t::replace)
                                                           .c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      // Rejects the page's promise with this text.
      webkit_script_message_reply_return_error_message(reply_, outcome.error().c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

using Answer = std::function<void(CommandOutcome)>;

// Each copy of the returned function shares the one PendingReply, so the WebKit references last
// until the final copy is gone.
Answer on_main_answer(std::shared_ptr<PendingReply> pending) {
  return [pending](CommandOutcome outcome) {
    on_main([pending, outcome = std::move(outcome)] { pending->answer(outcome); });
  };
}

CommandOutcome refused(std::string text) { return tl::unexpected(std::move(text)); }

void toggle_maximize(Shell& shell, Answer answer) {
  if (!shell.window) return answer(refused("The window is closed."));
  // Answered once the window manager has applied it, so a read right after sees the new state.
  auto done = std::make_shared<bool>(false);
  // Reached by two ways, the state-change list and the timer. The flag is shared between the
  // copies, so whichever comes second does nothing.
  auto finish = [done, answer] {
    if (*done) return;
    *done = true;
    answer(nlohmann::ordered_json(nullptr));
  };
  // Queued before the window is asked to change, so a change reported at once is not missed.
  shell.after_state_change.push_back(finish);
  // Answers after one second even if no state change arrives, so the page's promise does not hang.
  // The C callback needs a plain pointer, hence the heap copy, which GLib deletes through the last
  // argument once the source is removed.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, [](gpointer p) -> gboolean {
    (*static_cast<std::function<void()>*>(p))();
    return G_SOURCE_REMOVE;
  }, new std::function<void()>(finish), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  if (gtk_window_is_maximized(shell.window)) {
    gtk_window_unmaximize(shell.window);
  } else {
    gtk_window_maximize(shell.window);
  }
}

void start_dragging(Shell& shell) {
  if (!shell.window) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(shell.window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  // The page's message carries no GDK event, so the pointer is asked for its position in root
  // coordinates, which begin_move_drag expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(shell.window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

// Sends a message on by its kind. Commands, dialogs and openUrl come first because they also work
// without a window; the kinds below the window check need one.
void handle(Shell& shell, const nlohmann::ordered_json& message, Answer answer) {
  const auto kind = message.value("kind", std::string());
  if (kind == "invoke") {
    auto command = message.value("command", std::string());
    nlohmann::ordered_json args = message.contains("args") ? message["args"] : nlohmann::ordered_json::object();
    // A false result means nobody took the command, so it is answered here. Otherwise the
    // dispatcher holds a copy of answer and may use it later.
    if (!shell.options.dispatcher || !shell.options.dispatcher->invoke(command, args, answer)) {
      answer(refused(unknown_command_message(command)));
    }
    return;
  }
  if (kind == "dialog.open" || kind == "dialog.save") {
    // Without a dialog provider the page gets null in place of a choice.
    if (!shell.options.dialogs) return answer(nlohmann::ordered_json(nullptr));
    const nlohmann::ordered_json options = message.contains("options") && message["options"].is_object()
                                       ? message["options"]
                                       : nlohmann::ordered_json::object();
    auto done = [answer](nlohmann::ordered_json chosen) { answer(std::move(chosen)); };
    if (kind == "dialog.open") {
      shell.options.dialogs->open(shell.window, options, done);
    } else {
      shell.options.dialogs->save(shell.window, options, done);
    }
    return;
  }
  if (kind == "openUrl") {
    auto url = message.value("url", std::string());
    // JSON can carry a zero character, at which a C string would end, so such an address is
    // refused before its form is looked at.
    if (url.find('\0') != std::string::npos || !is_openable_url(url)) {
      return answer(refused("Only web addresses (http or https) can be opened."));
    }
    if (!shell.options.opener || !shell.options.opener->open(url)) {
      return answer(refused(fmt::format("Cannot open {}.", url)));
    }
    return answer(nlohmann::ordered_json(nullptr));
  }
  if (!shell.window) return answer(refused("The window is closed."));
  // Full screen comes from the flag kept in Shell, whereas the maximised state is asked of GTK.
  if (kind == "window.isFullscreen") return answer(nlohmann::ordered_json(shell.fullscreen));
  if (kind == "window.isMaximized") return answer(nlohmann::ordered_json(static_cast<bool>(gtk_window_is_maximized(shell.window))));
  if (kind == "window.minimize") {
    gtk_window_iconify(shell.window);
    return answer(nlohmann::ordered_json(nullptr));
  }
  if (kind == "window.toggleMaximize") return toggle_maximize(shell, answer);
  if (kind == "window.startDragging") {
    start_dragging(shell);
    return answer(nlohmann::ordered_json(nullptr));
  }
  if (kind == "window.close") {
    // Handed over before the close is requested, since closing may take the page away.
    answer(nlohmann::ordered_json(nullptr));
    gtk_window_close(shell.window);
    return;
  }
  // Any kind not matched above ends here, so a new operation needs its own branch.
  answer(refused("The window does not allow that."));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Made before the checks so that a refusal can be answered too.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only the packed front end in the window's top frame may call: the view must show it now, and
  // the message must carry the token that only the bridge's closure holds.
  const char* uri = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
  // Stays null unless the page sent an object that parses; a null or discarded value then fails
  // is_object below.
  nlohmann::ordered_json message;
  if (jsc_value_is_object(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      message = nlohmann::ordered_json::parse(text, nullptr, false);
      g_free(text);
    }
  }
  // The order matters: is_packed_page needs an address, and the token may be read only once the
  // message is known to be an object that has one.
  if (!uri || !is_packed_page(uri) || !message.is_object() || !message.contains("token") ||
      message["token"] != shell.token) {
    log::warn(kTarget, "Refused a command from a page that is not the application's ({})", uri ? uri : "no page");
    // Answered directly, as this signal handler already runs on the main thread; handle gets the
    // wrapper because its answers may come from elsewhere.
    pending->answer(refused("This page may not use the desktop program."));
    return TRUE;
  }
  handle(shell, message, on_main_answer(pending));
  // TRUE tells WebKit that the message is taken, even when the reply follows later.
  return TRUE;
}

}  // namespace

void attach_bridge(Shell& shell, WebKitUserContentManager* manager) {
  // The part after "::" must equal the name registered below. The address of shell is stored, so
  // it must outlive the manager's signals.
  g_signal_connect(manager, "script-message-with-reply-received::vardel", G_CALLBACK(on_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "vardel", nullptr);
  // The script goes only into pages matching this null-terminated list, in the top frame and
  // before the page's own scripts run.
  const char* allow[] = {"vardel://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(shell.bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Must run on the main thread, as it calls WebKit directly. An event is dropped, not queued, while
// there is no view or it shows another page.
void send_event(Shell& shell, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!shell.view) return;
  const char* uri = webkit_web_view_get_uri(shell.view);
  if (!uri || !is_packed_page(uri)) return;
  // The dictionary's keys become the variables `event` and `payload` in the script. Passing values
  // this way means no text has to be escaped into the source.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(std::string(event).c_str()));
  g_variant_builder_add(&args, "{sv}", "payload",
                        g_variant_new_string(payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str()));
  // With `?.`, a page that has not yet set its handler ignores the event. No callback is given, so
  // errors in the page go unnoticed here.
  webkit_web_view_call_async_javascript_function(
      shell.view, "window.__VARDEL_DESKTOP_EVENT__?.(event, JSON.parse(payload))", -1, g_variant_builder_end(&args),
      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // The view is copied into a string because its text may be gone when the job runs. The job also
  // keeps `this`, so the handle must outlive it.
  on_main([this, e = std::string(event), payload] { send_event(shell_, e, payload); });
}

void GtkAppHandle::set_main_title(std::string title) {
  on_main([this, title = std::move(title)] {
    if (shell_.window) gtk_window_set_title(shell_.window, title.c_str());
  });
}

void GtkAppHandle::bring_main_forward() {
  on_main([this] {
    // A window closed on the exit road stays closed.
    if (!shell_.window || shell_.exiting) return;
    // Both states are read before the calls below change them; otherwise every window would look
    // visible and be focused.
    bool visible = gtk_widget_get_visible(GTK_WIDGET(shell_.window));
    bool iconified = false;
    // A window not yet realised has no GdkWindow and counts as not minimised.
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(shell_.window))) {
      iconified = (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    gtk_window_deiconify(shell_.window);
    gtk_widget_show(GTK_WIDGET(shell_.window));
    // A window that was hidden or minimised is brought back, not focused.
    if (visible && !iconified) gtk_window_present(shell_.window);
  });
}

void GtkAppHandle::post_to_main(std::function<void()> job) { on_main(std::move(job)); }

void GtkAppHandle::request_exit(int code) {
  // The qualifier is needed: the bare name would find this member function, not the free one that
  // takes a Shell.
  on_main([this, code] { shell::request_exit(shell_, code); });
}

}  // namespace vardel::desktop::shell
