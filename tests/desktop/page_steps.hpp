// Small steps for the window tests under Xvfb: run script in the page, wait on the main loop,
// click at a place of the page as a person would, and write the screen to a PNG.
//
// All of them are for the GTK main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell.hpp"

namespace vardel::desktop::test_steps {

// Providers for tests that open no native dialog and no outside page: every dialog is cancelled.
class NoDialogs final : public DialogProvider {
 public:
  void open(void*, const nlohmann::ordered_json&, std::function<void(nlohmann::ordered_json)> done) override {
    done(nlohmann::ordered_json(nullptr));
  }
  void save(void*, const nlohmann::ordered_json&, std::function<void(nlohmann::ordered_json)> done) override {
    done(nlohmann::ordered_json(nullptr));
  }
};

class NoOpener final : public OpenerProvider {
 public:
  bool open(const std::string&) override { return false; }
};

// openbox, so that maximising, focus and the minimum size are real; 0 when it did not start.
inline GPid start_window_manager() {
  GPid wm = 0;
  const char* argv[] = {"openbox", "--sm-disable", nullptr};
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &wm, nullptr)) {
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return wm;
}

inline void stop_window_manager(GPid wm) {
  if (wm == 0) return;
  kill(wm, SIGTERM);
  g_spawn_close_pid(wm);
}

// Runs an async function body in the page and hands back its JSON result ({"pageError": ...}
// when the page threw outside the body's own handling; null for undefined).
inline void in_page(WebKitWebView* view, const std::string& body, std::function<void(nlohmann::json)> done) {
  auto* cb = new std::function<void(nlohmann::json)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(nlohmann::json)>> f(static_cast<std::function<void(nlohmann::json)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        nlohmann::json out = nullptr;
        if (!value) {
          out = {{"pageError", error ? error->message : "no value"}};
          g_clear_error(&error);
        } else {
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) out = nlohmann::json::parse(text, nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
        }
        (*f)(out);
      },
      cb);
}

inline void after_ms(unsigned ms, std::function<void()> f) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A real pointer click (xdotool, through the X server) at page coordinates (CSS pixels at scale
// 1) of the view. False when xdotool failed.
inline bool click_in_page(WebKitWebView* view, double x, double y) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  gint ox = 0, oy = 0, tx = 0, ty = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &tx, &ty);
  const std::string px = std::to_string(ox + tx + static_cast<int>(x));
  const std::string py = std::to_string(oy + ty + static_cast<int>(y));
  const char* argv[] = {"xdotool", "mousemove", "--sync", px.c_str(), py.c_str(), "click", "1", nullptr};
  gint status = -1;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, nullptr)) {
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

// The page as the view draws it, as a PNG (the X screen's copy of a composited web view can
// come out empty under Xvfb); `done` gets whether it was written.
inline void write_page_shot(WebKitWebView* view, const std::string& path, std::function<void(bool)> done) {
  struct Pending {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool ok = false;
        if (surface) {
          ok = cairo_surface_write_to_png(surface, p->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        p->done(ok);
      },
      new Pending{path, std::move(done)});
}

// The whole X screen as a PNG; false when it could not be taken or written.
inline bool write_screen(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return false;
  const bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

}  // namespace vardel::desktop::test_steps
