// The schedule commands on a real application state in a temporary home
// with real workspaces: what they save, what the scheduler does afterwards,
// and that a refused or failed change leaves both the file and the
// scheduler alone.
#include "commands/schedules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agents/runner.h"
#include "config/app_config.h"
#include "core/files.h"
#include "core/ids.h"
#include "support/connections.h"
#include "workspace_commands_fixture.h"
#include "workspaces/config.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using agents::SchedulerState;
namespace st = agents::scheduler_state;

// Helpers that look at a schedule from both sides: the saved workspace file through load and raw,
// and the live scheduler through with_scheduler. Most commands here change both, so a test that
// checks one side alone would miss a command that leaves them disagreeing.
class ScheduleCommands : public WorkspaceCommandsTest {
 protected:
  using workspace_agents_edit = workspaces::ConfigEdit;

  // The scheduler between calls: the commands release its mutex before they
  // answer, so nobody else holds it here.
  template <class F>
  auto with_scheduler(F&& f) {
    // try_lock reports a mutex that is still held as a failure where a plain lock would wait. The
    // lock ends with this call, so f must not hand out pointers into the scheduler, nor call a
    // command that needs the same mutex.
    auto locked = state().scheduler->try_lock();
    EXPECT_TRUE(locked);
    return f(**locked);
  }
  // An instance is keyed by the manager's agent id followed by "::". The id is read from the saved
  // file at each call, so a changed default agent is followed; null means the scheduler has no
  // such instance.
  const agents::AgentInstance* instance_of(agents::Scheduler& s, const std::string& id) {
    return s.find_instance(load(id).default_agent_id + "::");
  }
  bool has_instance(const std::string& id) {
    return with_scheduler([&](agents::Scheduler& s) { return instance_of(s, id) != nullptr; });
  }
  // A hit is more than a look: the instance then counts as running, and stays so until
  // complete_agent is called for it.
  std::optional<std::string> next_ready() {
    return with_scheduler([](agents::Scheduler& s) { return s.next_ready(); });
  }

  std::string raw(const std::string& id) {
    // The exact text is compared, so even a rewritten time stamp shows up as a change. A failed
    // read gives its error text in place of the content.
    auto text = files::read(config::workspace_config::config_path(root(id)));
    return text ? *text : text.error();
  }
  void edit(const std::string& id, std::function<void(WorkspaceConfig&)> change) {
    // A ConfigEdit may refuse with a message; the empty result returned here means the change is
    // accepted.
    workspace_agents_edit edit = [change](WorkspaceConfig& c) -> std::expected<void, std::string> {
      change(c);
      return {};
    };
    auto saved = rt::block_on(workspaces::update_workspace_config(app_.state, id, edit));
    // ASSERT leaves only this helper, so the calling test carries on after a failed save, already
    // marked as failed.
    ASSERT_TRUE(saved) << saved.error();
  }

  bool saved_pause_flag() {
    // Reads the file rather than the configuration in memory, so the answer shows what was really
    // saved.
    auto text = files::read(home_.velk_home() / "config.json");
    auto config = app_config_from_text(text ? *text : "");
    EXPECT_TRUE(config) << config.error();
    return config && config->scheduler_paused;
  }
};

const Json kInterval15 = {{"type", "interval"}, {"intervalMinutes", 15}};

TEST_F(ScheduleCommands, SettingPausingAndClearingASchedule) {
  const std::string id = create();
  const std::string manager = load(id).default_agent_id;

  // Kinds that give no next run save nothing.
  const std::string before = raw(id);
  // Zero is the nearest refused value, as the smallest interval is one minute.
  EXPECT_EQ(err("workspace_set_schedule",
                {{"workspaceId", id}, {"kind", {{"type", "interval"}, {"intervalMinutes", 0}}}}),
            "Interval schedule requires at least 1 minute.");
  // The expression is well formed, so the time zone alone is the reason for the refusal.
  EXPECT_EQ(
      err("workspace_set_schedule",
          {{"workspaceId", id},
           {"kind", {{"type", "cron"}, {"expression", "0 9 * * *"}, {"timezone", "Nowhere"}}}}),
      "Unknown IANA timezone: `Nowhere`");
  EXPECT_EQ(raw(id), before);
  EXPECT_FALSE(has_instance(id));

  // "default" names the most recent workspace.
  const std::int64_t t0 = now_ms();
  ok("workspace_set_schedule", {{"workspaceId", "default"}, {"kind", kInterval15}});
  const std::int64_t t1 = now_ms();
  WorkspaceConfig c = load(id);
  EXPECT_TRUE(c.schedule.enabled);
  EXPECT_FALSE(c.schedule.paused);
  EXPECT_EQ(c.schedule.kind, ScheduleKind(schedule_kind::Interval{15}));
  ASSERT_TRUE(c.schedule.next_run_at_unix_ms);
  // One reading of the clock for both times.
  EXPECT_EQ(*c.schedule.next_run_at_unix_ms, c.updated_at + 15 * 60'000);
  EXPECT_GE(c.updated_at, t0);
  EXPECT_LE(c.updated_at, t1);
  with_scheduler([&](agents::Scheduler& s) {
    const auto* instance = instance_of(s, id);
    // Inside a lambda ASSERT returns from the lambda only, which is enough to keep the lines below
    // from following a null pointer.
    ASSERT_TRUE(instance);
    EXPECT_TRUE(instance->enabled);
    EXPECT_TRUE(instance->next_run_at);
    EXPECT_TRUE(s.definitions.contains(manager));
    EXPECT_FALSE(s.next_ready());  // due in 15 minutes
  });

  // Pausing keeps the kind and the next run; the instance is disabled.
  ok("workspace_set_schedule_paused", {{"workspaceId", id}, {"paused", true}});
  WorkspaceConfig paused = load(id);
  EXPECT_TRUE(paused.schedule.paused);
  EXPECT_EQ(paused.schedule.next_run_at_unix_ms, c.schedule.next_run_at_unix_ms);
  EXPECT_EQ(paused.schedule.kind, c.schedule.kind);
  with_scheduler([&](agents::Scheduler& s) { EXPECT_FALSE(instance_of(s, id)->enabled); });

  // A new kind on a paused schedule stays paused; the expression is kept as typed.
  const Json cron = {
      {"type", "cron"}, {"expression", " 0 9 * * MON-FRI "}, {"timezone", "Europe/Berlin"}};
  ok("workspace_set_schedule", {{"workspaceId", id}, {"kind", cron}});
  c = load(id);
  EXPECT_TRUE(c.schedule.paused);
  EXPECT_EQ(c.schedule.kind,
            ScheduleKind(schedule_kind::Cron{" 0 9 * * MON-FRI ", "Europe/Berlin"}));
  with_scheduler([&](agents::Scheduler& s) { EXPECT_FALSE(instance_of(s, id)->enabled); });

  // Clearing disables and unpauses, drops the next run, keeps the kind and
  // removes the instance (the definition stays).
  ok("workspace_set_schedule", {{"workspaceId", id}, {"kind", nullptr}});
  c = load(id);
  EXPECT_FALSE(c.schedule.enabled);
  EXPECT_FALSE(c.schedule.paused);
  EXPECT_FALSE(c.schedule.next_run_at_unix_ms);
  EXPECT_TRUE(std::holds_alternative<schedule_kind::Cron>(c.schedule.kind));
  EXPECT_FALSE(has_instance(id));
  with_scheduler([&](agents::Scheduler& s) { EXPECT_TRUE(s.definitions.contains(manager)); });

  // Pausing a cleared schedule must neither rewrite the file nor bring the instance back.
  const std::string cleared = raw(id);
  EXPECT_EQ(err("workspace_set_schedule_paused", {{"workspaceId", id}, {"paused", true}}),
            "Workspace is not periodic.");
  EXPECT_EQ(raw(id), cleared);
  EXPECT_FALSE(has_instance(id));
  EXPECT_EQ(err("workspace_run_now", {{"workspaceId", id}}),
            "Agent is currently running or is not scheduled.");
}

TEST_F(ScheduleCommands, ResumingAfterTheNextRunPassedRunsAtOnce) {
  const std::string id = create();
  ok("workspace_set_schedule", {{"workspaceId", id}, {"kind", kInterval15}});
  ok("workspace_set_schedule_paused", {{"workspaceId", id}, {"paused", true}});
  // Moves the saved next run one minute into the past while the workspace is paused. It is overdue
  // now, yet next_ready must still offer nothing.
  edit(id, [](WorkspaceConfig& c) { c.schedule.next_run_at_unix_ms = now_ms() - 60'000; });
  EXPECT_FALSE(next_ready());

  // The empty id picks the only workspace there is. Resuming has to keep the overdue time: a
  // freshly computed one would lie 15 minutes ahead and next_ready would come back empty.
  ok("workspace_set_schedule_paused", {{"workspaceId", ""}, {"paused", false}});
  EXPECT_FALSE(load(id).schedule.paused);
  EXPECT_EQ(next_ready(), load(id).default_agent_id + "::");
}

TEST_F(ScheduleCommands, RunNowMarksTheIdleInstanceDueAndRequested) {
  const std::string id = create();
  const std::string instance = load(id).default_agent_id + "::";
  ok("workspace_set_schedule", {{"workspaceId", id}, {"kind", kInterval15}});

  // No enabled connection: the run could not start, and says so.
  EXPECT_EQ(err("workspace_run_now", {{"workspaceId", id}}), agents::runner::kNoUsableConnection);
  set_app_config([](AppConfig& c) {
    c.provider_connections.push_back(
        testing::hosted_connection("c1", "openai", "http://127.0.0.1:9", "m"));
  });
  edit(id, [](WorkspaceConfig& c) { c.agents[0].provider_connection_ids = {"c1"}; });
  ok("workspace_set_schedule", {{"workspaceId", id}, {"kind", kInterval15}});
  // Taken after the last change to the workspace, so the later comparison shows that a requested
  // run touches the scheduler and not the file.
  const std::string saved = raw(id);

  // All schedules paused: refused, rather than answered ok and left waiting.
  ok("set_scheduler_paused", {{"paused", true}});
  EXPECT_EQ(err("workspace_run_now", {{"workspaceId", id}}),
            "All schedules are paused. Resume them to run the manager now.");
  ok("set_scheduler_paused", {{"paused", false}});
  ok("workspace_run_now", {{"workspaceId", id}});
  EXPECT_EQ(raw(id), saved);
  with_scheduler([&](agents::Scheduler& s) {
    EXPECT_TRUE(s.find_instance(instance)->run_requested);
    // The request drops the time set by the interval; the instance is ready without one, as
    // next_ready shows below.
    EXPECT_FALSE(s.find_instance(instance)->next_run_at);
  });
  // From here the test plays the runner's part: next_ready begins the run and complete_agent ends
  // it.
  EXPECT_EQ(next_ready(), instance);

  // While it runs there is nothing to request.
  EXPECT_EQ(err("workspace_run_now", {{"workspaceId", id}}),
            "Agent is currently running or is not scheduled.");
  with_scheduler([&](agents::Scheduler& s) {
    // Ends the run with the next one an hour ahead. The request flag is gone afterwards, so one
    // request gives one run.
    s.complete_agent(instance, now_ms() + 3'600'000);
    EXPECT_FALSE(s.find_instance(instance)->run_requested);
  });

  // A paused workspace runs once on request and stays paused.
  ok("workspace_set_schedule_paused", {{"workspaceId", id}, {"paused", true}});
  ok("workspace_run_now", {{"workspaceId", id}});
  EXPECT_EQ(next_ready(), instance);
  with_scheduler([&](agents::Scheduler& s) {
    // The next run is already one millisecond overdue, but the request has been used up and the
    // instance is still disabled, so nothing is ready.
    s.complete_agent(instance, now_ms() - 1);  // due, but disabled
    EXPECT_FALSE(s.find_instance(instance)->enabled);
    EXPECT_FALSE(s.next_ready());
  });
}

TEST_F(ScheduleCommands, TheManagerMustExistAndBeEnabled) {
  const std::string id = create();
  edit(id, [](WorkspaceConfig& c) { c.agents[0].enabled = false; });
  // The schedule is saved; a disabled manager gets no instance.
  ok("workspace_set_schedule", {{"workspaceId", id}, {"kind", kInterval15}});
  EXPECT_TRUE(load(id).schedule.enabled);
  EXPECT_FALSE(has_instance(id));
  // There is no instance either, but the answer names the disabled manager instead of the general
  // "not scheduled" sentence, which tells the user what to do.
  EXPECT_EQ(err("workspace_run_now", {{"workspaceId", id}}),
            "Manager agent is disabled. Enable it first.");

  // The agent itself is still there, only no longer named as default, so the lookup goes by
  // default_agent_id and not by position.
  edit(id, [](WorkspaceConfig& c) { c.default_agent_id = "nobody"; });
  EXPECT_EQ(err("workspace_run_now", {{"workspaceId", id}}), "Manager agent not found.");
}

TEST_F(ScheduleCommands, UnknownAndMissingWorkspaces) {
  // Before create() there is no workspace at all, so neither the empty id nor "default" has
  // anything to stand for.
  EXPECT_EQ(err("workspace_set_schedule", {{"workspaceId", ""}, {"kind", kInterval15}}),
            "No workspace is available.");
  EXPECT_EQ(err("workspace_run_now", {{"workspaceId", "default"}}), "No workspace is available.");
  // Now a most recent workspace exists, but an unknown id must be refused and not fall back to it.
  create();
  EXPECT_EQ(err("workspace_set_schedule", {{"workspaceId", "nope"}, {"kind", kInterval15}}),
            "Workspace not found: nope");
  EXPECT_EQ(err("workspace_set_schedule_paused", {{"workspaceId", "nope"}, {"paused", true}}),
            "Workspace not found: nope");
  EXPECT_EQ(err("workspace_run_now", {{"workspaceId", "nope"}}), "Workspace not found: nope");
  // Both the workspace and the kind are wrong here. The complaint about the kind wins, so
  // arguments are checked before the workspace is looked up.
  EXPECT_EQ(err("workspace_set_schedule", {{"workspaceId", "nope"}, {"kind", {{"type", "daily"}}}}),
            "invalid args `kind` for command `workspace_set_schedule`: unknown variant `daily`, "
            "expected `interval` or `cron`");
}

TEST_F(ScheduleCommands, PausingAllSchedulesIsSavedAndOutlastsARestart) {
  // Pausing what is already paused gives the same null answer, not an error.
  for (int twice = 0; twice < 2; ++twice)
    EXPECT_EQ(ok("set_scheduler_paused", {{"paused", true}}), Json(nullptr));
  with_scheduler([](agents::Scheduler& s) {
    EXPECT_EQ(s.state, SchedulerState(st::Paused{"Paused by user"}));
  });
  EXPECT_EQ(ok("get_scheduler_paused"), Json(true));
  EXPECT_TRUE(saved_pause_flag());

  // After the restart the pause has to come from the saved flag.
  start();
  EXPECT_EQ(ok("get_scheduler_paused"), Json(true));
  ok("set_scheduler_paused", {{"paused", false}});
  with_scheduler([](agents::Scheduler& s) { EXPECT_EQ(s.state, SchedulerState(st::Running{})); });
  EXPECT_FALSE(saved_pause_flag());
  EXPECT_EQ(ok("get_scheduler_paused"), Json(false));
}

TEST_F(ScheduleCommands, AFailedSaveOfThePauseLeavesTheSchedulerRunning) {
  // A directory in the file's place makes the final rename fail.
  const fs::path file = home_.velk_home() / "config.json";
  // The file has to go first, since a directory cannot be created where a file stands.
  fs::remove(file);
  fs::create_directories(file / "inside");

  const std::string e = err("set_scheduler_paused", {{"paused", true}});
  EXPECT_TRUE(
      e.starts_with("Failed to persist scheduler pause state: Failed to rename temp config file: "))
      << e;
  // The scheduler may change only once the save has succeeded; otherwise it would be paused now
  // and running again after a restart.
  with_scheduler([](agents::Scheduler& s) { EXPECT_EQ(s.state, SchedulerState(st::Running{})); });
  // The configuration in memory kept the old flag, as the file did.
  EXPECT_EQ(ok("get_scheduler_paused"), Json(false));

  // The string is refused as the wrong type and not read as true.
  EXPECT_EQ(err("set_scheduler_paused", {{"paused", "yes"}}),
            "invalid args `paused` for command `set_scheduler_paused`: invalid type: string "
            "\"yes\", expected a boolean");
}

}  // namespace
}  // namespace velk::testing
