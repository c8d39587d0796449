// Exec to the window's first paint of the whole application (start-up, the
// window, the set-up hook's background work starting) with 100 workspaces
// in the home, against a start on an empty home. Each sample is a fresh
// process; the two kinds alternate and the medians are compared.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_home.h"
#include "config/config_manager.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "first_paint.h"
#include "shell/desktop_services.h"
#include "shell/run.h"
#include "shell/support/xvfb.h"

using namespace velk;
namespace fs = std::filesystem;

namespace {

int child(int fd) {
  RunOptions options;
  options.after_setup = [fd](const AppHandle& app) {
    auto* services = dynamic_cast<shell::DesktopServices*>(app.shell.get());
    bench::report_after_paint(services->view(), fd);
  };
  return run(std::move(options));
}

// Milliseconds from fork+exec to the child's first paint, with this home.
// The child is stopped `linger` after its paint.
double sample(const char* self, const fs::path& home,
              std::chrono::milliseconds linger = std::chrono::milliseconds(0)) {
  return bench::time_to_paint(
      [&](int fd) {
        setenv("VELK_HOME", home.c_str(), 1);
        const std::string text = std::to_string(fd);
        execl(self, self, "--child", text.c_str(), static_cast<char*>(nullptr));
      },
      linger);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(std::atoi(argv[2]));
  const fs::path root = testing::desktop_environment();
  const fs::path full = bench::make_home(root / "full", 100);
  // The first start on the full home migrates its 100 databases (given
  // time to finish); the samples then measure the everyday start.
  sample(argv[0], full, std::chrono::seconds(8));
  sample(argv[0], full);

  std::vector<double> full_ms, empty_ms;
  for (int i = 0; i < 7; ++i) {
    const fs::path empty = bench::make_home(root / ("empty-" + std::to_string(i)), 0);
    empty_ms.push_back(sample(argv[0], empty));
    full_ms.push_back(sample(argv[0], full));
  }
  return bench::print_ratio("exec to first paint, 100 workspaces:", full_ms,
                            "exec to first paint, empty home:    ", empty_ms,
                            "ratio 100 workspaces / empty home:");
}
