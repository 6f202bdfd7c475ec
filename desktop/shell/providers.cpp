// The native file dialogs and the desktop's browser, as the shell uses them by default.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell.hpp"

namespace vardel::desktop {
namespace {

// Carries one dialog from `run_dialog` to `dialog_response`, which frees it. It holds the only
// reference the shell has to the dialog, since GTK does not keep native dialogs alive itself.
struct DialogJob {
  GtkFileChooserNative* dialog;
  bool multiple;
  std::function<void(nlohmann::ordered_json)> done;
};

// A missing key and a value of another type both give an empty text, so callers need no check of
// their own.
std::string text_option(const nlohmann::ordered_json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns the page's filter list into GTK filters, skipping entries of the wrong type. Extensions
// are expected without a dot: `pdf` becomes `*.pdf`, while `.pdf` would become `*..pdf`. The
// chooser takes over each filter, so none is released here.
void add_filters(GtkFileChooser* chooser, const nlohmann::ordered_json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
      for (const auto& e : *ext) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Any response but accept leaves `chosen` null, which is how `done` learns of a cancel. With
// multiple selection the result is an array even for a single file.
void dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  nlohmann::ordered_json chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (job->multiple) {
      chosen = nlohmann::ordered_json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) {
        // The JSON value copies the text, so each name can be freed at once; the list's nodes are
        // freed after the walk.
        chosen.push_back(static_cast<char*>(l->data));
        g_free(l->data);
      }
      g_slist_free(files);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = name;
      g_free(name);
    }
  }
  // `done` lives inside the job, so it has to run before the job is deleted.
  job->done(std::move(chosen));
  g_object_unref(job->dialog);
  delete job;
}

// Builds and shows a dialog, then returns without waiting; the answer comes later through
// `dialog_response` on the main loop. Saving overrides the page's `directory` and `multiple`, as a
// save names one file.
void run_dialog(void* parent, const nlohmann::ordered_json& options, bool save, std::function<void(nlohmann::ordered_json)> done) {
  const bool directory = options.value("directory", false) == true;
  const bool multiple = !save && options.value("multiple", false) == true;
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_option(options, "title");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Text in a path is only ever a place to start the dialog; the person still picks.
  std::string start = text_option(options, "defaultPath");
  // A text with an embedded NUL is skipped, because the C calls below would read only the part
  // before it and use a different path.
  if (!start.empty() && start.find('\0') == std::string::npos) {
    // A save path that is not a folder is split: `/tmp/docs/plan.pdf` suggests the name `plan.pdf`
    // and starts in `/tmp/docs` if that folder exists. If it does not, the name is still
    // suggested. For an open dialog, a path that is not a folder has no effect.
    if (save && !g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gchar* base = g_path_get_basename(start.c_str());
      gchar* dir = g_path_get_dirname(start.c_str());
      gtk_file_chooser_set_current_name(chooser, base);
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      g_free(base);
      g_free(dir);
    } else if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    }
  }
  add_filters(chooser, options);
  auto* job = new DialogJob{dialog, multiple, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(dialog_response), job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class NativeDialogs final : public DialogProvider {
 public:
  void open(void* parent, const nlohmann::ordered_json& options, std::function<void(nlohmann::ordered_json)> done) override {
    run_dialog(parent, options, false, std::move(done));
  }
  void save(void* parent, const nlohmann::ordered_json& options, std::function<void(nlohmann::ordered_json)> done) override {
    run_dialog(parent, options, true, std::move(done));
  }
};

class DesktopOpener final : public OpenerProvider {
 public:
  // Returns whether a handler was launched; the reason for a failure is not kept. The address is
  // not checked here, so callers must do so first, as `decide_policy` does.
  bool open(const std::string& url) override {
    return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
  }
};

}  // namespace

std::unique_ptr<DialogProvider> native_dialogs() { return std::make_unique<NativeDialogs>(); }
std::unique_ptr<OpenerProvider> desktop_opener() { return std::make_unique<DesktopOpener>(); }

}  // namespace vardel::desktop
