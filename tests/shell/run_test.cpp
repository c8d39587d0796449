// The shell's whole life in this process: set-up hook once after the loop
// started, exit handler once after it ended, status 0.
#include <gtest/gtest.h>

#include "app/app_info.h"
#include "shell/desktop_services.h"
#include "shell/shell.h"
#include "shell/support/xvfb.h"

namespace velk::testing {
namespace {

TEST(Run, SetupOnceThenClosingRunsTheExitHandlerOnce) {
  desktop_environment();
  int setups = 0, exits = 0, builds = 0;
  bool loop_running_at_setup = false;
  shell::ShellOptions options;
  options.home = fresh_dir("run-home");
  shell::RunHooks hooks;
  hooks.build_app =
      [&](std::shared_ptr<EventEmitter> events,
          std::shared_ptr<ShellServices> services) -> std::expected<AppHandle, std::string> {
    ++builds;
    return AppHandle{nullptr, events, services};
  };
  hooks.command_handler = [](const AppHandle&, Call) { return false; };
  hooks.setup = [&](const AppHandle& app) {
    ++setups;
    loop_running_at_setup = gtk_main_level() > 0;
    EXPECT_TRUE(app.require_shell());
    EXPECT_EQ(updater_settings().pubkey.size(), 152u);
    // The window itself is the shell's own; only a test reaches for it.
    auto* services = dynamic_cast<shell::DesktopServices*>(app.shell.get());
    ASSERT_NE(services, nullptr);
    // Close the window the way the user would, once the page has loaded.
    g_signal_connect(services->view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer window) {
                       if (event == WEBKIT_LOAD_FINISHED) gtk_window_close(GTK_WINDOW(window));
                     }),
                     services->window());
  };
  hooks.on_exit = [&](const AppHandle& app) {
    ++exits;
    EXPECT_NE(app.events, nullptr);
  };
  EXPECT_EQ(shell::run(std::move(options), std::move(hooks)), 0);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(loop_running_at_setup);
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace velk::testing
