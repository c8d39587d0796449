// The workspace page and the fleet view through the command table, on real
// workspace databases and trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "workspace_commands_fixture.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

using WorkspacePage = WorkspaceCommandsTest;
using WorkspaceFleet = WorkspaceCommandsTest;

// Makes n empty files named f0, f1 and so on. Each descriptor is closed at once, so 10000 files do
// not use up the process's limit. A failed open ends this function but not the test that called
// it.
void many_files(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST_F(WorkspacePage, SnapshotOfABusyWorkspaceCarriesItsSessionFilesAndTasks) {
  const std::string id = create();
  const Json bound = ok("workspace_get_or_create_session", {{"workspaceId", id}});
  const std::string session = bound["session"]["id"];

  // The recursive queries count i upwards and use it for both id and time, so m0001 is the oldest
  // message and r50 the newest run. Role, run status and tool call status are stored as JSON text,
  // hence the inner double quotes, while queue and task status are plain. The rows are filed under
  // the bound session's id, which is why the session is created first.
  sql(id, R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
    INSERT INTO assistant_messages (id, session_id, role, content_json, created_at)
      SELECT printf('m%04d', i), ')sql" +
              session + R"sql(', '"user"',
             '[{"type":"text","text":"hello"}]', i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
    INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id,
                                model_id, started_at, completed_at)
      SELECT printf('r%02d', i), ')sql" +
              session + R"sql(', '"completed"', '"user_message"', 'c',
             'p', 'model', i, i + 1 FROM n;
    INSERT INTO assistant_tool_calls (id, run_id, session_id, tool_name, params_json, status,
                                      started_at)
      VALUES ('t1', 'r01', ')sql" +
              session + R"sql(', 'fs_read', '{}', '"completed"', 3);
    INSERT INTO assistant_message_queue (message_id, session_id, connection_id, status, queued_at)
      VALUES ('m2000', ')sql" +
              session + R"sql(', 'c', 'pending', 9),
             ('m1999', ')sql" +
              session + R"sql(', 'c', 'pending', 8),
             ('m1998', ')sql" +
              session + R"sql(', 'c', 'delivered', 7);
    INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id,
        title, instructions, status, created_at, updated_at)
      VALUES ('task', 'nobody', 'def', 'T', 'I', 'blocked', 1, 2);
  )sql");
  many_files(root(id) / "data", 10000);
  // These 300 files must not be counted: artifactCount below is exactly the 10000 under data.
  many_files(root(id) / "node_modules", 300);
  std::ofstream(root(id) / ".velk" / "memory" / "notes.md") << "remember";
  // Removed so the check after the snapshot can show that taking one puts the journal directory
  // back.
  fs::remove_all(root(id) / ".velk" / "memory" / "journal");

  const Json s = ok("workspace_get_snapshot", {{"workspaceId", id}});
  EXPECT_TRUE(fs::is_directory(root(id) / ".velk" / "memory" / "journal"));
  EXPECT_EQ(s["workspaceId"], id);
  EXPECT_EQ(s["session"]["id"], session);
  EXPECT_EQ(s["messages"].size(), 2000u);
  EXPECT_EQ(s["messages"][0]["id"], "m0001");
  EXPECT_EQ(s["runs"].size(), 50u);
  EXPECT_EQ(s["runs"][0]["id"], "r50");  // newest first
  EXPECT_EQ(s["toolCalls"].size(), 1u);
  // Pending entries only, ordered by queued_at: m1999 at 8 comes before m2000 at 9 although it was
  // inserted second, and the delivered m1998 is left out.
  EXPECT_EQ(s["queuedMessageIds"], Json({"m1999", "m2000"}));
  ASSERT_EQ(s["memories"].size(), 1u);
  EXPECT_EQ(s["memories"][0]["path"], ".velk/memory/notes.md");
  EXPECT_EQ(s["memories"][0]["viewer"], "markdown");
  // The files under data are reported as a number; the list itself stays empty.
  EXPECT_EQ(s["artifacts"], Json::array());
  EXPECT_EQ(s["artifactCount"], 10000);
  EXPECT_EQ(s["artifactCountCapped"], false);
  EXPECT_GT(s["artifactLatestModifiedAt"].get<std::int64_t>(), 0);
  ASSERT_EQ(s["tasks"].size(), 1u);
  // The task is assigned to "nobody", who is not on the roster, so the name falls back to the
  // agent definition id.
  EXPECT_EQ(s["tasks"][0]["assignedAgentDisplayName"], "def");
  ASSERT_EQ(s["assignedAgents"].size(), 1u);
  EXPECT_EQ(s["defaultWorkspaceAgentId"], s["assignedAgents"][0]["id"]);
  EXPECT_EQ(s["rootPath"], root(id).string());
  // No schedule is set, so these two keys are left out rather than written as null.
  EXPECT_FALSE(s.contains("scheduleKind"));
  EXPECT_FALSE(s.contains("nextRunInSeconds"));
  EXPECT_FALSE(s.contains("agentId"));
  EXPECT_FALSE(s.contains("enabled"));

  // The UI's light poll: runs stay, the payload and the tree walk go.
  const Json light = ok("workspace_get_snapshot",
                        {{"workspaceId", id},
                         {"options", {{"includeSessionPayload", false}, {"includeFiles", false}}}});
  EXPECT_EQ(light["runs"].size(), 50u);
  EXPECT_EQ(light["messages"], Json::array());
  EXPECT_EQ(light["toolCalls"], Json::array());
  EXPECT_EQ(light["memories"], Json::array());
  // Zero here means the tree was not walked, not that the files are gone.
  EXPECT_EQ(light["artifactCount"], 0);
  EXPECT_EQ(light["queuedMessageIds"].size(), 2u);
}

TEST_F(WorkspacePage, SnapshotWithoutASessionAndItsErrors) {
  const std::string id = create();
  // The alias "default" resolves to the one workspace there is, and the snapshot does not open a
  // session on its own.
  const Json s = ok("workspace_get_snapshot", {{"workspaceId", "default"}});
  EXPECT_EQ(s["workspaceId"], id);
  EXPECT_FALSE(s.contains("session"));
  EXPECT_EQ(s["messages"], Json::array());
  EXPECT_EQ(s["scheduleEnabled"], false);

  // A memory directory swapped for a link to elsewhere is not listed.
  TempDir elsewhere;
  std::ofstream(elsewhere.path() / "secret.md") << "x";
  fs::remove_all(root(id) / ".velk" / "memory");
  fs::create_directory_symlink(elsewhere.path(), root(id) / ".velk" / "memory");
  EXPECT_EQ(ok("workspace_get_snapshot", {{"workspaceId", id}})["memories"], Json::array());

  // A string is neither the object nor the array the options reader takes, and the error names the
  // type it wanted.
  EXPECT_NE(err("workspace_get_snapshot", {{"workspaceId", id}, {"options", "all"}})
                .find("struct WorkspaceSnapshotOptions"),
            std::string::npos);
  // Renaming one column breaks the task query while the table remains; the whole snapshot then
  // fails instead of coming back without tasks.
  sql(id, "ALTER TABLE workspace_tasks RENAME COLUMN instructions TO brief");
  const std::string broken = err("workspace_get_snapshot", {{"workspaceId", id}});
  EXPECT_TRUE(broken.starts_with("Failed to load workspace tasks: no such column")) << broken;
}

TEST_F(WorkspaceFleet, ListsEveryWorkspaceWithItsCountersNewestFirst) {
  EXPECT_EQ(ok("workspace_list"), Json::array());
  const std::string quiet = create();
  const std::string busy = create();
  ok("workspace_get_or_create_session", {{"workspaceId", busy}});
  const Json session = ok("workspace_get_or_create_session", {{"workspaceId", busy}})["session"];
  const std::string sid = session["id"];
  // b2 is newer than b1 but acknowledged, and f1 is newer than both; the list must still count one
  // blocked and one failed task, two in all, and name b1 as the latest.
  sql(busy, R"sql(
    INSERT INTO assistant_messages (id, session_id, role, content_json, created_at) VALUES
      ('a', ')sql" +
                sid + R"sql(', '"user"', '[]', 1), ('b', ')sql" + sid + R"sql(', '"user"', '[]', 2);
    INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id,
        title, instructions, status, created_at, updated_at, error, attention_acknowledged_at) VALUES
      ('b1', 'x', 'd', 'Blocked', 'i', 'blocked', 1, 5, NULL, NULL),
      ('b2', 'x', 'd', 'Acked', 'i', 'blocked', 1, 6, NULL, 7),
      ('f1', 'x', 'd', 'Failed', 'i', 'failed', 1, 9, 'boom', NULL),
      ('r1', 'x', 'd', 'Running', 'i', 'running', 1, 9, NULL, NULL);
  )sql");
  ok("workspace_set_starred", {{"workspaceId", quiet}, {"starred", true}});

  const Json list = ok("workspace_list");
  ASSERT_EQ(list.size(), 2u);
  // The two update times may be equal, so the order is checked with >= and the rows are then
  // looked up by id instead of by position.
  EXPECT_GE(list[0]["updatedAt"].get<std::int64_t>(), list[1]["updatedAt"].get<std::int64_t>());
  const Json& q = list[0]["id"] == quiet ? list[0] : list[1];
  const Json& b = list[0]["id"] == busy ? list[0] : list[1];
  EXPECT_EQ(q["id"], quiet);
  EXPECT_EQ(q["starred"], true);
  EXPECT_EQ(q["messageCount"], 0);
  EXPECT_FALSE(q.contains("latestAttentionTaskId"));
  EXPECT_EQ(b["id"], busy);
  EXPECT_EQ(b["starred"], false);
  EXPECT_EQ(b["messageCount"], 2);
  EXPECT_EQ(b["runningTaskCount"], 1);
  EXPECT_EQ(b["blockedTaskCount"], 1);
  EXPECT_EQ(b["failedTaskCount"], 1);
  EXPECT_EQ(b["attentionTaskCount"], 2);
  EXPECT_EQ(b["latestAttentionTaskId"], "b1");
  EXPECT_EQ(b["unread"], false);
  EXPECT_EQ(b["enabled"], true);

  // One workspace that cannot be read fails the whole list; it is not dropped from the result or
  // shown with zero counts.
  sql(busy, "DROP TABLE workspace_tasks");
  EXPECT_TRUE(err("workspace_list").starts_with("Failed to count workspace task attention: "));
}

}  // namespace
}  // namespace velk::testing
