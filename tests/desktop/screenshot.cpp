// Writes the whole X screen to a PNG file: `vardel_screenshot <out.png>`, for looking at the
// real window under Xvfb.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) {
    std::fputs("usage: vardel_screenshot <out.png> (with a display)\n", stderr);
    return 2;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot || !gdk_pixbuf_save(shot, argv[1], "png", nullptr, nullptr)) {
    std::fputs("vardel_screenshot: cannot capture the screen\n", stderr);
    return 1;
  }
  g_object_unref(shot);
  return 0;
}
