/*
 * Calls commands by name through dispatch and checks how they are answered: unknown names, exact
 * argument errors, the answering thread and a single reply. Apart from the check of the command
 * table itself, the tests go through call, which gives dispatch a reply that fulfils a promise,
 * waits for it and returns an Answer. All calls share one AppState, so what one command changes is
 * there for later ones. The table's synchronous and off_main_thread flags decide where an answer
 * is expected.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/app_state.h"
#include "commands/command_table.h"
#include "config/config_manager.h"
#include "core/json.h"
#include "support/temp_home.h"
#include "workspaces/index.h"

namespace velk {
namespace {

// When handled is false, no reply was waited for and result holds the text command_not_found
// gives. answered_inline is false then, and also after a timeout.
struct Answer {
  bool handled;
  bool answered_inline;
  CallResult result;
};

// One state for every call, over a temporary home with nothing configured.
std::shared_ptr<AppState> shared_state() {
  // Declared before state, so the temporary home exists when the manager is created and is
  // destroyed after the static pointer to the state.
  static testing::TempHome home;
  static auto state = [] {
    auto manager = ConfigManager::create();
    EXPECT_TRUE(manager) << manager.error().text();
    return std::make_shared<AppState>(std::move(*manager), WorkspaceIndex{});
  }();
  return state;
}

// Makes one call and waits for its single answer.
Answer call(const std::string& name, const Json& args) {
  AppHandle app;
  app.state = shared_state();
  // The reply shares ownership of the promise, the counter and the flag, so one that comes after
  // the 30 second timeout still finds them alive.
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  // Setting a promise twice throws std::future_error, so the first reply sets it and later ones
  // are just counted.
  auto answers = std::make_shared<std::atomic<int>>(0);
  Call c;
  c.name = name;
  c.args = args;
  auto caller = std::this_thread::get_id();
  // A pool thread can finish before the zero-length wait below, so a ready future alone does not
  // prove an inline answer; the thread has to match too.
  auto on_caller = std::make_shared<std::atomic<bool>>(false);
  // The flag is written before the promise is fulfilled, so whoever sees the future ready also
  // sees which thread answered.
  c.reply = [promise, answers, caller, on_caller](CallResult r) {
    *on_caller = std::this_thread::get_id() == caller;
    if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
  };
  bool handled = dispatch(app, std::move(c));
  if (!handled) return {false, false, std::unexpected(command_not_found(name))};
  // Answered before dispatch returned, on the caller's own thread.
  bool inline_answer =
      future.wait_for(std::chrono::seconds(0)) == std::future_status::ready && *on_caller;
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << name << " never answered";
    return {true, false, std::unexpected(std::string("timeout"))};
  }
  auto r = future.get();
  EXPECT_EQ(answers->load(), 1) << name << " answered more than once";
  return {true, inline_answer, std::move(r)};
}

TEST(Dispatch, TableHasEveryCommandOnceWithItsKind) {
  auto list = command_list();
  ASSERT_EQ(list.size(), 109u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : list) {
    // insert reports false for a name already in the set, which is how a duplicate row shows up.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    sync += c.synchronous;
  }
  EXPECT_EQ(sync, 23);
  for (auto s : {"workspace_host_timezone", "skills_list", "app_version_detail",
                 "workspace_import_files", "agent_templates_list", "get_mcp_server"}) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& c) { return c.name == s; });
    ASSERT_NE(it, list.end());
    EXPECT_TRUE(it->synchronous) << s;
  }
}

TEST(Dispatch, NamesMatchExactly) {
  // Variants of skills_list in other case or with one blank added, and the empty name: nothing is
  // folded or trimmed before the lookup.
  for (auto name : {"Skills_list", "skills_list ", " skills_list", "SKILLS_LIST", ""}) {
    auto a = call(name, Json::object());
    EXPECT_FALSE(a.handled) << "'" << name << "'";
    EXPECT_EQ(a.result.error(), "Command " + std::string(name) + " not found");
  }
}

// Synchronous commands answer before dispatch returns, except those that walk
// the disk: they answer from the blocking pool so the window never waits.
TEST(Dispatch, SynchronousCommandsAnswerInline) {
  for (const auto& c : command_list()) {
    Json args = Json::object();
    // Commands not named here get an empty object. The result is not looked at, so an error passes
    // too: what counts is where the answer came from.
    if (c.name == "workspace_import_files") args["sourcePaths"] = Json::array();
    if (c.name == "open_workspace_path") args["target"] = "file";
    if (c.name == "get_mcp_server") args["id"] = "x";
    if (c.name == "get_provider_models") args["providerType"] = "x";
    if (c.name == "validate_ai_provider" || c.name == "set_ai_provider")
      args["provider"] = Json::object();
    if (c.name == "set_system_apps_settings") args["settings"] = Json::object();
    if (c.name == "skill_source_set_enabled") args["request"] = Json::object();
    if (!c.synchronous) continue;
    auto a = call(std::string(c.name), args);
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.answered_inline, !c.off_main_thread) << c.name;
  }
}

struct ArgCase {
  std::string command;
  std::string args;
  std::string error;
};

TEST(Dispatch, ArgumentErrorsAnswerBeforeTheBody) {
  // 70000 is above 65535, the largest u16, and -1 is below 0, so both are invalid values, while
  // 80.5 is an invalid type. In the row with an empty kind and count -2 both arguments are wrong
  // and kind is the one reported, so it is read first.
  const ArgCase cases[] = {
      {"workspace_set_title", R"({"workspaceId":"w"})",
       "invalid args `title` for command `workspace_set_title`: command workspace_set_title "
       "missing required key title"},
      {"workspace_set_title", R"({"workspace_id":"w","title":"t"})",
       "invalid args `workspaceId` for command `workspace_set_title`: command workspace_set_title "
       "missing required key workspaceId"},
      {"workspace_set_starred", R"({"workspaceId":"w","starred":"yes"})",
       "invalid args `starred` for command `workspace_set_starred`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"workspace_set_starred", R"({"workspaceId":"w","starred":null})",
       "invalid args `starred` for command `workspace_set_starred`: invalid type: null, expected a "
       "boolean"},
      {"terminal_resize", R"({"sessionId":"s","cols":70000,"rows":1})",
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, "
       "expected u16"},
      {"terminal_resize", R"({"sessionId":"s","cols":80,"rows":-1})",
       "invalid args `rows` for command `terminal_resize`: invalid value: integer `-1`, expected "
       "u16"},
      {"terminal_resize", R"({"sessionId":"s","cols":80.5,"rows":1})",
       "invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.5`, "
       "expected u16"},
      {"workspace_import_files", R"({"sourcePaths":["a",3]})",
       "invalid args `sourcePaths` for command `workspace_import_files`: invalid type: integer "
       "`3`, "
       "expected a string"},
      {"workspace_preview_schedule",
       R"({"kind":{"type":"interval","intervalMinutes":5},"count":-2})",
       "invalid args `count` for command `workspace_preview_schedule`: invalid value: integer "
       "`-2`, "
       "expected u64"},
      {"workspace_preview_schedule", R"({"kind":{},"count":-2})",
       "invalid args `kind` for command `workspace_preview_schedule`: missing field `type`"},
      {"terminal_open", R"({"cols":80,"rows":24,"onEvent":"nope"})",
       "invalid args `onEvent` for command `terminal_open`: invalid type: string \"nope\", "
       "expected a "
       "channel"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, Json::parse(c.args));
    ASSERT_TRUE(a.handled);
    ASSERT_FALSE(a.result.has_value());
    EXPECT_EQ(a.result.error(), c.error) << c.command << " " << c.args;
  }
}

TEST(Dispatch, OptionalAndExtraArgumentsReachTheBody) {
  // Every argument of workspace_get_snapshot is optional; unknown members are
  // ignored. With no workspace at all, the body's own answer shows it ran.
  for (auto args : {R"({})", R"({"workspaceId":null,"options":null,"extra":[1,2]})"}) {
    auto a = call("workspace_get_snapshot", Json::parse(args));
    ASSERT_TRUE(a.handled);
    EXPECT_EQ(a.result.error(), "No workspace is available.") << args;
  }
}

// Random argument objects: every call is answered exactly once, never a crash.
TEST(Dispatch, SurvivesRandomArguments) {
  // The seed is fixed and the engine's output is set by the standard, so a failing run draws the
  // same numbers again.
  std::mt19937 rng(11);
  const Json samples[] = {nullptr,
                          true,
                          -1,
                          70000,
                          1.5,
                          "x",
                          Json::array(),
                          Json::object(),
                          Json::parse(R"({"type":"interval"})"),
                          Json::parse(R"(["a",null])")};
  auto list = command_list();
  for (int i = 0; i < 2000; ++i) {
    const auto& c = list[rng() % list.size()];
    Json args = Json::object();
    // Each key is left out about half the time and otherwise gets one of the ten samples, whatever
    // type the command expects, so missing, null, wrong-typed and out-of-range values mix.
    for (auto key : {"workspaceId", "id", "request", "title", "cols", "rows", "sessionId", "kind",
                     "paused", "starred", "sourcePaths", "target", "settings"}) {
      if (rng() % 2) args[key] = samples[rng() % std::size(samples)];
    }
    // An error is as good as a result here; call itself reports a missing or repeated answer.
    EXPECT_TRUE(call(std::string(c.name), args).handled);
  }
}

}  // namespace
}  // namespace velk
