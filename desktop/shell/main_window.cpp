// The main window: the packed front end behind `vardel://localhost/`, what the view may load,
// the frameless window's edges, its saved place and its close.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdio>

#include "app/opener.hpp"
#include "shell_state.hpp"

namespace vardel::desktop::shell {
namespace {

// Opening size, used only when no saved place is found. The minimum pair both limits resizing
// through the geometry hints and lifts a saved size that is too small.
constexpr int kWidth = 1200, kHeight = 800, kMinWidth = 800, kMinHeight = 600;
constexpr int kEdge = 6;  // the band along the borders of the frameless window that resizes it
constexpr const char* kStartUri = "vardel://localhost/";

// Answers one `vardel:` request from the packed assets. Every path must finish the request exactly
// once, with an error or a reply, or the page would wait for it forever. `data` is the Shell given
// at registration, which has to outlive the web context.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_packed_page(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not part of the application.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = shell.assets.respond(path ? path : "/");
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The application page is missing.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap because WebKit reads the stream after this function has returned.
  // The GBytes only borrows the string's buffer, and its free function deletes the string when the
  // last reference goes, so `body` must not be deleted here.
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(reply, response->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy travels as a response header, and only for assets that carry one; `make_context`
  // has already refused to start if the start page has none.
  if (response->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
  }
  soup_message_headers_append(headers, "Content-Type", response->media_type.c_str());
  // This call takes ownership of `headers`, which is why they are missing from the unrefs below.
  // The reply, the stream and the bytes are still ours to release, since the request keeps its own
  // references.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The blank address must match exactly, so `about:blank#x` is refused, as is a null address.
bool allowed_in_view(const char* uri) {
  if (!uri) return false;
  return is_packed_page(uri) || std::string_view(uri) == "about:blank";
}

// Only the packed front end (and blank frames) load in the view; a web address the person
// follows goes to the desktop's browser; everything else is dropped.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // FALSE leaves response decisions to WebKit's default handling. It also guards the cast below:
  // the other two types, navigation and new window, are both navigation decisions, while a
  // response decision is not.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // The type is tested too, so a new-window request is not loaded even when it names a packed
  // page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed_in_view(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Without a user gesture the address is dropped, so a script or redirect cannot start the
  // browser by itself. The opener's result is not used, because the view ignores the navigation
  // either way.
  if (uri && is_openable_url(uri) && webkit_navigation_action_is_user_gesture(action) && shell.options.opener) {
    shell.options.opener->open(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A null return tells WebKit that no view was made, so `window.open` yields no window.
GtkWidget* no_new_windows(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED || shell.loaded_once) return;
  // The flag is set before the callback runs, so a reload, or a load the callback itself starts,
  // does not call it again.
  shell.loaded_once = true;
  if (shell.options.loaded) shell.options.loaded(view, shell.window);
}

// Finds which border band a point lies in, or nothing for the interior and for a maximized window.
// In a 1200 x 800 window the left band is x below 6 and the right band starts at x = 1194. The
// point (3, 797) is both left and bottom, giving the south-west corner.
std::optional<GdkWindowEdge> edge_at(GtkWindow* window, double x, double y) {
  if (gtk_window_is_maximized(window)) return std::nullopt;
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  bool left = x < kEdge, right = x >= w - kEdge, top = y < kEdge, bottom = y >= h - kEdge;
  // Corners come before sides, since a corner point also satisfies both side tests and would
  // otherwise resize in one direction only.
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// The default covers the east edge, the one value without its own case.
const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

// Starts a resize when the primary button goes down in the band. The event comes from the view,
// yet its x and y are compared with the window's size; this works because the view fills the
// undecorated window.
gboolean edge_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Double and triple clicks arrive as extra events of other types, so testing for the plain press
  // starts one drag per press.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto edge = edge_at(shell.window, event->x, event->y);
  if (!edge) return FALSE;
  // The window manager takes over the drag from here and needs screen coordinates, hence the root
  // position. Returning TRUE afterwards keeps the press from the page.
  gtk_window_begin_resize_drag(shell.window, *edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

gboolean edge_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  GdkWindow* w = gtk_widget_get_window(widget);
  if (!w) return FALSE;
  auto edge = edge_at(shell.window, event->x, event->y);
  // Remembers that the cursor now shown was set here, so it is reset once on leaving the band.
  // Resetting on every motion would keep overwriting the cursors the page sets itself, such as the
  // hand over a link.
  static bool on_edge = false;
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(w), cursor_name(*edge));
    gdk_window_set_cursor(w, cursor);
    if (cursor) g_object_unref(cursor);
    on_edge = true;
  } else if (on_edge) {
    gdk_window_set_cursor(w, nullptr);
    on_edge = false;
  }
  // FALSE lets the page receive the motion as well.
  return FALSE;
}

// Keeps the two flags in step with the window manager, which may change the state without the
// shell asking. The flags are updated first, so the waiting jobs see the new state.
gboolean window_state_changed(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  shell.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    // The list is moved out before it runs, so a job that queues another adds it to a fresh list
    // for the next change instead of altering the one being walked. The clear is needed because a
    // moved-from vector has no guaranteed content.
    auto waiting = std::move(shell.after_state_change);
    shell.after_state_change.clear();
    for (auto& f : waiting) f();
  }
  return FALSE;
}

gboolean configured(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // The place is left alone while either flag is set, so it keeps an ordinary position and size to
  // return to. `save_window_place_now` adds the maximized flag separately.
  if (!shell.maximized && !shell.fullscreen) {
    gtk_window_get_position(shell.window, &shell.place.x, &shell.place.y);
    gtk_window_get_size(shell.window, &shell.place.width, &shell.place.height);
  }
  return FALSE;
}

// Closing the window is an exit request: the window goes away at once, the process stays until
// the exit road has closed the office.
gboolean delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  save_window_place_now(shell);
  gtk_widget_hide(widget);
  request_exit(shell, std::nullopt);
  // TRUE stops GTK from destroying the window by default, so `shell.window` stays valid until
  // `finish_exit` destroys it.
  return TRUE;
}

}  // namespace

// Checks what the window cannot do without before any window exists; on false, `run_shell` returns
// 101. On success `shell.icon` holds a reference for `create_main_window` to use.
bool make_context(Shell& shell) {
  auto page = shell.assets.respond("/");
  // The key check ensures that `/`, the path of the start address, really resolved to the index
  // page.
  if (!page || !page->content_security_policy || page->key != "/index.html") {
    std::fputs("Vardel: the generated application context failed during its creation: the packed front end "
               "has no /index.html.\n",
               stderr);
    return false;
  }
  auto png = shell.assets.get("/favicon-32x32.png");
  GdkPixbuf* icon = nullptr;
  if (png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader) {
      // Closing marks the end of the data and fails on a truncated image, so the pixbuf is taken
      // only after both calls succeed.
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it returns; without this extra reference the icon would go
        // with the loader below.
        if (icon) g_object_ref(icon);
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
  }
  if (!icon || gdk_pixbuf_get_width(icon) != 32 || gdk_pixbuf_get_height(icon) != 32) {
    if (icon) g_object_unref(icon);
    std::fputs("Vardel: the generated application context failed during its creation: the window icon "
               "favicon-32x32.png is missing or is not a 32 x 32 PNG.\n",
               stderr);
    return false;
  }
  shell.icon = icon;
  return true;
}

// Runs up to three times on one exit: from `delete_event`, `request_exit` and `finish_exit`. It
// does nothing without a window or a state file.
void save_window_place_now(Shell& shell) {
  if (!shell.window || shell.options.window_state_file.empty()) return;
  WindowPlace place = shell.place;
  place.maximized = shell.maximized;
  // A place with no real size is not written, so it cannot replace a usable one.
  if (place.width <= 0 || place.height <= 0) return;
  save_window_place(shell.options.window_state_file, "main", place);
}

// Called once, from the primary's first command line. The order matters: scheme, bridge and signal
// handlers must be in place before the first load. The handlers receive a plain pointer to
// `shell`, which `run_shell` keeps for the life of the process.
void create_main_window(Shell& shell) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", shell.options.webview_data_dir.c_str(), "base-cache-directory",
      shell.options.webview_cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "vardel", serve_asset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A custom scheme is not a secure origin by default, and web features limited to secure contexts
  // would be withheld from the page.
  webkit_security_manager_register_uri_scheme_as_secure(security, "vardel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vardel");

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  attach_bridge(shell, manager);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, shell.options.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell.options.developer_extras);

  // The context and the content manager can only be given at construction, hence `g_object_new`.
  // The view holds its own references, so ours are dropped right after.
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(manager);
  g_object_unref(context);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  g_signal_connect(shell.view, "create", G_CALLBACK(no_new_windows), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(load_changed), &shell);
  g_signal_connect(shell.view, "button-press-event", G_CALLBACK(edge_press), &shell);
  g_signal_connect(shell.view, "motion-notify-event", G_CALLBACK(edge_motion), &shell);

  GtkWidget* window = gtk_application_window_new(shell.app);
  shell.window = GTK_WINDOW(window);
  gtk_window_set_title(shell.window, "Vardel");
  gtk_window_set_decorated(shell.window, FALSE);
  gtk_window_set_icon(shell.window, shell.icon);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(shell.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  auto saved = load_window_place(shell.options.window_state_file, "main");
  if (saved) {
    // A saved 640 x 900 opens as 800 x 900. The size is set even when the window is then
    // maximized, so there is an ordinary size to go back to.
    gtk_window_set_default_size(shell.window, std::max(saved->width, kMinWidth), std::max(saved->height, kMinHeight));
    gtk_window_move(shell.window, saved->x, saved->y);
    if (saved->maximized) gtk_window_maximize(shell.window);
  } else {
    gtk_window_set_default_size(shell.window, kWidth, kHeight);
    gtk_window_set_position(shell.window, GTK_WIN_POS_CENTER);
  }
  // Connected before the window is shown, so the state and geometry events of its first appearance
  // already reach the shell.
  g_signal_connect(window, "window-state-event", G_CALLBACK(window_state_changed), &shell);
  g_signal_connect(window, "configure-event", G_CALLBACK(configured), &shell);
  g_signal_connect(window, "delete-event", G_CALLBACK(delete_event), &shell);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  webkit_web_view_load_uri(shell.view, kStartUri);
  gtk_widget_show_all(window);
  gtk_window_present(shell.window);
}

}  // namespace vardel::desktop::shell
