// The schedule follows every change that decides whether and which agent
// runs on it, end to end through velk-cmd --setup (the scheduler and the
// runner as the window starts them), with a one-minute interval and a model
// endpoint on loopback; and a run that cannot start is answered or shown.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agents/init.h"
#include "agents/runner.h"
#include "assistant/store/repository.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "support/cmd_session.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"
#include "support/sse_script.h"
#include "support/temp_home.h"

namespace velk::schedule_follows {
namespace {

using namespace std::chrono_literals;
using testing::CmdSession;
using testing::FakeModelServer;
using testing::Reply;
namespace wc = config::workspace_config;

// Two tests prepare a workspace with one-shot commands, then hold a single velk-cmd session open
// and steer it through Asker. The preparation must be finished before the session starts, since
// the scheduler is filled from what is on disk. Results are checked in three places: the session's
// answers and events, the workspace configuration, and the run records in the workspace database.
// The records are read only after the session has been ended.
std::string request_line(int id, const std::string& cmd, const Json& args) {
  return json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
}

// Runs one command in a process that has exited by the time this returns, so consecutive calls are
// strictly ordered. A failed command is reported as a test failure but does not stop the test, and
// the result is then null.
Json one(const testing::TempHome& home, const testing::KeyringSession& keyring,
         const std::string& cmd, const Json& args) {
  auto ran = testing::run_velk_cmd(home, request_line(1, cmd, args), keyring.env());
  EXPECT_TRUE(ran.answer(1).contains("ok")) << cmd << ": " << json::dump(ran.answer(1));
  return ran.answer(1).value("ok", Json());
}

const Json kEveryMinute = {{"type", "interval"}, {"intervalMinutes", 1}};

// Commands sent to a running velk-cmd, each answered before the next.
struct Asker {
  // Held by reference: the session must outlive the Asker.
  CmdSession& cmd;
  int next_id = 100;
  Json ask(const std::string& name, const Json& args) {
    // The id is taken before the counter moves on, so the first command is 100, the next 101, and
    // no answer can be mistaken for that of an earlier command.
    const int id = next_id++;
    cmd.send(id, name, args);
    return cmd.answer(id);
  }
  // An error answer has no "ok" and yields null, in which no key is found; callers can test for
  // keys without checking for an error first.
  Json snapshot(const std::string& workspace) {
    return ask("workspace_get_snapshot", {{"workspaceId", workspace}}).value("ok", Json());
  }
  // The scheduler is filled in the background after start-up.
  bool scheduled(const std::string& workspace) {
    // Every poll sends a new snapshot command under a new id, so it sees the current state and not
    // an earlier answer.
    return testing::eventually([&] { return snapshot(workspace).contains("nextRunInSeconds"); });
  }
};

// Answers and events arrive in the same stream. The test for "event" has to come first, because an
// answer lacks that key and indexing a const Json by a missing key is not allowed; the payload is
// read only once the event name matches.
bool run_ended(const Json& line, const std::string& type) {
  return line.contains("event") && line["event"] == "assistant://event" &&
         line["payload"]["event"]["type"] == type;
}

TEST(ScheduleFollowsCmd, TheScheduleFollowsTheManagerThroughRosterChangesAndPauses) {
  testing::TempHome home;
  testing::KeyringSession keyring;
  FakeModelServer server;
  // One reply for each of the two runs asked for below, queued before either can start.
  server.push(Reply{.body = testing::sse::openai_text({"first"})});
  server.push(Reply{.body = testing::sse::openai_text({"second"})});

  // Created before the workspace, because the manager is given the connections that exist when it
  // is made. Its id is used again for the second agent.
  const Json connection = one(home, keyring, "provider_connection_create",
                              {{"request",
                                {{"name", "Fake"},
                                 {"protocolId", "openai"},
                                 {"apiKey", "sk-e2e-key"},
                                 {"baseUrl", server.url()},
                                 {"modelId", "fake-model"}}}});
  const std::string workspace = one(home, keyring, "workspace_create", {{"title", "Ops"}});
  one(home, keyring, "workspace_set_schedule",
      {{"workspaceId", workspace}, {"kind", kEveryMinute}});
  const auto root = home.user_home() / ".velk" / "workspaces" / workspace;
  const std::string manager = wc::load(root)->default_agent_id;

  CmdSession cmd(home, keyring.env(), {"--setup"});
  Asker asker{cmd};
  // Without this wait, the missing next run checked after disabling could merely mean that the
  // scheduler had not been filled yet.
  ASSERT_TRUE(asker.scheduled(workspace));

  // Disabled: no next run, and the schedule says why, in the file too.
  auto toggle = [&](bool enabled) {
    return asker.ask(
        "workspace_set_agent_enabled",
        {{"request", {{"workspaceId", workspace}, {"agentId", manager}, {"enabled", enabled}}}});
  };
  ASSERT_TRUE(toggle(false).contains("ok"));
  Json shown = asker.snapshot(workspace);
  EXPECT_FALSE(shown.contains("nextRunInSeconds")) << json::dump(shown);
  EXPECT_EQ(shown.value("scheduleHaltedReason", ""), agents::init::kManagerDisabledReason);
  auto saved = wc::load(root);
  ASSERT_TRUE(saved);
  // Disabling the manager does not switch the schedule off: it stays enabled and keeps its saved
  // next run. Only the halted reason marks it in the file, while the snapshot hides the next run.
  EXPECT_TRUE(saved->schedule.enabled);
  EXPECT_TRUE(saved->schedule.next_run_at_unix_ms);
  EXPECT_EQ(saved->schedule.halted_reason.value_or(""), agents::init::kManagerDisabledReason);

  // Enabled again: the schedule runs again, without a restart.
  ASSERT_TRUE(toggle(true).contains("ok"));
  shown = asker.snapshot(workspace);
  EXPECT_TRUE(shown.contains("nextRunInSeconds")) << json::dump(shown);
  EXPECT_FALSE(shown.contains("scheduleHaltedReason"));
  // The reason must be gone from the file as well as from the snapshot, or it would still be there
  // after a restart.
  EXPECT_FALSE(wc::load(root)->schedule.halted_reason);
  Json now = asker.ask("workspace_run_now", {{"workspaceId", workspace}});
  ASSERT_TRUE(now.contains("ok")) << json::dump(now);
  // wait_for gives null when the time runs out. The first run has to be over before the manager
  // changes, so that it belongs to the old manager and the next one to the new.
  ASSERT_FALSE(
      cmd.wait_for([](const Json& l) { return run_ended(l, "run_completed"); }, 60s).is_null());

  // Another manager takes the schedule over at once; the old one has none.
  const Json made =
      asker.ask("workspace_create_agent", {{"request",
                                            {{"workspaceId", workspace},
                                             {"name", "Second"},
                                             {"providerConnectionIds", {connection["id"]}}}}});
  ASSERT_TRUE(made.contains("ok")) << json::dump(made);
  const std::string second = made["ok"]["id"];
  ASSERT_TRUE(asker
                  .ask("workspace_set_default_agent",
                       {{"workspaceId", workspace}, {"workspaceAgentId", second}})
                  .contains("ok"));
  shown = asker.snapshot(workspace);
  // A single snapshot is enough here, with no polling: the new manager is already scheduled when
  // the command is answered.
  EXPECT_TRUE(shown.contains("nextRunInSeconds")) << json::dump(shown);

  // Paused, run-now says so rather than answer ok and wait.
  ASSERT_TRUE(asker.ask("set_scheduler_paused", {{"paused", true}}).contains("ok"));
  now = asker.ask("workspace_run_now", {{"workspaceId", workspace}});
  EXPECT_EQ(now.value("err", ""), "All schedules are paused. Resume them to run the manager now.");
  ASSERT_TRUE(asker.ask("set_scheduler_paused", {{"paused", false}}).contains("ok"));

  now = asker.ask("workspace_run_now", {{"workspaceId", workspace}});
  ASSERT_TRUE(now.contains("ok")) << json::dump(now);
  // The lines are scanned from the first: the second completion is this run's.
  int completions = 0;
  // The && stops at lines of other kinds, so only completions are counted: the first run's line
  // makes it 1 and is passed over, the second's makes it 2 and ends the wait.
  ASSERT_FALSE(
      cmd.wait_for(
             [&](const Json& l) { return run_ended(l, "run_completed") && ++completions == 2; },
             60s)
          .is_null());
  // The event can arrive before the configuration is written, hence the polling. A load that fails
  // counts as not ready yet.
  ASSERT_TRUE(testing::eventually([&] {
    auto s = wc::load(root);
    return s && s->last_run_completed_at > 0 && s->schedule.next_run_at_unix_ms &&
           *s->schedule.next_run_at_unix_ms > s->last_run_completed_at;
  }));
  // Ending the session first means nothing it does can change the file and database read below.
  EXPECT_EQ(cmd.finish(), 0);

  saved = wc::load(root);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->schedule.enabled);
  ASSERT_TRUE(saved->schedule.next_run_at_unix_ms);
  EXPECT_FALSE(saved->schedule.halted_reason);
  // The second run was the new manager's, in its own session.
  auto pool = rt::block_on(open_workspace_db(root));
  ASSERT_TRUE(pool) << pool.error();
  auto sessions = rt::block_on(assistant::store::list_sessions(*pool));
  ASSERT_TRUE(sessions);
  bool second_ran = false;
  for (const auto& session : *sessions) {
    // A session carries the id of the agent it ran for in automation_id, which tells the two
    // managers' sessions apart.
    if (session.context.automation_id != second) continue;
    auto runs = rt::block_on(assistant::store::list_runs(*pool, session.id));
    ASSERT_TRUE(runs);
    // The size is compared first, since at(0) would throw on an empty list. If the new manager has
    // no session, the flag stays false.
    second_ran = runs->size() == 1 && runs->at(0).status == assistant::RunStatus::Completed;
  }
  EXPECT_TRUE(second_ran);
}

TEST(ScheduleFollowsCmd, ARunWithoutAUsableConnectionIsRefusedOrLeftAsAFailedRun) {
  testing::TempHome home;
  testing::KeyringSession keyring;
  // No connection at all: the manager is made with none.
  const std::string workspace = one(home, keyring, "workspace_create", {{"title", "Lonely"}});
  one(home, keyring, "workspace_set_schedule",
      {{"workspaceId", workspace}, {"kind", kEveryMinute}});
  const auto root = home.user_home() / ".velk" / "workspaces" / workspace;
  // Overdue: the first tick after start-up takes it.
  auto config = wc::load(root);
  ASSERT_TRUE(config);
  // One minute in the past, in milliseconds. It is written before the session starts, so that the
  // scheduler loads it as already due.
  config->schedule.next_run_at_unix_ms = now_ms() - 60'000;
  ASSERT_TRUE(wc::save(root, *config));

  CmdSession cmd(home, keyring.env(), {"--setup"});
  Asker asker{cmd};
  ASSERT_TRUE(asker.scheduled(workspace));
  const Json now = asker.ask("workspace_run_now", {{"workspaceId", workspace}});
  // Run-now is refused in its own answer, whereas the scheduled run has nobody to answer and must
  // leave a record.
  EXPECT_EQ(now.value("err", ""), agents::runner::kNoUsableConnection);

  // The failure may already have been reported while the answers above were awaited; it is still
  // found, because the lines are scanned from the first.
  ASSERT_FALSE(
      cmd.wait_for([](const Json& l) { return run_ended(l, "run_failed"); }, 60s).is_null());
  // A failed run gets a completion time too, written some time after its event.
  ASSERT_TRUE(testing::eventually([&] {
    auto s = wc::load(root);
    return s && s->last_run_completed_at > 0;
  }));
  EXPECT_EQ(cmd.finish(), 0);

  auto saved = wc::load(root);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->schedule.enabled);
  ASSERT_TRUE(saved->schedule.next_run_at_unix_ms);
  // The failure does not halt the schedule: the next run has moved from the past to after this
  // completion.
  EXPECT_GT(*saved->schedule.next_run_at_unix_ms, saved->last_run_completed_at);
  auto pool = rt::block_on(open_workspace_db(root));
  ASSERT_TRUE(pool) << pool.error();
  auto sessions = rt::block_on(assistant::store::list_sessions(*pool));
  ASSERT_TRUE(sessions);
  // Exactly one session with one run: the refused run-now left no record, and the trigger below
  // shows that the remaining run is the scheduled one.
  ASSERT_EQ(sessions->size(), 1u);
  auto runs = rt::block_on(assistant::store::list_runs(*pool, sessions->at(0).id));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->at(0).trigger, assistant::RunTrigger::Scheduled);
  EXPECT_EQ(runs->at(0).status, assistant::RunStatus::Failed);
  EXPECT_EQ(runs->at(0).error.value_or(""), agents::runner::kNoUsableConnection);
}

}  // namespace
}  // namespace velk::schedule_follows
