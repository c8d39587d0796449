// A conversation of the assistant: the session record, its kind and the
// context it carries (workspace, MCP servers, the agent CLI's own session,
// delegation data and execution settings), with their JSON forms. The
// context is stored as JSON text in the session row and compared member by
// member: the workspace commands and the agent runner save a session only
// when its derived context differs from the stored one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/execution.h"
#include "core/codec.h"

namespace velk::assistant {

enum class SessionKind { Interactive, BackgroundJob };

// Set in the context of a session that another agent started as a
// synchronous call: the call, the calling side and the called agent.
struct InterAgentCallContext {
  std::string call_id;
  std::optional<std::string> caller_agent_id;
  std::string caller_session_id;
  std::string caller_run_id;
  std::optional<std::string> caller_tool_call_id;
  std::string callee_agent_id;
  std::string exposed_tool_name;  // the tool under which the callee was offered to the caller

  bool operator==(const InterAgentCallContext&) const = default;
  VELK_RECORD(InterAgentCallContext, required("callId", &T::call_id),
              optional("callerAgentId", &T::caller_agent_id),
              required("callerSessionId", &T::caller_session_id),
              required("callerRunId", &T::caller_run_id),
              optional("callerToolCallId", &T::caller_tool_call_id),
              required("calleeAgentId", &T::callee_agent_id),
              required("exposedToolName", &T::exposed_tool_name));
};

// One agent of the workspace's roster as it stood when the context was
// derived. Order matters: two rosters are equal only entry by entry.
struct WorkspaceAgentSummary {
  std::string id;  // the roster id the workspace task tools take
  std::string agent_definition_id;
  std::string display_name;
  std::string role;  // "manager" for the default agent, "member" for the others
  bool is_default = false;
  std::optional<std::string> description;  // an empty text is present, not absent

  bool operator==(const WorkspaceAgentSummary&) const = default;
  // The description is the one member an array may leave off.
  VELK_RECORD(WorkspaceAgentSummary, required("id", &T::id),
              required("agentDefinitionId", &T::agent_definition_id),
              required("displayName", &T::display_name), required("role", &T::role),
              required("isDefault", &T::is_default), defaulted("description", &T::description));
};

// A value-initialised context is the default one: what "{}" reads as, and
// what a create-session request without a context gets. Its execution is
// the record default (shell off, web off), not what new workspace agents get.
struct SessionContext {
  std::optional<std::string> space_id;
  std::optional<std::string> room_id;
  std::optional<std::string> workspace_id;  // copied into every event envelope
  std::vector<std::string> tool_scopes;
  std::vector<std::string> mcp_server_ids;
  ExecutionCapabilityConfig execution;
  // The agent CLI's own session and the program that issued it: set and
  // cleared together.
  std::optional<std::string> cli_session_id;
  std::optional<std::string> cli_session_provider;
  std::optional<std::string> automation_id;  // the workspace agent the session runs as
  std::optional<std::string> agent_workspace_id;
  std::optional<std::string> automation_name;
  std::optional<InterAgentCallContext> inter_agent_call;
  std::vector<WorkspaceAgentSummary> workspace_agents;

  bool operator==(const SessionContext&) const = default;
  // In the array form the optional texts must be present (null for absent);
  // the lists and the execution may be left off the end.
  VELK_RECORD(SessionContext, optional("spaceId", &T::space_id), optional("roomId", &T::room_id),
              optional("workspaceId", &T::workspace_id), defaulted("toolScopes", &T::tool_scopes),
              defaulted("mcpServerIds", &T::mcp_server_ids), defaulted("execution", &T::execution),
              optional("cliSessionId", &T::cli_session_id),
              optional("cliSessionProvider", &T::cli_session_provider),
              optional("automationId", &T::automation_id),
              optional("agentWorkspaceId", &T::agent_workspace_id),
              optional("automationName", &T::automation_name),
              optional("interAgentCall", &T::inter_agent_call),
              defaulted("workspaceAgents", &T::workspace_agents).omitted_when_empty());
};

struct AssistantSession {
  std::string id;
  SessionKind kind = SessionKind::Interactive;
  std::optional<std::string> title;
  SessionContext context;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::int64_t updated_at = 0;  // set by whoever changes the session, before saving

  bool operator==(const AssistantSession&) const = default;
  VELK_RECORD(AssistantSession, required("id", &T::id), required("kind", &T::kind),
              optional("title", &T::title), required("context", &T::context),
              required("createdAt", &T::created_at), required("updatedAt", &T::updated_at));
};

}  // namespace velk::assistant

template <>
struct velk::json::Enum<velk::assistant::SessionKind> {
  static constexpr std::string_view name = "SessionKind";
  static constexpr std::array values = {
      std::pair{velk::assistant::SessionKind::Interactive, std::string_view("interactive")},
      std::pair{velk::assistant::SessionKind::BackgroundJob, std::string_view("background_job")}};
};
