// A body in velk_lib reaches the window's services through the application
// handle alone: with the recording stand-in here, with the real window in
// the shell's tests, and with a plain sentence when there is no window.
#include <gtest/gtest.h>

#include <memory>

#include "app/app.h"
#include "commands/command.h"
#include "core/runtime.h"
#include "support/recording_shell.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Shaped like the image picker's body: one existing image file, or null
// when the user cancels.
boost::asio::awaitable<CallResult> pick_image(AppHandle app, commands::Args) {
  VELK_CO_TRY(auto shell, app.require_shell());
  FileDialogOptions options;
  options.filters = {FileFilter{"Images", {"png", "jpg", "jpeg", "gif", "webp"}}};
  VELK_CO_TRY(auto picked, co_await shell->pick_open(options));
  if (picked.empty()) co_return Json();
  co_return Json(picked.front().string());
}

constexpr commands::AsyncBody kBody = &pick_image;

CallResult run(const AppHandle& app) {
  return rt::block_on(
      kBody(app, commands::Args("workspace_pick_and_store_image", Json::object(), nullptr)));
}

TEST(ShellServices, WithoutAWindowABodyAnswersThatItNeedsOne) {
  AppHandle headless;
  EXPECT_EQ(run(headless),
            CallResult(std::unexpected(std::string("This action needs the application window."))));
}

TEST(ShellServices, ABodyGetsWhatTheShellAnswersAndTheShellSeesItsOptions) {
  struct Case {
    const char* name;
    ShellResult<std::vector<fs::path>> picked;
    CallResult answer;
  };
  const Case cases[] = {
      {"cancelled", std::vector<fs::path>{}, Json()},
      {"chosen", std::vector<fs::path>{"/pictures/photo.JPG"}, Json("/pictures/photo.JPG")},
      {"window gone", std::unexpected(std::string("The window is closed.")),
       std::unexpected(std::string("The window is closed."))},
  };
  for (const auto& c : cases) {
    auto shell = std::make_shared<testing::RecordingShell>();
    shell->answer_open(c.picked);
    AppHandle app;
    app.shell = shell;
    EXPECT_EQ(run(app), c.answer) << c.name;
    auto calls = shell->calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].what, "pick_open");
    EXPECT_FALSE(calls[0].file.multiple);
    EXPECT_FALSE(calls[0].file.directory);
    ASSERT_EQ(calls[0].file.filters.size(), 1u);
    EXPECT_EQ(calls[0].file.filters[0].name, "Images");
    EXPECT_EQ(calls[0].file.filters[0].extensions,
              (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp"}));
  }
}

}  // namespace
}  // namespace velk
