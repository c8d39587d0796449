// The application binary's start-up: a clean home, a second launch on the
// same home, a configuration it cannot read, and a window that never waits
// for the background work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "shell/support/process.h"
#include "shell/support/x11.h"
#include "shell/support/xvfb.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<TopLevel> app_window(XDisplay& x) {
  auto windows = app_windows(x);
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

std::map<std::string, std::string> startup_env(const fs::path& dir) {
  fs::create_directories(dir / "user");
  return {{"VELK_HOME", (dir / "home").string()},
          {"HOME", (dir / "user").string()},
          {"XDG_CONFIG_HOME", (dir / "user" / ".config").string()},
          {"VELK_LOG", "info"}};
}

// The one workspace directory a first start configures, and what is in it.
std::vector<fs::path> workspaces_under(const fs::path& home_dir, const fs::path& user_home) {
  std::vector<fs::path> found;
  auto config = files::read(home_dir / "config.json");
  if (!config) return found;
  auto parsed = json::parse(*config);
  if (!parsed) return found;
  for (const auto& dir : (*parsed)["workspaceDirs"]) {
    std::string text = dir.get<std::string>();
    if (text.starts_with("~/")) text = (user_home / text.substr(2)).string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(text, ec)) found.push_back(entry.path());
  }
  return found;
}

TEST(Startup, ACleanStartMakesTheConfigurationAndADefaultWorkspace) {
  desktop_environment();
  XDisplay x;
  const auto dir = fresh_dir("startup-clean");
  auto env = startup_env(dir);
  TestProcess app({VELK_APP_PATH}, env, dir / "app.log");
  ASSERT_TRUE(poll_until([&] { return app_window(x).has_value(); }, 60s)) << app.output();

  fs::path root;
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& ws : workspaces_under(dir / "home", dir / "user")) {
          if (fs::exists(ws / ".velk" / "memory" / "journal") &&
              fs::exists(ws / ".velk" / "data.sqlite")) {
            root = ws;
            return true;
          }
        }
        return false;
      },
      60s))
      << app.output();
  auto ws_config = json::parse(*files::read(root / ".velk" / "config.json"));
  ASSERT_TRUE(ws_config);
  EXPECT_EQ((*ws_config)["title"], "Default");
  EXPECT_EQ((*ws_config)["id"], root.filename().string());
  EXPECT_TRUE(fs::exists(dir / "home" / "config.json"));
  EXPECT_NE(app.output().find("VELK starting up..."), std::string::npos);

  // A second launch on the same home stops at once and leaves this one be.
  const std::string config_before = *files::read(dir / "home" / "config.json");
  TestProcess second({VELK_APP_PATH}, env, dir / "second.log");
  auto status = second.wait(30s);
  ASSERT_TRUE(status) << second.output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.output().find("VELK is already running."), std::string::npos) << second.output();
  EXPECT_EQ(*files::read(dir / "home" / "config.json"), config_before);
  EXPECT_TRUE(app_window(x).has_value());
  EXPECT_FALSE(app.wait(0ms).has_value());

  x.request_close(*app_window(x));
  auto first_status = app.wait(60s);
  ASSERT_TRUE(first_status) << app.output();
  EXPECT_EQ(*first_status, 0);
}

TEST(Startup, AConfigurationItCannotReadEndsTheProcessAndStaysUntouched) {
  desktop_environment();
  const auto dir = fresh_dir("startup-bad-config");
  fs::create_directories(dir / "home");
  const std::string broken = "{\"workspaceDirs\": [";
  std::ofstream(dir / "home" / "config.json") << broken;
  TestProcess app({VELK_APP_PATH}, startup_env(dir), dir / "app.log");
  auto status = app.wait(30s);
  ASSERT_TRUE(status) << app.output();
  EXPECT_NE(*status, 0);
  EXPECT_NE(app.output().find(
                "Failed to initialize configuration manager. Check that the config directory is "
                "accessible."),
            std::string::npos)
      << app.output();
  EXPECT_EQ(*files::read(dir / "home" / "config.json"), broken);
}

TEST(Startup, TheWindowPaintsWhileGitIsStillRunningAndClosingDoesNotWaitForIt) {
  desktop_environment();
  XDisplay x;
  const auto dir = fresh_dir("startup-slow-git");
  // A git that hangs: the default skill source's refresh never finishes
  // while the test looks.
  fs::create_directories(dir / "bin");
  const fs::path started = dir / "git-started";
  {
    std::ofstream stub(dir / "bin" / "git");
    stub << "#!/bin/sh\ntouch '" << started.string() << "'\nexec sleep 300\n";
  }
  ::chmod((dir / "bin" / "git").c_str(), 0755);
  auto env = startup_env(dir);
  env["PATH"] =
      (dir / "bin").string() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  TestProcess app({VELK_APP_PATH}, env, dir / "app.log");

  ASSERT_TRUE(poll_until([&] { return fs::exists(started); }, 60s)) << app.output();
  ASSERT_TRUE(poll_until([&] { return app_window(x).has_value(); }, 60s)) << app.output();
  // The page is painted with git still hanging.
  auto painted = [&] {
    auto w = app_window(x);
    return w && shows_page(x, *w);
  };
  ASSERT_TRUE(poll_until(painted, 60s)) << app.output();
  EXPECT_EQ(app.output().find("Failed to sync default skill source"), std::string::npos);

  // Closing the window ends the process promptly: the hanging git is
  // stopped, not waited for, so the home is free for the next launch.
  x.request_close(*app_window(x));
  auto status = app.wait(30s);
  ASSERT_TRUE(status) << app.output();
  EXPECT_EQ(*status, 0) << app.output();
}

}  // namespace
}  // namespace velk::testing
