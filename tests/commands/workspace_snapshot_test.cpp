/*
 * Checks three pieces of a workspace snapshot: the JSON it is written as, the options it is asked
 * for with, and the task rows it carries. The first two go straight between structs and text. The
 * third fills a temporary database and follows rows through list_workspace_task_responses, which
 * combines them with a map of agent names and a workspace id given by the caller, and then on to
 * JSON.
 */
#include "commands/workspace_snapshot.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime.h"
#include "db/workspace_db.h"
#include "support/temp_home.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using namespace velk::commands;

// Empty lists, zero counts and false flags are written out, so a reader can rely on those keys;
// optionals without a value, such as rootPath and session, are left out.
TEST(WorkspaceSnapshotRecord, WritesEveryKeyInOrderAndLeavesOutOnlyAbsentOptionalOnes) {
  WorkspaceSnapshot s;
  s.workspace_id = "w";
  s.title = "T";
  EXPECT_EQ(json::to_text(s),
            R"({"workspaceId":"w","kind":"general","title":"T","assignedAgents":[],"tasks":[],)"
            R"("providerConnectionIds":[],"providerConnectionNames":[],"selectedMcpServerIds":[],)"
            R"("disabledMcpServerIds":[],"messages":[],"runs":[],"toolCalls":[],"memories":[],)"
            R"("artifacts":[],"artifactCount":0,"artifactCountCapped":false,)"
            R"("artifactLatestModifiedAt":0,"queuedMessageIds":[],"scheduleEnabled":false,)"
            R"("schedulePaused":false})");

  s.root_path = "/w";
  s.schedule_kind = schedule_kind::Interval{};
  s.next_run_in_seconds = 7;
  Json v = json::to_value(s);
  EXPECT_EQ(v["rootPath"], "/w");
  EXPECT_EQ(v["scheduleKind"]["type"], "interval");
  EXPECT_EQ(v["nextRunInSeconds"], 7);
  EXPECT_FALSE(v.contains("session"));
}

TEST(WorkspaceSnapshotOptionsReader, ReadsObjectsAndArraysAndNamesItselfInErrors) {
  struct Case {
    const char* text;
    std::optional<bool> session, files;
    const char* error;  // a fragment of the error, or nullptr
  };
  // In an array the first element is the session payload and the second the files, so [false] sets
  // only the first and a third is an error. A null counts as not given and an unknown key is
  // ignored, but a repeated known one is refused.
  const Case cases[] = {
      {R"({})", {}, {}, nullptr},
      {R"({"includeFiles":false,"other":1})", {}, false, nullptr},
      {R"({"includeSessionPayload":null,"includeFiles":true})", {}, true, nullptr},
      {R"([false])", false, {}, nullptr},
      {R"([true,false])", true, false, nullptr},
      {R"([true,false,true])", {}, {}, "fewer elements in array"},
      {R"({"includeFiles":false,"includeFiles":true})", {}, {}, "duplicate field `includeFiles`"},
      {R"({"includeFiles":"no"})", {}, {}, "expected a boolean"},
      {R"("all")", {}, {}, "struct WorkspaceSnapshotOptions"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<WorkspaceSnapshotOptions>(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->include_session_payload, c.session) << c.text;
    EXPECT_EQ(r->include_files, c.files) << c.text;
  }
}

TEST(WorkspaceTaskResponses, NamesAgentsFromTheRosterAndKeepsTheNewest50) {
  TempDir tmp;
  auto pool = rt::block_on(db::init_workspace_db(tmp.path()));
  ASSERT_TRUE(pool) << pool.error();
  // db below refers to the connection held by this lease, so the lease must outlive every use of
  // it.
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease);
  SQLite::Database& db = lease->db();
  // Gives 63 rows. "blank" and "stranger" share the update time 800, so their creation times 4 and
  // 2 decide. The three named rows leave 47 of the 50 places, filled by old60 down to old14.
  db.exec(R"sql(
    INSERT INTO workspace_tasks (id, created_by_workspace_agent_id, assigned_to_workspace_agent_id,
        assigned_agent_definition_id, title, instructions, status, result_summary, error,
        session_id, run_id, created_at, updated_at, completed_at, attention_acknowledged_at,
        user_response, user_response_at)
    VALUES ('known', 'm', 'a', 'def-a', 'T1', 'I1', 'blocked', 'sum', 'err', 's1', 'r1', 1, 900,
            5, 6, 'yes', 7),
           ('stranger', 'ghost', 'gone', 'def-gone', 'T2', 'I2', 'queued', NULL, NULL, NULL, NULL,
            2, 800, NULL, NULL, NULL, NULL),
           ('blank', NULL, 'b', 'def-b', 'T3', 'I3', 'running', NULL, NULL, NULL, NULL,
            4, 800, NULL, NULL, NULL, NULL);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
    INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id,
        title, instructions, status, created_at, updated_at)
      SELECT 'old' || i, 'a', 'def-a', 't', 'i', 'completed', 0, i FROM n;
  )sql");

  // "ghost" and "gone" are not in the map, while "b" is there with an empty name, and the two
  // cases differ below. An unknown assignee falls back to the definition id, an unknown creator
  // gets no name, and an empty name is kept as it is.
  const AgentNames names = {{"m", "Manager"}, {"a", "Writer"}, {"b", ""}};
  auto tasks = list_workspace_task_responses(db, names, "ws-1");
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_EQ(tasks->size(), 50u);
  // Newest update first; equal updates by newest creation.
  EXPECT_EQ((*tasks)[0].id, "known");
  EXPECT_EQ((*tasks)[1].id, "blank");
  EXPECT_EQ((*tasks)[2].id, "stranger");
  EXPECT_EQ(tasks->back().id, "old14");

  // workspaceId is no column of the insert; it comes from the argument "ws-1".
  EXPECT_EQ(
      json::to_text((*tasks)[0]),
      R"({"id":"known","workspaceId":"ws-1","createdByWorkspaceAgentId":"m",)"
      R"("createdByDisplayName":"Manager","assignedToWorkspaceAgentId":"a",)"
      R"("assignedAgentDefinitionId":"def-a","assignedAgentDisplayName":"Writer",)"
      R"("title":"T1","instructions":"I1","status":"blocked","resultSummary":"sum",)"
      R"("error":"err","sessionId":"s1","runId":"r1","createdAt":1,"updatedAt":900,)"
      R"("completedAt":5,"attentionAcknowledgedAt":6,"userResponse":"yes","userResponseAt":7})");
  const auto& stranger = (*tasks)[2];
  EXPECT_EQ(stranger.created_by_workspace_agent_id, "ghost");
  EXPECT_FALSE(stranger.created_by_display_name);
  EXPECT_EQ(stranger.assigned_agent_display_name, "def-gone");
  EXPECT_EQ((*tasks)[1].assigned_agent_display_name, "");
  EXPECT_FALSE(json::to_value((*tasks)[1]).contains("createdByWorkspaceAgentId"));

  db.exec("DROP TABLE workspace_tasks");
  auto failed = list_workspace_task_responses(db, names, "ws-1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to load workspace tasks: no such table"))
      << failed.error();
}

}  // namespace
}  // namespace velk::testing
