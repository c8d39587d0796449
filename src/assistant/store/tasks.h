// The delegated workspace tasks of one workspace database: the row as the
// task tools hold it, its loader, its insert, the one statement that moves a
// task on afterwards, the task session written and linked to its task in
// one transaction, and the user's acknowledgement.
//
// Statuses are bare words ("queued", "running", "completed", "failed",
// "blocked"), unlike the JSON text of the run columns, and stay text: a word
// this program never writes comes back as it is stored. Every text the model
// wrote (title, instructions, summaries) is bound as a parameter.
//
// Each operation but the session link is one statement on a pooled
// connection; two updates of one task never lose each other's optional
// fields, because the merge with the stored values happens inside the one
// UPDATE (COALESCE), and the later update's status, error and time win.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

#include "assistant/records/session.h"
#include "assistant/store/repository.h"
#include "core/json.h"

namespace velk::assistant::store::tasks {

struct WorkspaceTaskRow {
  std::string id;
  std::string workspace_id;  // not a column: the workspace whose database was read
  std::optional<std::string> created_by_workspace_agent_id;
  std::string assigned_to_workspace_agent_id;
  std::string assigned_agent_definition_id;
  std::string title;
  std::string instructions;
  std::string status;
  std::optional<std::string> result_summary;
  std::optional<std::string> result_json;  // as stored, not parsed
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;

  bool operator==(const WorkspaceTaskRow&) const = default;
};

// One row of load_task's statement. A NULL the schema forbids reads as an
// empty text or zero.
WorkspaceTaskRow map_task_row(const SQLite::Statement& row, std::string workspace_id);

// "Failed to load workspace task: {}", "Workspace task not found: {}".
Task<WorkspaceTaskRow> load_task(PoolPtr pool, std::string workspace_id, std::string task_id);

// What a new task is stored with; it starts "queued" with created and
// updated at `now`.
struct NewTask {
  std::string id;
  std::optional<std::string> created_by_workspace_agent_id;
  std::string assigned_to_workspace_agent_id;
  std::string assigned_agent_definition_id;
  std::string title;
  std::string instructions;
  std::int64_t now = 0;
};

// "Failed to create workspace task: {}".
Task<void> insert_task(PoolPtr pool, NewTask task);

// The same insert, made only while fewer than `limit` tasks of the database
// were created after `since` (Unix milliseconds); false when it was not
// made. Count and insert are one statement, so concurrent assignments
// cannot pass the bound together, and the stored rows carry the count over
// a restart.
Task<bool> insert_task_within(PoolPtr pool, NewTask task, std::int64_t since, std::int64_t limit);

// The change of a task after its insert. Absent session, run, summary and
// result keep the stored ones; the error is always written (absent clears
// it). `completed` stamps the completion time with the update's own time.
struct TaskUpdate {
  std::string status;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> error;
  std::optional<std::string> result_summary;
  std::optional<Json> result_json;
  bool completed = false;
};

// "Failed to update workspace task: {}". An id with no row is no error.
Task<void> update_task_status(PoolPtr pool, std::string task_id, TaskUpdate update);

// The task session stored and linked to its task in one transaction: neither
// stays when a step fails. "Failed to start session+task link transaction:
// {}", "Failed to create assistant session: {}", "Failed to link session to
// workspace task: {}", "Failed to commit session+task link transaction: {}",
// or the column encoder's text.
Task<AssistantSession> create_session_and_link_task(PoolPtr pool, AssistantSession session,
                                                    std::string task_id);

// The user has seen the task: its acknowledgement and update times become
// `now`, whatever its status. "Failed to acknowledge workspace task: {}",
// "Workspace task not found: {}".
Task<void> acknowledge_task(PoolPtr pool, std::string task_id, std::int64_t now);

}  // namespace velk::assistant::store::tasks
