// What the start-up benchmarks share: a child tells its parent through a
// pipe once the page has painted, and the parent compares medians.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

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
      new Watch{fd}, [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); },
      static_cast<GConnectFlags>(0));
}

inline double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// Milliseconds from fork to the child's paint byte, -1 when it never came.
// The child runs `exec_child(write_fd)`, which execs and does not return;
// it is killed `linger` after its paint.
template <class ExecChild>
double time_to_paint(ExecChild exec_child,
                     std::chrono::milliseconds linger = std::chrono::milliseconds(0)) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    exec_child(fds[1]);
    _exit(127);
  }
  close(fds[1]);
  char c;
  const bool painted = read(fds[0], &c, 1) == 1;
  const auto end = std::chrono::steady_clock::now();
  close(fds[0]);
  if (linger.count() > 0) usleep(static_cast<useconds_t>(linger.count() * 1000));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return painted ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

// Prints both medians and their ratio; status 1 when a sample failed.
inline int print_ratio(const char* measured_label, const std::vector<double>& measured,
                       const char* baseline_label, const std::vector<double>& baseline,
                       const char* ratio_label) {
  if (std::count(measured.begin(), measured.end(), -1.0) ||
      std::count(baseline.begin(), baseline.end(), -1.0)) {
    std::fprintf(stderr, "a child never painted\n");
    return 1;
  }
  const double m = median(measured), b = median(baseline);
  std::printf("%s %.0f ms\n", measured_label, m);
  std::printf("%s %.0f ms\n", baseline_label, b);
  std::printf("%s %.2f\n", ratio_label, m / b);
  return 0;
}

}  // namespace velk::bench
