// The real application binary under the test's X server: its one window,
// its exit, and WebKit's WebDriver driving it.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <thread>

#include "shell/support/process.h"
#include "shell/support/webdriver.h"
#include "shell/support/x11.h"
#include "shell/support/xvfb.h"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path screenshot_path(const std::string& name) {
  const char* dir = getenv("VELK_SHELL_SCREENSHOTS");
  return (dir ? std::filesystem::path(dir) : fresh_dir("shots")) / (name + ".png");
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::map<std::string, std::string> app_env(const std::filesystem::path& home) {
  return {{"VELK_HOME", home.string()}, {"VELK_LOG", "info"}};
}

TEST(App, OneWindowWithTitleAndSizeShowsThePageAndClosesCleanly) {
  desktop_environment();
  XDisplay x;
  const auto dir = fresh_dir("app");
  TestProcess app({VELK_APP_PATH}, app_env(dir / "home"), dir / "app.log");

  ASSERT_TRUE(poll_until([&] { return !app_windows(x).empty(); }, 60s)) << app.output();
  auto windows = app_windows(x);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].width, 1280);
  EXPECT_EQ(windows[0].height, 800);
  ASSERT_TRUE(poll_until([&] { return shows_page(x, windows[0]); }, 60s)) << app.output();
  x.save_png(windows[0], screenshot_path("app-window"));
  // Nothing else of the application is on screen.
  EXPECT_EQ(x.mapped_windows().size(), 1u);

  x.request_close(windows[0]);
  auto status = app.wait(60s);
  ASSERT_TRUE(status) << app.output();
  EXPECT_EQ(*status, 0) << app.output();
  const std::string log = app.output();
  EXPECT_EQ(count_of(log, "VELK starting up..."), 1) << log;
  EXPECT_EQ(count_of(log, "VELK shutting down"), 1) << log;
  // The web view's storage lives under the application's home.
  EXPECT_TRUE(std::filesystem::exists(dir / "home" / "webview"));
}

TEST(App, TerminationRequestAlsoRunsTheExitHandler) {
  desktop_environment();
  XDisplay x;
  const auto dir = fresh_dir("app-term");
  TestProcess app({VELK_APP_PATH}, app_env(dir / "home"), dir / "app.log");
  ASSERT_TRUE(poll_until([&] { return !app_windows(x).empty(); }, 60s)) << app.output();
  kill(app.pid(), SIGTERM);
  auto status = app.wait(60s);
  ASSERT_TRUE(status) << app.output();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(count_of(app.output(), "VELK shutting down"), 1) << app.output();
}

// Without --automation the inspector server that WebDriver talks to never
// starts, even when the environment asks WebKit for one.
TEST(App, WithoutTheSwitchNoInspectorServerListens) {
  desktop_environment();
  XDisplay x;
  const auto dir = fresh_dir("app-noauto");
  const int port = free_port();
  auto env = app_env(dir / "home");
  env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(port);
  TestProcess app({VELK_APP_PATH}, env, dir / "app.log");
  ASSERT_TRUE(poll_until([&] { return !app_windows(x).empty(); }, 60s)) << app.output();
  auto windows = app_windows(x);
  ASSERT_TRUE(poll_until([&] { return shows_page(x, windows[0]); }, 60s)) << app.output();
  EXPECT_FALSE(port_open(port));
  x.request_close(windows[0]);
  EXPECT_EQ(app.wait(60s), std::optional<int>(0));
}

TEST(App, WebDriverSessionWithTheSwitchFindsTheRootElement) {
  desktop_environment();
  const auto dir = fresh_dir("webdriver");
  const int port = free_port();
  TestProcess driver({"WebKitWebDriver", "--port=" + std::to_string(port)}, app_env(dir / "home"),
                     dir / "driver.log");
  ASSERT_TRUE(poll_until([&] { return port_open(port); }, 30s)) << driver.output();

  // A browser that refused automation would leave this request hanging: it
  // is bounded.
  auto session = WebDriverSession::start(port, VELK_APP_PATH, {"--automation"}, 90s);
  ASSERT_TRUE(session) << session.error() << "\n" << driver.output();

  auto root = session->find_css("#root");
  ASSERT_TRUE(root) << root.error();
  auto title = session->execute("return document.title;");
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "VELK");
  // Scripts from the driver run in the page and call through its bridge.
  auto version = session->execute("return window.__VELK__.invoke('plugin:app|version');");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, "26.8.14");
  // The real command table behind the window: a name it does not know, and
  // a command answered from the run time's worker threads.
  auto call = [&](const std::string& name) {
    return session->command("POST", "/execute/async",
                            {{"script",
                              "const done = arguments[arguments.length - 1];"
                              "window.__VELK__.invoke(arguments[0], {}).then((v) => done({ok: v}),"
                              " (e) => done({err: e, type: typeof e}));"},
                             {"args", {name}}});
  };
  auto missing = call("no_such_command");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["err"], "Command no_such_command not found");
  EXPECT_EQ((*missing)["type"], "string");
  auto listed = call("workspace_list");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->contains("ok") || (*listed)["type"] == "string") << json::dump(*listed);

  auto url = session->command("GET", "/url");
  ASSERT_TRUE(url) << url.error();
  // The window starts at the root; the UI may route on from there.
  EXPECT_TRUE(url->get<std::string>().starts_with("velk://localhost/")) << json::dump(*url);
  // The driver's screenshot waits for the window's next paint, and without
  // accelerated compositing a page that is not changing never paints again:
  // an invisible pixel is repainted every frame while the picture is taken.
  auto pump = session->command(
      "POST", "/execute/async",
      {{"script",
        "const done = arguments[arguments.length - 1];"
        "const dot = document.createElement('div');"
        "dot.style.cssText = "
        "'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none';"
        "document.documentElement.appendChild(dot);"
        "let flip = false;"
        "const step = () => { flip = !flip;"
        " dot.style.backgroundColor = flip ? 'rgba(0,0,0,0)' : 'rgba(255,255,255,0)';"
        " requestAnimationFrame(step); };"
        "step(); requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"},
       {"args", Json::array()}});
  ASSERT_TRUE(pump) << pump.error();
  auto shot = session->command("GET", "/screenshot");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_GT(shot->get<std::string>().size(), 1000u);

  ASSERT_TRUE(session->end());
}

}  // namespace
}  // namespace velk::testing
