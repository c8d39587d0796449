// The window area: read-only facts about window "main".
#include "shell/plugins/plugin.h"

namespace velk::shell {

namespace {

Json size_of(int width, int height) { return Json{{"width", width}, {"height", height}}; }

// Wraps a function of the window into a plugin body that replies before it returns. The window
// pointer is read from the host at each call, because it is null until the window is built and
// again once it has been destroyed; the fact is not called in either case.
template <class F>
PluginBody window_fact(F fact) {
  return [fact](PluginHost& host, const commands::Args&, Reply reply) {
    if (!host.window) return reply(std::unexpected(std::string("The window is not open.")));
    reply(fact(host.window));
  };
}

bool has_state(GtkWindow* window, GdkWindowState state) {
  // A widget has no GdkWindow until it is realized; the state then reads as false instead of null
  // reaching GDK.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & state);
}

}  // namespace

void add_window_commands(PluginTable& table) {
  table["plugin:window|title"] = window_fact([](GtkWindow* w) {
    // GTK returns null for a window without a title, and the page gets an empty string.
    const char* title = gtk_window_get_title(w);
    return Json(title ? title : "");
  });
  table["plugin:window|scale_factor"] =
      window_fact([](GtkWindow* w) { return Json(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
  // Physical pixels, as the page's own devicePixelRatio would give them.
  table["plugin:window|inner_size"] = window_fact([](GtkWindow* w) {
    // GTK measures in logical pixels, so a content area 800 wide at scale 2 answers 1600. The
    // child is preferred because the window's own allocation can include client-side decorations.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    GtkWidget* content = child ? child : GTK_WIDGET(w);
    return size_of(gtk_widget_get_allocated_width(content) * scale,
                   gtk_widget_get_allocated_height(content) * scale);
  });
  table["plugin:window|outer_size"] = window_fact([](GtkWindow* w) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // Before the window is realized there is no frame to measure, so the answer is 0 by 0 rather
    // than an error.
    if (!gdk) return size_of(0, 0);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return size_of(frame.width * scale, frame.height * scale);
  });
  table["plugin:window|is_visible"] = window_fact(
      [](GtkWindow* w) { return Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))); });
  table["plugin:window|is_focused"] =
      window_fact([](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_is_active(w))); });
  table["plugin:window|is_resizable"] = window_fact(
      [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_get_resizable(w))); });
  table["plugin:window|is_decorated"] = window_fact(
      [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_get_decorated(w))); });
  table["plugin:window|is_closable"] = window_fact(
      [](GtkWindow* w) { return Json(static_cast<bool>(gtk_window_get_deletable(w))); });
  table["plugin:window|is_maximized"] =
      window_fact([](GtkWindow* w) { return Json(has_state(w, GDK_WINDOW_STATE_MAXIMIZED)); });
  table["plugin:window|is_minimized"] =
      window_fact([](GtkWindow* w) { return Json(has_state(w, GDK_WINDOW_STATE_ICONIFIED)); });
  table["plugin:window|is_fullscreen"] =
      window_fact([](GtkWindow* w) { return Json(has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); });
}

}  // namespace velk::shell
