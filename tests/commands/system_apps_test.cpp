// The Applications settings commands, through the command table and
// velk-cmd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/host_stubs.h"
#include "workspace_commands_fixture.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// What the get command answers before anything is chosen: the four keys are present and null, so a
// key that was merely left out of the answer would fail the comparison.
const Json kUnset = {{"editor", nullptr},
                     {"editorCustomCommand", nullptr},
                     {"terminal", nullptr},
                     {"terminalCustomCommand", nullptr}};

class SystemAppsCommands : public testing::WorkspaceCommandsTest {
 protected:
  // Parses the file itself instead of asking the configuration manager, so the tests see what was
  // saved and not what is held in memory. A file that does not parse is reported here and comes
  // back as a null value, which then fails the caller's comparison as well.
  Json stored_on_disk() {
    std::ifstream in(state().config_manager.path());
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    EXPECT_TRUE(parsed) << text.str();
    return parsed ? (*parsed)["systemApps"] : Json();
  }
};

TEST_F(SystemAppsCommands, SetReplacesTheWholeRecord) {
  EXPECT_EQ(ok("get_system_apps_settings"), kUnset);

  const Json all = {{"editor", "custom"},
                    {"editorCustomCommand", "code --goto {path}"},
                    {"terminal", "kitty"},
                    {"terminalCustomCommand", "foot -D {dir}"}};
  EXPECT_EQ(ok("set_system_apps_settings", {{"settings", all}}), nullptr);
  EXPECT_EQ(ok("get_system_apps_settings"), all);
  EXPECT_EQ(stored_on_disk(), all);

  // No partial update: what is left out becomes unset. Unknown ids and
  // unknown keys are no reason to refuse.
  Json only_editor = kUnset;
  only_editor["editor"] = "custom";
  EXPECT_EQ(ok("set_system_apps_settings", {{"settings", {{"editor", "custom"}}}}), nullptr);
  EXPECT_EQ(ok("get_system_apps_settings"), only_editor);
  // Compared as text, because here the order of the keys and the written-out nulls are part of
  // what is checked.
  EXPECT_EQ(
      json::dump(stored_on_disk()),
      R"({"editor":"custom","editorCustomCommand":null,"terminal":null,"terminalCustomCommand":null})");

  // Holds just the four known keys, so the comparisons below also show that "extra" was dropped,
  // while the unknown terminal id is kept as given.
  Json odd = kUnset;
  odd["terminal"] = "no-such-terminal";
  EXPECT_EQ(ok("set_system_apps_settings",
               {{"settings", {{"terminal", "no-such-terminal"}, {"extra", 1}}}}),
            nullptr);
  EXPECT_EQ(ok("get_system_apps_settings"), odd);

  // The stored choice is what a restart reads.
  start();
  EXPECT_EQ(ok("get_system_apps_settings"), odd);
}

TEST_F(SystemAppsCommands, BadInputAndFailedSavesChangeNothing) {
  // Differs from the unset record, so a refused call that reset the settings would show.
  const Json kept = {{"editor", "vim"},
                     {"editorCustomCommand", nullptr},
                     {"terminal", nullptr},
                     {"terminalCustomCommand", nullptr}};
  ASSERT_EQ(ok("set_system_apps_settings", {{"settings", kept}}), nullptr);

  // The settings missing, of the wrong type, with one member of the wrong type, and null: each is
  // an error of its own and none may count as "unset everything".
  for (const Json& args : {Json::object(), Json{{"settings", "vim"}},
                           Json{{"settings", {{"editor", 5}}}}, Json{{"settings", nullptr}}}) {
    EXPECT_FALSE(err("set_system_apps_settings", args).empty()) << json::dump(args);
  }
  EXPECT_EQ(ok("get_system_apps_settings"), kept);

  // The configuration file cannot be replaced: the save fails and the old
  // choice stays in force.
  const fs::path file = state().config_manager.path();
  // The file has to go first, since a directory cannot be made over it. The directory gets a child
  // because a non-empty one cannot be replaced by renaming a file onto it.
  fs::remove(file);
  fs::create_directories(file / "inside");
  const std::string failed = err("set_system_apps_settings", {{"settings", {{"editor", "zed"}}}});
  EXPECT_TRUE(failed.starts_with("Failed to save settings: ")) << failed;
  // Would answer "zed" if the new choice were put in force before the save had succeeded.
  EXPECT_EQ(ok("get_system_apps_settings"), kept);
  fs::remove_all(file);
}

TEST_F(SystemAppsCommands, PoisonedConfigurationLock) {
  // The exception passes through update() to the caller and leaves the lock poisoned, so from then
  // on reading is refused as well as writing.
  EXPECT_THROW(
      state().config_manager.update([](AppConfig&) -> int { throw std::runtime_error("boom"); }),
      std::runtime_error);
  EXPECT_TRUE(err("get_system_apps_settings").starts_with("Config lock poisoned: "));
  // The record is a valid one, so the refusal can only come from the lock and not from the
  // arguments.
  EXPECT_TRUE(err("set_system_apps_settings", {{"settings", kUnset}})
                  .starts_with("Config lock poisoned: "));
}

// The detection answers from the blocking pool; through velk-cmd, with the
// stubs on the child's PATH.
TEST_F(SystemAppsCommands, VelkCmdDetects) {
  // Nothing is installed yet, so the first run checks the empty answer: two empty lists and a null
  // name, not an error.
  testing::HostStubs host;
  const std::string input = R"({"id":1,"cmd":"system_apps_detect"})"
                            "\n";
  const auto none = testing::run_velk_cmd(home_, input, {{"PATH", host.search_path()}});
  ASSERT_TRUE(none.answer(1).contains("ok")) << none.stderr_text;
  EXPECT_EQ(json::dump(none.answer(1)["ok"]),
            R"({"editors":[],"terminals":[],"systemEditorName":null})");

  // Installed in another order than the answer lists them: code comes before hx there, and ptyxis
  // before ghostty. The order is therefore the detection's own. The ids are its own too, as hx is
  // reported as "helix".
  for (const char* program : {"hx", "code", "ghostty", "ptyxis"}) host.install(program);
  // The answer carries this name without its ".desktop" ending.
  host.install("xdg-mime", "echo code.desktop\n");
  // Forgets the calls of the first run, so the counting below sees the second one alone.
  host.clear_calls();
  const auto some = testing::run_velk_cmd(home_, input, {{"PATH", host.search_path()}});
  ASSERT_TRUE(some.answer(1).contains("ok")) << some.stderr_text;
  EXPECT_EQ(
      json::dump(some.answer(1)["ok"]),
      R"({"editors":[{"id":"vscode","name":"Visual Studio Code"},{"id":"helix","name":"Helix"}],)"
      R"("terminals":[{"id":"ptyxis","name":"Ptyxis"},{"id":"ghostty","name":"Ghostty"}],)"
      R"("systemEditorName":"code"})");
  // Sixteen lookups and xdg-mime, one after another, after whatever the
  // start-up probed.
  const auto calls = host.calls();
  // Guards the subtractions below, which would wrap around on a shorter list. Counted from the
  // end, 17 is the first of the sixteen lookups, 2 the last of them and 1 the xdg-mime query.
  ASSERT_GE(calls.size(), 17u);
  EXPECT_EQ(calls[calls.size() - 17], "which code");
  EXPECT_EQ(calls[calls.size() - 2], "which wezterm");
  EXPECT_EQ(calls.back(), "xdg-mime query default text/plain");
}

}  // namespace
}  // namespace velk
