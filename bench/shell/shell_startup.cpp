// Cold start to first paint of the shell (its real start-up path: context
// thread, window, scheme, bridge) against a bare WebKitGTK window built here
// that shows the same document. Each sample is a fresh process; the two
// kinds alternate and the medians are compared.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "first_paint.h"
#include "shell/desktop_services.h"
#include "shell/shell.h"
#include "shell/support/xvfb.h"

using namespace velk;

namespace {

int child_velk(int fd) {
  shell::ShellOptions options;
  options.home = std::filesystem::path(getenv("VELK_HOME"));
  shell::RunHooks hooks;
  hooks.command_handler = [](const AppHandle&, Call) { return false; };
  hooks.setup = [fd](const AppHandle& app) {
    auto* services = dynamic_cast<shell::DesktopServices*>(app.shell.get());
    bench::report_after_paint(services->view(), fd);
  };
  return shell::run(std::move(options), std::move(hooks));
}

int child_bare(int fd) {
  gtk_init(nullptr, nullptr);
  const shell::AssetTable assets(shell::embedded_assets());
  auto html = shell::AssetTable::decompress(*assets.find("/index.html"));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  bench::report_after_paint(WEBKIT_WEB_VIEW(view), fd);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html->c_str(), nullptr);
  gtk_main();
  return 0;
}

// Milliseconds from fork to the child's first paint.
double sample(const char* self, const char* kind) {
  return bench::time_to_paint([&](int fd) {
    const std::string text = std::to_string(fd);
    execl(self, self, "--child", kind, text.c_str(), static_cast<char*>(nullptr));
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    const int fd = std::atoi(argv[3]);
    return std::strcmp(argv[2], "velk") == 0 ? child_velk(fd) : child_bare(fd);
  }
  testing::desktop_environment();
  std::vector<double> velk_ms, bare_ms;
  sample(argv[0], "bare");  // warms the caches both kinds share
  for (int i = 0; i < 7; ++i) {
    bare_ms.push_back(sample(argv[0], "bare"));
    velk_ms.push_back(sample(argv[0], "velk"));
  }
  return bench::print_ratio("shell cold start to first paint:     ", velk_ms,
                            "bare WebKitGTK window to first paint:", bare_ms,
                            "ratio shell / bare window:");
}
