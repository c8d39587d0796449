// The application binary: the backend behind the desktop shell's window.
#include <cstdio>
#include <string_view>

#include "command_table.h"
#include "core/log.h"
#include "paths.h"
#include "shell/shell.h"
#include "startup.h"

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
  }
  // Logging starts first because the lines below write to it. If it fails there is no log to
  // report to, so the reason goes to stderr and the process ends with status 101.
  if (auto installed = velk::log::init(); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 101;
  }
  velk::log::info("velk_lib", "VELK starting up...");

  velk::shell::ShellOptions options;
  options.automation = automation;
  options.home = velk::paths::velk_home();

  velk::shell::RunHooks hooks;
  hooks.build_app = [](std::shared_ptr<velk::EventEmitter> events,
                       std::shared_ptr<velk::ShellServices> shell) -> std::expected<velk::AppHandle, std::string> {
    // The shell's services are attached only to an app that was built; a failed build hands its
    // error text back unchanged.
    auto app = velk::startup::build_headless(std::move(events));
    if (app) app->shell = std::move(shell);
    return app;
  };
  hooks.command_handler = velk::dispatch;
  hooks.on_exit = [](const velk::AppHandle& app) {
    velk::log::info("velk_lib", "VELK shutting down");
    // The hook receives the handle as const, so the shutdown is given a copy of its own.
    velk::AppHandle last = app;
    velk::startup::shutdown_headless(last);
  };
  return velk::shell::run(std::move(options), std::move(hooks));
}
