// The user's side of delegated tasks: acknowledging one, with its request
// read like the file browser's, and the tasks a restart interrupted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/workspace_commands_fixture.h"
#include "core/ids.h"

namespace velk::testing {
namespace {

class WorkspaceTasksCommands : public WorkspaceCommandsTest {
 protected:
  // Both times start at 1, far below the clock, so a later change of updated_at is easy to see.
  // The values go into the SQL unescaped, so they must hold no quote.
  void add_task(const std::string& workspace, const std::string& id, const std::string& status) {
    sql(workspace,
        fmt::format(
            "INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
            "assigned_agent_definition_id, title, instructions, status, created_at, updated_at) "
            "VALUES ('{}', 'a', 'a', 'T', 'I', '{}', 1, 1)",
            id, status));
  }
  // Returns the first column of the first row as text. An error comes back in angle brackets, so a
  // failed comparison shows the reason. EXPECT is used because the fatal ASSERT form needs a
  // function returning void.
  std::string column(const std::string& workspace, const std::string& statement) {
    auto pool = rt::block_on(state().workspace_db(workspace));
    EXPECT_TRUE(pool) << pool.error();
    auto r = rt::block_on((*pool)->run(
        [statement](SQLite::Database& db) { return db.execAndGet(statement).getString(); }));
    return r ? *r : "<" + r.error().text() + ">";
  }
  // Gives -1 for a workspace that is not listed, which cannot be mistaken for a count of 0.
  std::int64_t attention(const std::string& workspace) {
    for (const auto& w : ok("workspace_list"))
      if (w["id"] == workspace) return w["attentionTaskCount"];
    return -1;
  }
};

TEST_F(WorkspaceTasksCommands, AcknowledgingSetsBothTimesAndStopsTheCount) {
  const std::string id = create("Work");
  add_task(id, "failed-task", "failed");
  add_task(id, "done-task", "completed");
  EXPECT_EQ(attention(id), 1);

  // Read before the command, as a lower bound for the time it stores. Both columns must hold that
  // same time, so acknowledging also moves the task's updated_at.
  const auto before = now_ms();
  EXPECT_EQ(ok("workspace_acknowledge_task",
               {{"request", {{"workspaceId", id}, {"taskId", "failed-task"}}}}),
            Json(nullptr));
  EXPECT_EQ(attention(id), 0);
  const auto at = std::stoll(
      column(id, "SELECT attention_acknowledged_at FROM workspace_tasks WHERE id = 'failed-task'"));
  EXPECT_GE(at, before);
  EXPECT_EQ(column(id, "SELECT updated_at FROM workspace_tasks WHERE id = 'failed-task'"),
            std::to_string(at));

  // A task that asked for nothing is acknowledged too; the alias and the
  // array form name the same workspace.
  EXPECT_EQ(ok("workspace_acknowledge_task", {{"request", Json::array({"default", "done-task"})}}),
            Json(nullptr));
  EXPECT_EQ(column(id,
                   "SELECT attention_acknowledged_at IS NOT NULL FROM workspace_tasks WHERE id = "
                   "'done-task'"),
            "1");

  EXPECT_EQ(
      err("workspace_acknowledge_task", {{"request", {{"workspaceId", id}, {"taskId", "nope"}}}}),
      "Workspace task not found: nope");
  const std::string missing =
      err("workspace_acknowledge_task", {{"request", {{"workspaceId", id}}}});
  EXPECT_NE(missing.find("missing field `taskId`"), std::string::npos) << missing;
  const std::string wrong = err("workspace_acknowledge_task", {{"request", "task"}});
  EXPECT_NE(wrong.find("struct WorkspaceTaskActionRequest"), std::string::npos) << wrong;
  const std::string short_array =
      err("workspace_acknowledge_task", {{"request", Json::array({id})}});
  EXPECT_NE(short_array.find("struct WorkspaceTaskActionRequest with 2 elements"),
            std::string::npos)
      << short_array;
}

// start() stands for the restart, over the same files. Tasks queued or running at that moment are
// failed with an error and a completion time; a blocked one is left waiting for the user.
TEST_F(WorkspaceTasksCommands, ARestartFailsTheTasksItInterrupted) {
  const std::string id = create("Work");
  add_task(id, "queued-task", "queued");
  add_task(id, "running-task", "running");
  add_task(id, "blocked-task", "blocked");
  start();
  // Packs the table into one string of id=status:error:flag. The flag is 1 when completed_at
  // equals updated_at and a dash when completed_at is null, because comparing with NULL gives
  // NULL. The inner ORDER BY sets the order of the rows.
  EXPECT_EQ(column(id,
                   "SELECT group_concat(id || '=' || status || ':' || ifnull(error, '-') || ':' || "
                   "ifnull(completed_at = updated_at, '-'), ' ') FROM (SELECT * FROM "
                   "workspace_tasks ORDER BY id)"),
            "blocked-task=blocked:-:- queued-task=failed:task interrupted by app restart:1 "
            "running-task=failed:task interrupted by app restart:1");
  // Both now call for the user, beside the blocked one.
  EXPECT_EQ(attention(id), 3);
}

}  // namespace
}  // namespace velk::testing
