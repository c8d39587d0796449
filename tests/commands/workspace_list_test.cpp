/*
 * Tests how waiting tasks in workspace databases become counts, a latest task and a sorted list.
 * One group inserts rows into a single database and reads them with
 * workspace_task_attention_summary. The next calls workspace_list over twenty workspaces and
 * writes to some databases between calls, so the order of list, write and list again matters. The
 * last needs no database: it turns a scheduler into seconds until the next run, feeds those and
 * hand-made locators to workspace_list_entry, and checks the sort.
 */
#include "commands/workspace_list.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "db/workspace_db.h"
#include "support/temp_home.h"
#include "workspace_commands_fixture.h"

namespace velk::testing {
namespace {

using namespace velk::commands;
using namespace std::chrono_literals;

// Holds one connection to a fresh workspace database for the length of a test. Members are
// destroyed in reverse order, so the lease ends before the fixture lets go of the pool, and the
// directory under the database goes last; keep them declared in this order.
class TaskAttention : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<db::Pool> pool;
  std::optional<db::Lease> lease;
  void SetUp() override {
    auto opened = rt::block_on(db::init_workspace_db(tmp.path()));
    ASSERT_TRUE(opened) << opened.error();
    pool = *opened;
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    lease.emplace(std::move(*l));
  }
  SQLite::Database& db() { return lease->db(); }
  // extra_columns and extra_values are appended to the fixed ones, so each must start with a comma
  // and both must list the same columns in the same order. The text goes into the SQL unescaped: a
  // quote in an id would end the literal.
  void task(const std::string& id, const std::string& status, std::int64_t updated_at,
            const std::string& extra_columns = "", const std::string& extra_values = "") {
    db().exec(
        "INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
        "assigned_agent_definition_id, title, instructions, status, created_at, updated_at" +
        extra_columns + ") VALUES ('" + id + "', 'a', 'd', 'title " + id + "', 'i', '" + status +
        "', 1, " + std::to_string(updated_at) + extra_values + ")");
  }
};

// Of three blocked rows one counts, as an acknowledgement or an answer takes a task out of the
// tally. The blocked task updated at 20 still beats the failed one at 90, because status is ranked
// before time.
TEST_F(TaskAttention, CountsWaitingTasksAndPicksTheLatestBlockedBeforeFailed) {
  auto empty = workspace_task_attention_summary(db());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->running + empty->blocked + empty->failed, 0);
  EXPECT_FALSE(empty->latest);

  task("run1", "running", 10);
  task("run2", "running", 11);
  task("done", "completed", 99);
  task("blocked-old", "blocked", 20, ", result_summary", ", 'needs input'");
  task("blocked-acked", "blocked", 50, ", attention_acknowledged_at", ", 60");
  task("blocked-answered", "blocked", 70, ", user_response, user_response_at", ", 'ok', 71");
  task("failed-new", "failed", 90, ", error, result_summary", ", 'boom', 'partial'");

  auto s = workspace_task_attention_summary(db());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->running, 2);
  EXPECT_EQ(s->blocked, 1);
  EXPECT_EQ(s->failed, 1);
  ASSERT_TRUE(s->latest);
  EXPECT_EQ(s->latest->id, "blocked-old");
  EXPECT_EQ(s->latest->status, "blocked");
  EXPECT_EQ(s->latest->summary, "needs input");
  EXPECT_EQ(s->latest->updated_at, 20);

  // The acknowledged and the answered blocked rows are still there, yet the failed task becomes
  // the latest, so they are passed over for latest as well as for the count.
  db().exec("DELETE FROM workspace_tasks WHERE id = 'blocked-old'");
  s = workspace_task_attention_summary(db());
  EXPECT_EQ(s->latest->id, "failed-new");
  EXPECT_EQ(s->latest->summary, "boom");  // the error wins over the summary

  db().exec("UPDATE workspace_tasks SET error = NULL, result_summary = NULL");
  EXPECT_FALSE(workspace_task_attention_summary(db())->latest->summary);

  db().exec("DROP TABLE workspace_tasks");
  auto failed = workspace_task_attention_summary(db());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to count workspace task attention: no such table"))
      << failed.error();
}

// The list keeps what a database gave it only while nothing was written
// through its pool, over a fleet larger than the connections kept idle.
using WorkspaceListCommand = WorkspaceCommandsTest;

TEST_F(WorkspaceListCommand, ReadsAgainWhatWasWrittenSinceTheLastList) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(create("W" + std::to_string(i)));
  auto attention = [&] {
    std::map<std::string, std::int64_t> out;
    for (const auto& e : ok("workspace_list"))
      out[e["id"]] = e["attentionTaskCount"].get<std::int64_t>();
    return out;
  };
  // Tells apart a workspace listed without a waiting task, which gives an empty string, from one
  // not listed, which gives "missing".
  auto latest_task = [&](const std::string& id) {
    for (const auto& e : ok("workspace_list"))
      if (e["id"] == id)
        return e.contains("latestAttentionTaskTitle")
                   ? e["latestAttentionTaskTitle"].get<std::string>()
                   : "";
    return std::string("missing");
  };
  // Writes through the app's own pool for the workspace, the route the kept answers depend on. A
  // fatal assertion returns from the lambda alone; the test goes on.
  auto write = [&](const std::string& id, const std::string& sql) {
    auto pool = rt::block_on(state().workspace_db(id));
    ASSERT_TRUE(pool) << pool.error();
    auto done = rt::block_on((*pool)->run([sql](SQLite::Database& db) { db.exec(sql); }));
    ASSERT_TRUE(done) << done.error().message;
  };
  const std::string insert =
      "INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
      "assigned_agent_definition_id, "
      "title, instructions, status, created_at, updated_at) VALUES ('t', 'a', 'd', 'T', 'I', "
      "'blocked', 1, 2)";

  // This first list gives the command answers to keep; without it the later calls could pass by
  // reading for the first time.
  EXPECT_EQ(attention()[ids[3]], 0);
  write(ids[3], insert);
  write(ids[17], insert);
  auto after = attention();
  EXPECT_EQ(after[ids[3]], 1);
  EXPECT_EQ(after[ids[17]], 1);
  EXPECT_EQ(after[ids[4]], 0);
  EXPECT_EQ(attention(), after) << "a second list with nothing written is the same";
  EXPECT_EQ(latest_task(ids[17]), "T") << "the kept answer carries the waiting task too";
  EXPECT_EQ(latest_task(ids[4]), "");

  write(ids[3], "UPDATE workspace_tasks SET attention_acknowledged_at = 5");
  EXPECT_EQ(attention()[ids[3]], 0);
  // A statement that changes nothing leaves the kept answer as good as new.
  write(ids[17], "UPDATE workspace_tasks SET title = 'U' WHERE id = 'none'");
  EXPECT_EQ(attention()[ids[17]], 1);

  start();  // a new process: new pools, read from the files
  auto fresh = attention();
  EXPECT_EQ(fresh[ids[3]], 0);
  EXPECT_EQ(fresh[ids[17]], 1);
  EXPECT_EQ(fresh.size(), ids.size());
}

TEST(WorkspaceListEntries, FlagsScheduleAndOrder) {
  agents::Scheduler scheduler;
  const auto now = std::chrono::steady_clock::now();
  auto add = [&](std::string agent, std::optional<agents::MonotonicInstant> next) {
    auto instance = agents::AgentInstance::create(agent, "s", "r");
    instance.next_run_at = next;
    scheduler.instances.emplace(instance.id, instance);
  };
  // 90.9 seconds come out as 90: the part second is cut off, not rounded. A time already past and
  // an unset one both come out as 0.
  add("soon", now + 90900ms);
  add("late", now - 5s);
  add("unset", std::nullopt);
  const NextRunSeconds seconds = next_run_seconds(scheduler, now);
  EXPECT_EQ(seconds, (NextRunSeconds{{"late", 0}, {"soon", 90}, {"unset", 0}}));

  WorkspaceLocator base;
  base.id = "w";
  base.title = "T";
  base.default_agent_id = "soon";
  base.updated_at = 5;
  base.schedule_enabled = true;
  base.schedule_kind = schedule_kind::Interval{};

  struct Case {
    const char* what;
    bool paused;
    bool enabled;
    const char* agent;
    std::int64_t completed, opened, starred;
    std::optional<std::uint64_t> next;
    bool unread, is_starred;
  };
  // A run is unread when it completed after the last opening: 10 against 5 is unread, 5 against 5
  // is not. The next run is given only for an enabled, unpaused schedule whose default agent has
  // an entry in seconds, so the overdue case gives 0 while paused, disabled and "other" give
  // nothing.
  const Case cases[] = {
      {"due later", false, true, "soon", 10, 5, 1, 90, true, true},
      {"overdue", false, true, "late", 5, 5, 0, 0, false, false},
      {"paused", true, true, "soon", 0, 0, 0, std::nullopt, false, false},
      {"disabled", false, false, "soon", 0, 9, 0, std::nullopt, false, false},
      {"no instance", false, true, "other", 3, 2, 0, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    WorkspaceLocator l = base;
    l.schedule_paused = c.paused;
    l.schedule_enabled = c.enabled;
    if (!c.enabled) l.schedule_kind.reset();
    l.default_agent_id = c.agent;
    l.last_run_completed_at = c.completed;
    l.last_opened_at = c.opened;
    l.starred_at = c.starred;
    auto e = workspace_list_entry(l, 3, {}, seconds);
    EXPECT_EQ(e.next_run_in_seconds, c.next) << c.what;
    EXPECT_EQ(e.unread, c.unread) << c.what;
    EXPECT_EQ(e.starred, c.is_starred) << c.what;
    EXPECT_EQ(e.schedule_kind.has_value(), c.enabled) << c.what;
  }

  // Attention is blocked plus failed, 2 + 3 = 5; the running task is left out.
  TaskAttentionSummary tasks{1, 2, 3, AttentionTask{"t", "Title", "blocked", std::nullopt, 8}};
  WorkspaceLocator paused = base;
  paused.schedule_paused = true;
  // Compares the whole text, so key order counts too. The paused entry has no nextRunInSeconds,
  // and the task without a summary adds no key for one.
  EXPECT_EQ(
      json::to_text(workspace_list_entry(paused, 4, tasks, seconds)),
      R"({"id":"w","kind":"general","title":"T","enabled":true,"messageCount":4,)"
      R"("runningTaskCount":1,"blockedTaskCount":2,"failedTaskCount":3,)"
      R"("attentionTaskCount":5,"latestAttentionTaskId":"t","latestAttentionTaskTitle":"Title",)"
      R"("latestAttentionTaskStatus":"blocked","latestAttentionTaskUpdatedAt":8,)"
      R"("scheduleEnabled":true,"schedulePaused":true,"scheduleKind":)" +
          json::dump(json::to_value(ScheduleKind(schedule_kind::Interval{}))) +
          R"(,"unread":false,"starred":false,"updatedAt":5})");

  // Newest update first, and equal times keep their incoming order: b and d at 7, then a and c at
  // 1.
  std::vector<WorkspaceListEntry> list(4);
  const std::pair<const char*, std::int64_t> rows[] = {{"a", 1}, {"b", 7}, {"c", 1}, {"d", 7}};
  for (std::size_t i = 0; i < 4; ++i)
    list[i].id = rows[i].first, list[i].updated_at = rows[i].second;
  sort_workspace_list(list);
  std::string order;
  for (auto& e : list) order += e.id;
  EXPECT_EQ(order, "bdac");
}

}  // namespace
}  // namespace velk::testing
