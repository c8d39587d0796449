// The records of the workspace page: the snapshot the UI polls, its
// options, and the UI's view of a delegated task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "assistant/records/message.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "commands/args.h"
#include "config/schedule_kind.h"
#include "core/codec.h"
#include "workspaces/files.h"
#include "workspaces/roster.h"

namespace SQLite {
class Database;
}

namespace velk::commands {

// Only an explicit false leaves a part out.
struct WorkspaceSnapshotOptions {
  std::optional<bool> include_session_payload;
  std::optional<bool> include_files;
  // Defaulted rather than optional so that a short array reads the missing
  // members as absent.
  VELK_RECORD(WorkspaceSnapshotOptions,
              defaulted("includeSessionPayload", &T::include_session_payload),
              defaulted("includeFiles", &T::include_files));
};

// One delegated task with the roster's names for its agents.
struct WorkspaceTaskForUi {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> created_by_workspace_agent_id;
  std::optional<std::string> created_by_display_name;
  std::string assigned_to_workspace_agent_id;
  std::string assigned_agent_definition_id;
  std::string assigned_agent_display_name;
  std::string title;
  std::string instructions;
  std::string status;
  std::optional<std::string> result_summary;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> attention_acknowledged_at;
  std::optional<std::string> user_response;
  std::optional<std::int64_t> user_response_at;
  VELK_RECORD(WorkspaceTaskForUi, required("id", &T::id), required("workspaceId", &T::workspace_id),
              optional("createdByWorkspaceAgentId", &T::created_by_workspace_agent_id),
              optional("createdByDisplayName", &T::created_by_display_name),
              required("assignedToWorkspaceAgentId", &T::assigned_to_workspace_agent_id),
              required("assignedAgentDefinitionId", &T::assigned_agent_definition_id),
              required("assignedAgentDisplayName", &T::assigned_agent_display_name),
              required("title", &T::title), required("instructions", &T::instructions),
              required("status", &T::status), optional("resultSummary", &T::result_summary),
              optional("error", &T::error), optional("sessionId", &T::session_id),
              optional("runId", &T::run_id), required("createdAt", &T::created_at),
              required("updatedAt", &T::updated_at), optional("completedAt", &T::completed_at),
              optional("attentionAcknowledgedAt", &T::attention_acknowledged_at),
              optional("userResponse", &T::user_response),
              optional("userResponseAt", &T::user_response_at));
};

struct WorkspaceSnapshot {
  std::string workspace_id;
  std::string kind = "general";
  std::string title;
  std::optional<std::string> agent_id;
  std::vector<workspaces::WorkspaceAgentResponse> assigned_agents;
  std::vector<WorkspaceTaskForUi> tasks;
  std::optional<std::string> default_workspace_agent_id;
  std::optional<std::string> root_path;
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> provider_connection_names;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> disabled_mcp_server_ids;
  std::optional<assistant::AssistantSession> session;
  std::vector<assistant::AssistantMessage> messages;
  std::vector<assistant::AssistantRun> runs;
  std::vector<assistant::ToolInvocation> tool_calls;
  std::vector<workspaces::WorkspaceFileEntry> memories;
  std::vector<workspaces::WorkspaceFileEntry> artifacts;
  std::int64_t artifact_count = 0;
  bool artifact_count_capped = false;
  std::int64_t artifact_latest_modified_at = 0;
  std::vector<std::string> queued_message_ids;
  std::optional<bool> enabled;
  bool schedule_enabled = false;
  bool schedule_paused = false;
  std::optional<ScheduleKind> schedule_kind;
  std::optional<std::uint64_t> next_run_in_seconds;
  // Why the schedule has no next run for its manager, as the file says.
  std::optional<std::string> schedule_halted_reason;
  VELK_RECORD(WorkspaceSnapshot, required("workspaceId", &T::workspace_id),
              required("kind", &T::kind), required("title", &T::title),
              optional("agentId", &T::agent_id), required("assignedAgents", &T::assigned_agents),
              required("tasks", &T::tasks),
              optional("defaultWorkspaceAgentId", &T::default_workspace_agent_id),
              optional("rootPath", &T::root_path),
              required("providerConnectionIds", &T::provider_connection_ids),
              required("providerConnectionNames", &T::provider_connection_names),
              required("selectedMcpServerIds", &T::selected_mcp_server_ids),
              required("disabledMcpServerIds", &T::disabled_mcp_server_ids),
              optional("session", &T::session), required("messages", &T::messages),
              required("runs", &T::runs), required("toolCalls", &T::tool_calls),
              required("memories", &T::memories), required("artifacts", &T::artifacts),
              required("artifactCount", &T::artifact_count),
              required("artifactCountCapped", &T::artifact_count_capped),
              required("artifactLatestModifiedAt", &T::artifact_latest_modified_at),
              required("queuedMessageIds", &T::queued_message_ids),
              optional("enabled", &T::enabled), required("scheduleEnabled", &T::schedule_enabled),
              required("schedulePaused", &T::schedule_paused),
              optional("scheduleKind", &T::schedule_kind),
              optional("nextRunInSeconds", &T::next_run_in_seconds),
              optional("scheduleHaltedReason", &T::schedule_halted_reason));
};

// Agent id to the name as stored, blank names included.
using AgentNames = std::map<std::string, std::string, std::less<>>;
AgentNames agent_display_names(const std::vector<workspaces::WorkspaceAgentRow>& rows);

inline constexpr int kSnapshotTaskLimit = 50;

// The 50 most recently updated tasks, newest `updated_at` then newest
// `created_at` first. A NULL where the table wants a value reads as empty
// text or 0: such a row is shown rather than failing the whole page.
// Error: "Failed to load workspace tasks: {}". Blocking.
std::expected<std::vector<WorkspaceTaskForUi>, std::string> list_workspace_task_responses(
    SQLite::Database& db, const AgentNames& names, std::string_view workspace_id);

// Gathers the page of one workspace: settings, roster, tasks, the manager
// session with its runs (and, unless left out, messages and tool calls),
// the memory files and artifact statistics (unless left out) and the
// schedule. Its one change: the memory journal directory is made. Errors
// reach the UI unchanged.
boost::asio::awaitable<std::expected<WorkspaceSnapshot, std::string>> build_workspace_snapshot(
    std::shared_ptr<AppState> state, std::optional<std::string> workspace_id,
    WorkspaceSnapshotOptions options);

// The files part of the snapshot: the memory directory's files (a link
// there is not followed), newest first, and the tree's statistics.
// Errors: those of collect_files. Blocking.
std::expected<void, std::string> snapshot_files(const std::filesystem::path& root,
                                                WorkspaceSnapshot& out);

}  // namespace velk::commands

namespace velk::commands {
boost::asio::awaitable<CallResult> workspace_get_snapshot(AppHandle app, Args args);
}  // namespace velk::commands
