// What the start-up benchmarks share: a child tells its parent through a
// pipe once the page has painted, and the parent compares medians.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <webkit2/webkit2.h>

namespace velk::bench {

// Writes one byte to `fd` and ends the process once two animation frames
// have passed after the view's load.
inline void report_after_paint(WebKitWebView* view, int fd) {
  static constexpr const char* kPaintedProbe =
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
  struct Watch {
    int fd;
  };
  g_signal_connect_data(
      view, "load-changed",
      G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        webkit_web_view_call_async_javascript_function(
            view, kPaintedProbe, -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject*, GAsyncResult*, gpointer data) {
              (void)!write(static_cast<Watch*>(data)->fd, "p", 1);
              _exit(0);
            },
            data);
      }),
      new Watch{fd}, [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); }, static_cast<GConnectFlags>(0));
}

inline double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace velk::bench
