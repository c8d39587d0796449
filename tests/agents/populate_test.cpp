// The start-up fill of the scheduler from the indexed workspaces on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "agents/init.h"
#include "app/app_state.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "support/temp_home.h"

namespace velk::agents {
namespace {

constexpr const char* kIndexWarning =
    "Failed to read workspace index for scheduler population: poisoned lock: another task "
    "failed inside";

class PopulateTest : public ::testing::Test {
 protected:
  PopulateTest() { std::filesystem::create_directories(workspaces()); }

  std::filesystem::path workspaces() const { return home_.root() / "workspaces"; }

  struct Made {
    std::string id;
    std::string manager_id;
  };

  Made make_workspace(bool schedule_enabled) {
    Made made{new_uuid(), new_uuid()};
    auto config = WorkspaceConfig::create(made.id, "W", now_ms(), made.manager_id);
    config.schedule.enabled = schedule_enabled;
    auto saved = config::workspace_config::save(workspaces() / made.id, config);
    EXPECT_TRUE(saved);
    return made;
  }

  // The state as start-up builds it, over the workspaces made so far.
  std::shared_ptr<AppState> state(bool scheduler_paused) {
    auto manager = ConfigManager::create();
    EXPECT_TRUE(manager);
    auto saved = manager->update([&](AppConfig& config) {
      config.workspace_dirs = {workspaces().string()};
      config.scheduler_paused = scheduler_paused;
    });
    EXPECT_TRUE(saved);
    auto index = WorkspaceIndex::scan(manager->get());
    return std::make_shared<AppState>(std::move(*manager), std::move(index));
  }

  static void populate(std::shared_ptr<AppState> state, SharedScheduler scheduler) {
    rt::block_on(
        init::populate_scheduler_from_workspace_agents(std::move(state), std::move(scheduler)));
  }

  static std::vector<log::Record> warnings(const log::Capture& cap) {
    std::vector<log::Record> out;
    for (auto& r : cap.records())
      if (r.level >= log::Level::Warn) out.push_back(r);
    return out;
  }

  testing::TempHome home_;
};

TEST_F(PopulateTest, EveryLoadableWorkspaceWithASchedule) {
  auto scheduled = make_workspace(true);
  auto unreadable = make_workspace(true);
  make_workspace(false);
  auto s = state(false);
  ASSERT_EQ(s->workspace_index->read([](const WorkspaceIndex& i) { return i.size(); }).value(), 3u);
  // Indexed, then broken on disk before the fill reads it.
  std::ofstream(config::workspace_config::config_path(workspaces() / unreadable.id),
                std::ios::trunc)
      << "{";

  log::Capture cap;
  auto scheduler = create_shared_scheduler();
  populate(s, scheduler);

  auto locked = scheduler->try_lock();
  ASSERT_TRUE(locked) << "the fill releases the scheduler";
  EXPECT_EQ((*locked)->state, SchedulerState(scheduler_state::Running{}));
  ASSERT_EQ((*locked)->instances.size(), 1u);
  EXPECT_TRUE((*locked)->instances.contains(scheduled.manager_id + "::"));
  EXPECT_TRUE((*locked)->definitions.contains(scheduled.manager_id));
  EXPECT_FALSE((*locked)->definitions.contains(unreadable.manager_id));
  EXPECT_TRUE(warnings(cap).empty()) << warnings(cap)[0].message;
}

TEST_F(PopulateTest, SchedulerPausedInTheConfigurationPausesAfterTheFill) {
  auto made = make_workspace(true);
  auto scheduler = create_shared_scheduler();
  populate(state(true), scheduler);

  auto locked = scheduler->try_lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)->state, SchedulerState(scheduler_state::Paused{"Paused by user"}));
  EXPECT_TRUE((*locked)->instances.contains(made.manager_id + "::"));
  EXPECT_FALSE((*locked)->next_ready());
}

TEST_F(PopulateTest, APoisonedIndexLockWarnsAndLeavesTheSchedulerEmpty) {
  make_workspace(true);
  auto s = state(true);
  EXPECT_THROW((void)s->workspace_index->with(
                   [](WorkspaceIndex&) -> int { throw std::runtime_error("panic"); }),
               std::runtime_error);

  log::Capture cap;
  auto scheduler = create_shared_scheduler();
  populate(s, scheduler);

  auto found = cap.find(kIndexWarning);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, log::Level::Warn);
  EXPECT_EQ(found[0].target, "velk_lib::agents::init");
  auto locked = scheduler->try_lock();
  ASSERT_TRUE(locked);
  EXPECT_TRUE((*locked)->instances.empty());
  EXPECT_TRUE((*locked)->definitions.empty());
  EXPECT_EQ((*locked)->state, SchedulerState(scheduler_state::Running{}));
}

TEST_F(PopulateTest, APoisonedConfigurationLockSkipsOnlyThePause) {
  auto made = make_workspace(true);
  auto s = state(true);
  EXPECT_THROW(
      (void)s->config_manager.update([](AppConfig&) { throw std::runtime_error("panic"); }),
      std::runtime_error);

  auto scheduler = create_shared_scheduler();
  populate(s, scheduler);

  auto locked = scheduler->try_lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)->state, SchedulerState(scheduler_state::Running{}));
  EXPECT_TRUE((*locked)->instances.contains(made.manager_id + "::"));
}

}  // namespace
}  // namespace velk::agents
