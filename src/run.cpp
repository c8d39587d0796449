/*
 * Starts logging, then the backend, then the shell, and returns the shell's status. The hooks tie
 * the two halves together: the shell hands its emitter and services to build_app, which puts them
 * into a copy of the backend's app handle, and exit goes through the headless shutdown. A failure
 * before the shell starts is printed to standard error and returned as 101 for logging or 1 for
 * the backend.
 */
#include "run.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "app_state.h"
#include "app_updates.h"
#include "command_table.h"
#include "core/log.h"
#include "paths.h"
#include "setup.h"
#include "shell/shell.h"
#include "startup.h"

namespace velk {

int run(RunOptions options) {
  if (auto installed = log::init(); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 101;
  }
  log::info(kLogTarget, "VELK starting up...");
  if (options.automation) app_updates::honour_update_test_environment();

  auto backend = startup::start_backend(nullptr);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().text().c_str());
    return 1;
  }

  shell::ShellOptions shell_options;
  shell_options.automation = options.automation;
  shell_options.home = paths::velk_home();

  shell::RunHooks hooks;
  // Captures `backend` by reference, as the setup hook does, so `backend` must stay in place until
  // shell::run returns.
  hooks.build_app = [&backend](std::shared_ptr<EventEmitter> events,
                               std::shared_ptr<ShellServices> services) -> std::expected<AppHandle, std::string> {
    AppHandle app = backend->app;
    app.events = std::move(events);
    app.shell = std::move(services);
    return app;
  };
  hooks.command_handler = dispatch;
  hooks.setup = [&backend, observe = std::move(options.after_setup)](const AppHandle& app) {
    setup::run_setup_hook(app);
    if (observe) observe(app);
  };
  hooks.on_exit = [](const AppHandle& app) {
    log::info(kLogTarget, "VELK shutting down");
    AppHandle last = app;
    startup::shutdown_headless(last);
  };
  const int status = shell::run(std::move(shell_options), std::move(hooks));
  // Drops the backend's own handle once the shell has returned, ahead of the backend's
  // destruction.
  backend->app = {};
  return status;
}

int run(int argc, char** argv) {
  RunOptions options;
  // Starts after the program name; arguments other than the switch are ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return run(std::move(options));
}

}  // namespace velk
