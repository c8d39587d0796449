// The sessions the workspace commands bind: the records of a session and its
// context as stored in the workspace database and sent to the UI, and the
// three store operations the binding needs. These stand in for the session
// store's own records and repository until it lands; their names, stored
// forms and error texts are the store's, so the workspace commands switch
// over by swapping this header for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/execution.h"
#include "core/codec.h"

namespace velk::db {
class Pool;
}

namespace velk::commands::session_store {

enum class SessionKind { Interactive, BackgroundJob };

// One roster entry as a session's context keeps it.
struct WorkspaceAgentSummary {
  std::string id;
  std::string agent_definition_id;
  std::string display_name;
  std::string role;
  bool is_default = false;
  std::optional<std::string> description;
  bool operator==(const WorkspaceAgentSummary&) const = default;
};

struct SessionContext {
  std::optional<std::string> space_id;
  std::optional<std::string> room_id;
  std::optional<std::string> workspace_id;
  std::vector<std::string> tool_scopes;
  std::vector<std::string> mcp_server_ids;
  ExecutionCapabilityConfig execution;
  std::optional<std::string> cli_session_id;
  std::optional<std::string> cli_session_provider;
  std::optional<std::string> automation_id;
  std::optional<std::string> agent_workspace_id;
  std::optional<std::string> automation_name;
  std::optional<Json> inter_agent_call;  // carried over whole, never made here
  std::vector<WorkspaceAgentSummary> workspace_agents;
  bool operator==(const SessionContext&) const = default;
};

struct AssistantSession {
  std::string id;
  SessionKind kind = SessionKind::Interactive;
  std::optional<std::string> title;
  SessionContext context;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// A new session with a new id, created and updated now. Error: "Failed to
// create assistant session: {}".
boost::asio::awaitable<std::expected<AssistantSession, std::string>> create_session(
    std::shared_ptr<db::Pool> pool, SessionKind kind, std::optional<std::string> title,
    SessionContext context);

// Writes the session's title, context and `updated_at`. Error: "Failed to
// update assistant session: {}".
boost::asio::awaitable<std::expected<AssistantSession, std::string>> update_session(
    std::shared_ptr<db::Pool> pool, AssistantSession session);

// Every session that no workspace task owns, most recently updated first.
// Error: "Failed to list non-task assistant sessions: {}".
boost::asio::awaitable<std::expected<std::vector<AssistantSession>, std::string>>
list_non_task_sessions(std::shared_ptr<db::Pool> pool);

}  // namespace velk::commands::session_store

template <>
struct velk::json::Enum<velk::commands::session_store::SessionKind> {
  static constexpr std::string_view name = "SessionKind";
  static constexpr std::array values = {
      std::pair{velk::commands::session_store::SessionKind::Interactive, std::string_view("interactive")},
      std::pair{velk::commands::session_store::SessionKind::BackgroundJob, std::string_view("background_job")}};
};

// `description` is defaulted so that the array form may leave it out.
template <>
struct velk::json::Record<velk::commands::session_store::WorkspaceAgentSummary> {
  using T = velk::commands::session_store::WorkspaceAgentSummary;
  static constexpr std::string_view name = "WorkspaceAgentSummary";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("agentDefinitionId", &T::agent_definition_id),
      required("displayName", &T::display_name), required("role", &T::role),
      required("isDefault", &T::is_default), defaulted("description", &T::description));
};

template <>
struct velk::json::Record<velk::commands::session_store::SessionContext> {
  using T = velk::commands::session_store::SessionContext;
  static constexpr std::string_view name = "SessionContext";
  static constexpr auto fields = std::make_tuple(
      optional("spaceId", &T::space_id), optional("roomId", &T::room_id),
      optional("workspaceId", &T::workspace_id), defaulted("toolScopes", &T::tool_scopes),
      defaulted("mcpServerIds", &T::mcp_server_ids), defaulted("execution", &T::execution),
      optional("cliSessionId", &T::cli_session_id),
      optional("cliSessionProvider", &T::cli_session_provider),
      optional("automationId", &T::automation_id), optional("agentWorkspaceId", &T::agent_workspace_id),
      optional("automationName", &T::automation_name), optional("interAgentCall", &T::inter_agent_call),
      defaulted("workspaceAgents", &T::workspace_agents).omitted_when_empty());
};

template <>
struct velk::json::Record<velk::commands::session_store::AssistantSession> {
  using T = velk::commands::session_store::AssistantSession;
  static constexpr std::string_view name = "AssistantSession";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("kind", &T::kind), optional("title", &T::title),
      required("context", &T::context), required("createdAt", &T::created_at),
      required("updatedAt", &T::updated_at));
};
