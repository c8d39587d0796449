#include "shell/run.h"

#include <cstdio>
#include <future>
#include <optional>
#include <string_view>
#include <utility>

#include "app/app_state.h"
#include "app/setup.h"
#include "app/startup.h"
#include "commands/command_table.h"
#include "config/paths.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/process.h"
#include "core/thread_check.h"
#include "core/try.h"
#include "mcp/oauth_sessions.h"
#include "shell/shell.h"
#include "updates/updates.h"

namespace velk {

int run(RunOptions options) {
  // Before any thread: the keeper is forked from what is still a small process.
  proc::start_group_keeper();
  proc::raise_descriptor_limit();
  heap::bound_arenas();
  if (auto installed = log::init(); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 101;
  }
  log::info(kLogTarget, "VELK starting up...");
  if (options.automation) {
    app_updates::honour_update_test_environment();
    mcp::honour_oauth_test_environment();
  }

  // The lock comes first: a second instance stops before its web view
  // touches the home's storage.
  auto leases = startup::lock_home();
  if (!leases) {
    std::fprintf(stderr, "%s\n", leases.error().text().c_str());
    return 1;
  }

  shell::ShellOptions shell_options;
  shell_options.automation = options.automation;
  shell_options.home = paths::velk_home();

  // The rest of the backend starts on a thread of its own while the window
  // is built and its page loads; the window waits for it before its loop
  // runs, so no call ever finds it missing.
  using Started = std::expected<startup::Backend, startup::StartupError>;
  std::future<Started> starting;
  std::optional<startup::Backend> backend;
  shell::RunHooks hooks;
  hooks.start = [&starting, &leases] {
    starting = std::async(std::launch::async, [leases = std::move(*leases)]() mutable {
      rt::require_own_thread();
      return startup::start_backend(std::move(leases), nullptr);
    });
  };
  hooks.build_app =
      [&starting, &backend](
          std::shared_ptr<EventEmitter> events,
          std::shared_ptr<ShellServices> services) -> std::expected<AppHandle, std::string> {
    VELK_TRY_MAP(backend, starting.get(), error_text);
    AppHandle app = backend->app;
    app.events = std::move(events);
    app.shell = std::move(services);
    return app;
  };
  hooks.command_handler = dispatch;
  hooks.setup = [observe = std::move(options.after_setup)](const AppHandle& app) {
    setup::run_setup_hook(app);
    if (observe) observe(app);
  };
  hooks.on_exit = [](const AppHandle& app) {
    log::info(kLogTarget, "VELK shutting down");
    AppHandle last = app;
    startup::shutdown_headless(last);
  };
  const int status = shell::run(std::move(shell_options), std::move(hooks));
  // A window that failed before it waited for the backend still lets it
  // finish; its handle goes with the process.
  if (starting.valid()) starting.wait();
  backend.reset();
  return status;
}

int run(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return run(std::move(options));
}

}  // namespace velk
