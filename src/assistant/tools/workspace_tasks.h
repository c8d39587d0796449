// The three workspace task tools a manager agent delegates with
// (workspace_listAgents, workspace_assignTask, workspace_getTaskResult):
// their argument records, the roster they see, the record a task is handed
// back to the model as, the assignment with its task session, and the task
// run that carries the task out in the background and calls for the user's
// attention when it ends blocked or failed.
//
// The roster is read afresh from the workspace's file on every call: the
// manager first, then the members by workspace agent id (not the workspace
// commands' order). Answers are in-memory JSON objects with their keys
// sorted.
//
// A task run drives one engine turn. The engine sits above the tools, so it
// is reached through the TaskTurns seam that start-up installs
// (engine/task_turns.h); without one a task run ends "failed".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "assistant/store/tasks.h"
#include "assistant/tools/context.h"
#include "config/agent_row.h"
#include "config/execution.h"
#include "config/workspace_agent.h"
#include "core/codec.h"

namespace velk::assistant::tools {

struct ListWorkspaceAgentsParams {
  bool include_disabled = false;
  VELK_RECORD(ListWorkspaceAgentsParams, defaulted("includeDisabled", &T::include_disabled));
};

struct AssignWorkspaceTaskParams {
  std::string workspace_agent_id;
  std::string title;
  std::string instructions;
  VELK_RECORD(AssignWorkspaceTaskParams, required("workspaceAgentId", &T::workspace_agent_id),
              required("title", &T::title), required("instructions", &T::instructions));
};

struct GetWorkspaceTaskResultParams {
  std::string task_id;
  VELK_RECORD(GetWorkspaceTaskResultParams, required("taskId", &T::task_id));
};

namespace workspace_tasks {

using store::tasks::load_task;
using store::tasks::map_task_row;
using store::tasks::TaskUpdate;
using store::tasks::update_task_status;
using store::tasks::WorkspaceTaskRow;

// The task as the model gets it: the row with its stored result parsed.
// Every key is written, absent values as null.
struct WorkspaceTaskForModel {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> created_by_workspace_agent_id;
  std::string assigned_to_workspace_agent_id;
  std::string assigned_agent_definition_id;
  std::string title;
  std::string instructions;
  std::string status;
  std::optional<std::string> result_summary;
  std::optional<Json> result_json;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;

  VELK_RECORD(
      WorkspaceTaskForModel, required("id", &T::id), required("workspaceId", &T::workspace_id),
      optional("createdByWorkspaceAgentId", &T::created_by_workspace_agent_id).written_as_null(),
      required("assignedToWorkspaceAgentId", &T::assigned_to_workspace_agent_id),
      required("assignedAgentDefinitionId", &T::assigned_agent_definition_id),
      required("title", &T::title), required("instructions", &T::instructions),
      required("status", &T::status),
      optional("resultSummary", &T::result_summary).written_as_null(),
      optional("resultJson", &T::result_json).written_as_null(),
      optional("error", &T::error).written_as_null(),
      optional("sessionId", &T::session_id).written_as_null(),
      optional("runId", &T::run_id).written_as_null(), required("createdAt", &T::created_at),
      required("updatedAt", &T::updated_at),
      optional("completedAt", &T::completed_at).written_as_null());
};

// "Failed to parse task result JSON: {}".
std::expected<WorkspaceTaskForModel, std::string> task_to_response(WorkspaceTaskRow row);
// The response as a JSON object with its keys sorted.
Json task_response_json(const WorkspaceTaskForModel& response);

// The payload of workspace://task-attention, keys in field order.
struct WorkspaceTaskAttentionEvent {
  std::string task_id;
  std::string workspace_id;
  std::string title;
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::int64_t updated_at = 0;
  VELK_RECORD(WorkspaceTaskAttentionEvent, required("taskId", &T::task_id),
              required("workspaceId", &T::workspace_id), required("title", &T::title),
              required("status", &T::status), optional("summary", &T::summary).written_as_null(),
              optional("error", &T::error).written_as_null(),
              required("updatedAt", &T::updated_at));
};

inline constexpr std::string_view kTaskAttentionEvent = "workspace://task-attention";

// Bounds on delegation: every task run is a paid provider request with no
// user in the loop, so a model that delegates in every turn must run dry.
// A task session records in its context (`interAgentCall`) the session and
// the task that started it, so the chain of tasks above a session is walked
// from the stored sessions. A task is refused, with a sentence to the model
// and nothing stored or started, when its agent already works on a task of
// that chain, when the chain already holds kMaxTaskChainDepth tasks, when
// the workspace already runs kMaxTaskRunsAtOnce task runs (a refusal, not a
// queue the model cannot see), or when kMaxTasksPerHour tasks were created
// in the workspace in the last hour (counted from the stored rows, so a
// restart does not reset it).
inline constexpr int kMaxTaskChainDepth = 3;
inline constexpr int kMaxTaskRunsAtOnce = 4;
inline constexpr std::int64_t kMaxTasksPerHour = 30;
inline constexpr std::string_view kAssignTaskToolName = "workspace_assignTask";

// The context's workspace id, else its agent workspace id: "Workspace task
// tools require a workspace context."
std::expected<std::string, std::string> workspace_id_from_context(
    const ToolExecutionContext& context);

// The roster, manager first, then by workspace agent id. Reads the files:
// call it on the blocking pool. Errors: "Lock error: {}", "Workspace not
// found: {}", the workspace file's load error, "The application's state is
// unavailable.".
std::expected<std::vector<WorkspaceAgentRow>, std::string> load_workspace_agent_rows(
    const AppHandle& app, std::string_view workspace_id);
std::string unknown_workspace_agent_error(std::string_view requested,
                                          const std::vector<WorkspaceAgentRow>& rows);
std::string disabled_workspace_agent_error(std::string_view requested,
                                           const std::vector<WorkspaceAgentRow>& rows);
// The creating agent's workspace agent id: none without an agent id or
// when no row carries it as its own or its definition id.
std::expected<std::optional<std::string>, std::string> find_workspace_agent_for_definition(
    const AppHandle& app, std::string_view workspace_id,
    const std::optional<std::string>& agent_id);
// The context of a delegated agent's own session. Its MCP servers are the
// target agent's own, never the caller's.
SessionContext task_session_context(const ToolExecutionContext& context,
                                    std::string_view workspace_id, const AgentConfig& agent);
// The first message of a task session.
std::string task_first_message(std::string_view task_id, std::string_view title,
                               std::string_view instructions);

// The handlers of the three tools.
boost::asio::awaitable<std::expected<Json, std::string>> list_agents(
    const AssistantDeps& deps, const ToolExecutionContext& context,
    ListWorkspaceAgentsParams params);
boost::asio::awaitable<std::expected<Json, std::string>> assign_task(
    const AssistantDeps& deps, const ToolExecutionContext& context,
    AssignWorkspaceTaskParams params);
boost::asio::awaitable<std::expected<Json, std::string>> get_task_result(
    const AssistantDeps& deps, const ToolExecutionContext& context,
    GetWorkspaceTaskResultParams params);

// ---- task runs ----------------------------------------------------------

// The trimmed text of the newest non-blank text part of the session's
// assistant messages; none when there is none or the messages cannot be
// read.
boost::asio::awaitable<std::optional<std::string>> latest_assistant_text(store::PoolPtr pool,
                                                                         std::string session_id);

// Loads the task and, when it is "failed" or "blocked", emits its attention
// event. Errors: those of load_task.
boost::asio::awaitable<std::expected<void, std::string>> emit_task_attention_event(
    const AppHandle& app, store::PoolPtr pool, std::string workspace_id, std::string task_id);

// What one task run is given; the run owns it for its whole life.
struct TaskRunInput {
  AssistantDeps deps;
  std::string task_id;
  std::string session_id;
  std::string run_id;
  std::string connection_id;
  std::string workspace_id;
  // The run's place among the workspace's task runs in flight, given back
  // when the run ends; empty for a run not started by an assignment.
  std::shared_ptr<void> slot;
};

// Task runs of the workspace in flight in this process.
int task_runs_in_flight(std::string_view workspace_id);

// The task run from "running" to its end state and event, awaited in place.
boost::asio::awaitable<void> run_task(TaskRunInput input);
// The same as a detached task; returns at once.
void spawn_task_run(TaskRunInput input);

// The engine's one turn of a stored run, with the run in the run registry
// for the turn's length. The error is the engine error's display text.
class TaskTurns {
 public:
  virtual ~TaskTurns() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> run_turn(
      AssistantDeps deps, std::string session_id, std::string connection_id,
      std::string run_id) = 0;
};

// Any thread; a task run reads it once.
void set_task_turns(std::shared_ptr<TaskTurns> turns);
std::shared_ptr<TaskTurns> task_turns();

}  // namespace workspace_tasks

}  // namespace velk::assistant::tools
