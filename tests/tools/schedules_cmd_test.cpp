// The schedule commands end to end through velk-cmd.
#include <gtest/gtest.h>

#include <string>

#include "agents/schedule.h"
#include "core/files.h"
#include "core/json.h"
#include "support/temp_home.h"

namespace velk {
namespace {

using testing::run_velk_cmd;
using testing::TempHome;

// Each test sends JSON lines to velk-cmd and checks the answers by id. The preview test puts nine
// commands into one input, which works because none depends on another. The other two spread
// dependent steps over several processes that share one temporary home, so what a later step sees
// must have been saved by an earlier one. The last also reads the saved workspace configuration
// directly.
std::string cmd_line(int id, const std::string& cmd, const Json& args) {
  return json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
}

// Berlin is whole hours from UTC, so these times also fall on five-minute marks in UTC.
const Json kEveryFiveMinutes = {
    {"type", "cron"}, {"expression", "*/5 * * * *"}, {"timezone", "Europe/Berlin"}};

TEST(ScheduleCmd, PreviewsAndTheHostZone) {
  TempHome home;
  auto run = run_velk_cmd(
      home,
      cmd_line(1, "workspace_preview_schedule", {{"kind", kEveryFiveMinutes}}) +
          cmd_line(2, "workspace_preview_schedule", {{"kind", kEveryFiveMinutes}, {"count", 0}}) +
          cmd_line(3, "workspace_preview_schedule", {{"kind", kEveryFiveMinutes}, {"count", 25}}) +
          cmd_line(4, "workspace_preview_schedule",
                   {{"kind", {{"type", "interval"}, {"intervalMinutes", 5}}}, {"count", 7}}) +
          cmd_line(5, "workspace_preview_schedule",
                   {{"kind", {{"type", "interval"}, {"intervalMinutes", 0}}}}) +
          cmd_line(6, "workspace_preview_schedule",
                   {{"kind",
                     {{"type", "cron"}, {"expression", "0 9 * * *"}, {"timezone", "Moon/Base"}}}}) +
          cmd_line(
              7, "workspace_preview_schedule",
              {{"kind", {{"type", "cron"}, {"expression", "0 0 31 2 *"}, {"timezone", "UTC"}}}}) +
          cmd_line(8, "workspace_preview_schedule", {{"count", 2}}) +
          cmd_line(9, "workspace_host_timezone", Json::object()));
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  // Pairs of command id and expected number of times. Without a count there are 3; a count of 0 is
  // raised to 1 and 25 is cut to 10. An interval gives a single time even when 7 are asked for.
  const std::pair<int, std::size_t> sizes[] = {{1, 3}, {2, 1}, {3, 10}, {4, 1}};
  for (auto [id, size] : sizes) {
    const Json answer = run.answer(id);
    ASSERT_TRUE(answer.contains("ok")) << id << ": " << json::dump(answer);
    const Json& times = answer["ok"];
    ASSERT_EQ(times.size(), size) << id;
    for (std::size_t i = 0; i < times.size(); ++i) {
      ASSERT_TRUE(times[i].is_number_integer());
      // Five minutes are 300'000 ms, so a cron time leaves no remainder. The interval preview is
      // exempt, as it need not fall on a five-minute mark.
      if (id != 4) {
        EXPECT_EQ(times[i].get<std::int64_t>() % 300'000, 0) << id;
      }
      if (i > 0) {
        // Neighbouring times are exactly one step apart, so none is skipped or repeated.
        EXPECT_EQ(times[i].get<std::int64_t>() - times[i - 1].get<std::int64_t>(), 300'000);
      }
    }
  }
  EXPECT_EQ(run.answer(5)["err"], "Interval schedule requires at least 1 minute.");
  EXPECT_EQ(run.answer(6)["err"], "Unknown IANA timezone: `Moon/Base`");
  // The 31st of February never comes: a valid expression without any occurrence gives an empty
  // list, not an error.
  EXPECT_EQ(run.answer(7)["ok"], Json::array());
  EXPECT_EQ(run.answer(8)["err"],
            "invalid args `kind` for command `workspace_preview_schedule`: command "
            "workspace_preview_schedule missing required key kind");
  // The expected zone is worked out in the test process, so the test holds on a host in any zone.
  EXPECT_EQ(run.answer(9)["ok"], agents::schedule::host_timezone());
}

TEST(ScheduleCmd, PausingAllSchedulesSurvivesARestart) {
  TempHome home;
  auto first = run_velk_cmd(home, cmd_line(1, "get_scheduler_paused", Json::object()) +
                                      cmd_line(2, "set_scheduler_paused", {{"paused", true}}));
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  EXPECT_EQ(first.answer(1)["ok"], false);
  // Comparing the whole answer shows that "ok" is present and null, not absent.
  EXPECT_EQ(first.answer(2), (Json{{"id", 2}, {"ok", nullptr}}));

  auto second = run_velk_cmd(home, cmd_line(1, "get_scheduler_paused", Json::object()) +
                                       cmd_line(2, "set_scheduler_paused", {{"paused", false}}));
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  // This process never set the flag itself; true can only come from what the first one saved.
  EXPECT_EQ(second.answer(1)["ok"], true);

  auto third = run_velk_cmd(home, cmd_line(1, "get_scheduler_paused", Json::object()));
  EXPECT_EQ(third.answer(1)["ok"], false);
}

// A workspace's schedule is saved in its configuration, and the scheduler
// follows it: before, the manager cannot be run at once.
TEST(ScheduleCmd, AWorkspaceScheduleIsSavedAndScheduled) {
  TempHome home;
  auto first = run_velk_cmd(home, cmd_line(1, "workspace_create", {{"title", "Nightly"}}));
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  ASSERT_TRUE(first.answer(1).contains("ok")) << json::dump(first.answer(1));
  const std::string id = first.answer(1)["ok"];

  const Json cron = {{"type", "cron"}, {"expression", "30 2 * * *"}, {"timezone", "Europe/Berlin"}};
  // velk-cmd runs the lines of one input concurrently: each step that needs
  // the one before it gets an invocation of its own.
  auto before = run_velk_cmd(home, cmd_line(1, "workspace_run_now", {{"workspaceId", id}}));
  ASSERT_EQ(before.exit_code, 0) << before.stderr_text;
  // A new workspace has no schedule, so the scheduler has nothing to run for it.
  EXPECT_EQ(before.answer(1)["err"], "Agent is currently running or is not scheduled.");
  auto set = run_velk_cmd(
      home, cmd_line(1, "workspace_set_schedule", {{"workspaceId", id}, {"kind", cron}}));
  ASSERT_EQ(set.exit_code, 0) << set.stderr_text;
  EXPECT_EQ(set.answer(1)["ok"], nullptr);
  // Run-now once scheduled is tested with the scheduler filled
  // (schedule_follows_cmd_test.cpp): here a fresh process may not be.
  auto pause = run_velk_cmd(
      home, cmd_line(1, "workspace_set_schedule_paused", {{"workspaceId", id}, {"paused", true}}));
  ASSERT_EQ(pause.exit_code, 0) << pause.stderr_text;
  EXPECT_EQ(pause.answer(1)["ok"], nullptr);

  // The second .velk is the workspace's own metadata directory, inside the one named by its id.
  auto file = files::read(home.user_home() / ".velk" / "workspaces" / id / ".velk" / "config.json");
  ASSERT_TRUE(file) << file.error();
  auto config = json::parse(*file);
  ASSERT_TRUE(config);
  const Json& schedule = (*config)["schedule"];
  EXPECT_EQ(schedule["enabled"], true);
  // Paused and enabled are separate flags: pausing leaves the schedule enabled and keeps its kind
  // and next run.
  EXPECT_EQ(schedule["paused"], true);
  EXPECT_EQ(schedule["kind"], cron);
  // 02:30 in Berlin is 00:30 or 01:30 UTC.
  const std::int64_t next = schedule["nextRunAtUnixMs"];
  // The remainder by 86'400'000 ms, one day, is the time of day in UTC. In summer Berlin is two
  // hours ahead, giving 00:30 or 30 * 60'000 = 1'800'000; in winter one hour, giving 01:30 or 90 *
  // 60'000 = 5'400'000. Accepting both keeps the test independent of the date it runs on.
  EXPECT_TRUE(next % 86'400'000 == 1'800'000 || next % 86'400'000 == 5'400'000) << next;
}

}  // namespace
}  // namespace velk
