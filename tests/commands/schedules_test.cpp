// The schedule commands on a real application state in a temporary home:
// what they save, what the scheduler does afterwards, and that a failed save
// leaves the scheduler alone.
#include "commands/schedules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app_state.h"
#include "command_table.h"
#include "config/app_config.h"
#include "core/files.h"
#include "support/temp_home.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using agents::SchedulerState;
namespace st = agents::scheduler_state;

class ScheduleCommands : public ::testing::Test {
 protected:
  ScheduleCommands() { start(); }

  // (Re)starts the state from the files on disk.
  void start() {
    auto manager = ConfigManager::create();
    ASSERT_TRUE(manager) << manager.error().text();
    auto index = WorkspaceIndex::scan(manager->get());
    app_.state = std::make_shared<AppState>(std::move(*manager), std::move(index));
  }

  CallResult call(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    Call c{
        name, std::move(args), [promise](CallResult r) { promise->set_value(std::move(r)); }, {}};
    EXPECT_TRUE(dispatch(app_, std::move(c))) << name;
    return future.get();
  }

  agents::Scheduler& scheduler() {
    // The commands release the mutex before they answer.
    auto locked = app_.state->scheduler->try_lock();
    EXPECT_TRUE(locked);
    return **locked;
  }

  bool saved_flag() {
    auto text = files::read(home_.velk_home() / "config.json");
    EXPECT_TRUE(text) << text.error();
    auto config = app_config_from_text(text ? *text : "");
    EXPECT_TRUE(config) << config.error();
    return config && config->scheduler_paused;
  }

  TempHome home_;
  AppHandle app_;
};

TEST_F(ScheduleCommands, PausingAllSchedulesIsSavedAndStopsHandingOut) {
  auto& s = scheduler();
  s.definitions.emplace("m", agents::AgentDefinition::create("m", "Manager"));
  ASSERT_TRUE(s.create_instance("m", "", ""));  // due at once

  for (int twice = 0; twice < 2; ++twice) {
    auto r = call("set_scheduler_paused", {{"paused", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
  }
  EXPECT_EQ(scheduler().state, SchedulerState(st::Paused{"Paused by user"}));
  EXPECT_FALSE(scheduler().next_ready());
  EXPECT_EQ(*call("get_scheduler_paused"), Json(true));
  EXPECT_TRUE(saved_flag());

  // A restart reads the flag back.
  start();
  EXPECT_EQ(*call("get_scheduler_paused"), Json(true));

  ASSERT_TRUE(call("set_scheduler_paused", {{"paused", false}}));
  EXPECT_EQ(scheduler().state, SchedulerState(st::Running{}));
  EXPECT_FALSE(saved_flag());
  EXPECT_EQ(*call("get_scheduler_paused"), Json(false));
}

TEST_F(ScheduleCommands, ResumingHandsOutWhatFellDueMeanwhile) {
  ASSERT_TRUE(call("set_scheduler_paused", {{"paused", true}}));
  auto& s = scheduler();
  s.definitions.emplace("m", agents::AgentDefinition::create("m", "Manager"));
  ASSERT_TRUE(s.create_instance("m", "", ""));
  EXPECT_FALSE(s.next_ready());

  ASSERT_TRUE(call("set_scheduler_paused", {{"paused", false}}));
  EXPECT_EQ(scheduler().next_ready(), "m::");
}

TEST_F(ScheduleCommands, AFailedSaveOfThePauseLeavesTheSchedulerRunning) {
  // A directory in the file's place makes the final rename fail.
  const fs::path file = home_.velk_home() / "config.json";
  fs::remove(file);
  fs::create_directories(file / "inside");

  auto r = call("set_scheduler_paused", {{"paused", true}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(
      "Failed to persist scheduler pause state: Failed to rename temp config file: "))
      << r.error();
  EXPECT_EQ(scheduler().state, SchedulerState(st::Running{}));
  // The configuration in memory kept the old flag, as the file did.
  EXPECT_EQ(*call("get_scheduler_paused"), Json(false));

  auto bad = call("set_scheduler_paused", {{"paused", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `paused` for command `set_scheduler_paused`: invalid type: string "
            "\"yes\", expected a boolean");
}

}  // namespace
}  // namespace velk::testing
