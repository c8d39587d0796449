// Detection of the catalogue's editors and terminal emulators, against stub
// programs on a controlled PATH.
#include "desktop/system_apps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_stubs.h"
#include "support/temp_home.h"

namespace velk::system_apps {
namespace {

using Ids = std::vector<std::string>;

Ids ids(const std::vector<SystemAppEntry>& entries) {
  Ids out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

class Detection : public ::testing::Test {
 protected:
  testing::TempHome home_;  // an empty home: no per-user program directories
  testing::HostStubs host_;
};

TEST_F(Detection, NothingInstalledGivesEmptyListsAndNoName) {
  const auto status = detect_system_apps();
  EXPECT_EQ(status, SystemAppsStatus{});
  const Json written = json::to_value(status);
  EXPECT_EQ(json::dump(written), R"({"editors":[],"terminals":[],"systemEditorName":null})");
}

// Rows come in table order whatever was installed first, every row is
// probed once in that order, and xdg-mime is asked last.
TEST_F(Detection, ListsInstalledRowsInTableOrder) {
  for (const char* program : {"wezterm", "vim", "foot", "code", "kitty", "nvim-qt"})
    host_.install(program);
  host_.install("xdg-mime", "echo org.gnome.TextEditor.desktop\n");

  const auto status = detect_system_apps();
  EXPECT_EQ(ids(status.editors), (Ids{"vscode", "vim"}));
  EXPECT_EQ(status.editors[0].name, "Visual Studio Code");
  EXPECT_EQ(ids(status.terminals), (Ids{"kitty", "foot", "wezterm"}));
  EXPECT_EQ(status.system_editor_name, "TextEditor");

  std::vector<std::string> expected;
  for (const auto& row : editors()) expected.push_back("which " + std::string(row.command));
  for (const auto& row : terminals()) expected.push_back("which " + std::string(row.command));
  expected.push_back("xdg-mime query default text/plain");
  EXPECT_EQ(host_.calls(), expected);
}

TEST_F(Detection, SystemEditorNameFollowsXdgMime) {
  struct Case {
    std::string script;
    std::optional<std::string> name;
  } cases[] = {
      {"echo code.desktop\n", "code"},
      {"printf '  nvim\\n\\n'\n", "nvim"},
      {"echo org.gnome.TextEditor.desktop; echo noise >&2\n", "TextEditor"},
      {"printf ''\n", std::nullopt},
      {"echo code.desktop; exit 1\n", std::nullopt},
      {"printf 'a.\\377b.desktop\\n'\n",
       "\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    host_.install("xdg-mime", c.script);
    EXPECT_EQ(detect_system_apps().system_editor_name, c.name) << c.script;
  }
}

TEST(DesktopId, ShortName) {
  struct Case {
    std::string_view output;
    std::optional<std::string> name;
  } cases[] = {
      {"org.gnome.TextEditor.desktop\n", "TextEditor"},
      {"code.desktop", "code"},
      {"nvim", "nvim"},
      {" \t\n", std::nullopt},
      {".desktop", std::nullopt},
      {"org.kde.", std::nullopt},
      {"sublime_text.desktop.desktop", "desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(editor_name_from_desktop_id(c.output), c.name) << c.output;
}

// Lookups go by id, never by program name.
TEST(Catalogue, LooksUpById) {
  ASSERT_NE(find_editor("helix"), nullptr);
  EXPECT_EQ(find_editor("helix")->command, "hx");
  EXPECT_EQ(find_editor("hx"), nullptr);
  EXPECT_EQ(find_editor("system"), nullptr);
  ASSERT_NE(find_terminal("gnome-terminal"), nullptr);
  EXPECT_EQ(find_terminal("gnome-terminal")->name, "GNOME Terminal");
  EXPECT_EQ(find_terminal("auto"), nullptr);
}

}  // namespace
}  // namespace velk::system_apps
