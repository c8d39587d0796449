// The agent runner end to end: velk-cmd --setup starts it as the window's
// start-up does, a 1-minute schedule is asked to run now, and the manager's
// scheduled turn is answered by a model endpoint on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_state.h"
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

namespace velk {
namespace {

using namespace std::chrono_literals;
using testing::CmdSession;
using testing::FakeModelServer;
using testing::Reply;

std::string request_line(int id, const std::string& cmd, const Json& args) {
  return json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
}

TEST(ScheduledRunnerCmd, TheManagerRunsInTheBackgroundAndIsRescheduled) {
  testing::TempHome home;
  testing::KeyringSession keyring;
  FakeModelServer server;
  server.push(Reply{.body = testing::sse::openai_text({"Scheduled ", "status: fine."})});

  Json connection = {{"name", "Fake"},
                     {"protocolId", "openai"},
                     {"apiKey", "sk-e2e-key"},
                     {"baseUrl", server.url()},
                     {"modelId", "fake-model"}};
  // One at a time: velk-cmd runs the commands of one input concurrently,
  // and the manager takes the connection that exists when it is made.
  auto connected = testing::run_velk_cmd(
      home, request_line(1, "provider_connection_create", {{"request", connection}}),
      keyring.env());
  ASSERT_TRUE(connected.answer(1).contains("ok")) << json::dump(connected.answer(1));
  auto made = testing::run_velk_cmd(home, request_line(2, "workspace_create", {{"title", "Ops"}}),
                                    keyring.env());
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  ASSERT_TRUE(made.answer(2).contains("ok")) << json::dump(made.answer(2));
  const std::string workspace = made.answer(2)["ok"];
  const auto root = home.user_home() / ".velk" / "workspaces" / workspace;
  auto scheduled = testing::run_velk_cmd(
      home,
      request_line(
          1, "workspace_set_schedule",
          {{"workspaceId", workspace}, {"kind", {{"type", "interval"}, {"intervalMinutes", 1}}}}),
      keyring.env());
  ASSERT_TRUE(scheduled.answer(1).contains("ok")) << json::dump(scheduled.answer(1));

  const std::int64_t started = now_ms();
  CmdSession cmd(home, keyring.env(), {"--setup"});
  // The scheduler is filled in the background; until then run-now finds no
  // instance.
  bool requested = false;
  for (int id = 10; id < 60 && !requested; ++id) {
    cmd.send(id, "workspace_run_now", {{"workspaceId", workspace}});
    requested = cmd.answer(id).contains("ok");
    if (!requested) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(requested);

  const Json completed = cmd.wait_for(
      [](const Json& line) {
        return line.contains("event") && line["event"] == "assistant://event" &&
               line["payload"]["event"]["type"] == "run_completed";
      },
      60s);
  ASSERT_FALSE(completed.is_null());
  // The completion is recorded after the run has ended.
  ASSERT_TRUE(testing::eventually([&] {
    auto saved = config::workspace_config::load(root);
    return saved && saved->last_run_completed_at > 0;
  }));
  EXPECT_EQ(cmd.finish(), 0);

  auto saved = config::workspace_config::load(root);
  ASSERT_TRUE(saved);
  EXPECT_GE(saved->last_run_completed_at, started);
  ASSERT_TRUE(saved->schedule.next_run_at_unix_ms);
  EXPECT_GE(*saved->schedule.next_run_at_unix_ms, saved->last_run_completed_at + 59'000);
  EXPECT_LE(*saved->schedule.next_run_at_unix_ms, saved->last_run_completed_at + 60'000);
  EXPECT_TRUE(saved->schedule.enabled);
  EXPECT_FALSE(saved->schedule.paused);

  auto pool = rt::block_on(open_workspace_db(root));
  ASSERT_TRUE(pool) << pool.error();
  auto sessions = rt::block_on(assistant::store::list_sessions(*pool));
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->at(0).context.automation_id, saved->default_agent_id);
  auto runs = rt::block_on(assistant::store::list_runs(*pool, sessions->at(0).id));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  // Asked for by "Run now": a manual run, opened by its own marker.
  EXPECT_EQ(runs->at(0).trigger, assistant::RunTrigger::ManualAutomation);
  EXPECT_EQ(runs->at(0).status, assistant::RunStatus::Completed);
  auto messages = rt::block_on(assistant::store::list_messages(*pool, sessions->at(0).id));
  ASSERT_TRUE(messages);
  ASSERT_FALSE(messages->empty());
  EXPECT_EQ(messages->front().role, assistant::MessageRole::User);
  const auto* opened = std::get_if<assistant::content_part::Text>(&messages->front().content.at(0));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->text.starts_with("--- Manual run at ")) << opened->text;
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace velk
