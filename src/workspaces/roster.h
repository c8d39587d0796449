// A workspace's agents as every roster view starts from them, its manager,
// and the instructions an agent gets about itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/session.h"
#include "config/agent_row.h"
#include "config/app_config.h"
#include "config/execution.h"
#include "config/workspace_agent.h"
#include "config/workspace_config.h"
#include "core/codec.h"
#include "workspaces/services.h"

namespace velk::workspaces {

// The row every roster view starts from is the configuration's
// (config/agent_row.h); the workspace commands and the runner name it here.
using velk::workspace_agent_row_from_config;
using velk::WorkspaceAgentRow;

// One roster entry as the UI, the snapshot and the runner see it.
struct WorkspaceAgentResponse {
  std::string id;
  std::string workspace_id;
  std::string agent_definition_id;
  std::string display_name;  // the name unless blank, else the id
  std::string role;
  bool enabled = false;
  bool is_default = false;
  std::optional<std::string> agent_name;         // absent when blank
  std::optional<std::string> agent_description;  // absent when blank
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> skill_ids;
  std::vector<std::string> selected_mcp_server_ids;
  ExecutionCapabilityConfig execution;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  VELK_RECORD(WorkspaceAgentResponse, required("id", &T::id),
              required("workspaceId", &T::workspace_id),
              required("agentDefinitionId", &T::agent_definition_id),
              required("displayName", &T::display_name), required("role", &T::role),
              required("enabled", &T::enabled), required("isDefault", &T::is_default),
              optional("agentName", &T::agent_name),
              optional("agentDescription", &T::agent_description),
              required("providerConnectionIds", &T::provider_connection_ids),
              required("skillIds", &T::skill_ids),
              required("selectedMcpServerIds", &T::selected_mcp_server_ids),
              required("execution", &T::execution), required("createdAt", &T::created_at),
              required("updatedAt", &T::updated_at));
};

WorkspaceAgentResponse workspace_agent_response_from_row(
    WorkspaceAgentRow row, const std::optional<std::string>& default_agent_id);

// The rows in roster order: the manager first, then by creation time, ties
// in file order. Errors: "Lock error: {}", "Workspace not found: {}", the
// file's load error. These read files: call them off the workers.
std::expected<std::vector<WorkspaceAgentRow>, std::string> load_workspace_agent_rows(
    WorkspaceServices& services, std::string_view id);
std::expected<std::optional<std::string>, std::string> workspace_default_agent_id(
    WorkspaceServices& services, std::string_view id);
struct AgentRoster {
  std::vector<WorkspaceAgentResponse> agents;
  std::optional<std::string> default_agent_id;
};
std::expected<AgentRoster, std::string> list_workspace_agent_responses(WorkspaceServices& services,
                                                                       std::string_view id);
std::expected<std::vector<assistant::WorkspaceAgentSummary>, std::string> workspace_agent_summaries(
    WorkspaceServices& services, std::string_view id);

// The first non-blank line, trimmed, cut to 240 characters plus "...".
using config::workspace_config::concise_agent_description;

AgentConfig agent_config_from_row(const WorkspaceAgentRow& row, const WorkspaceSchedule& schedule);
// None when `defaultAgentId` names no agent. Error: "Workspace not found: {}"
// and those of the rows.
std::expected<std::optional<AgentConfig>, std::string> resolve_workspace_manager_agent(
    WorkspaceServices& services, std::string_view id);

// The instructions an agent gets about itself: its description with its
// selected skills composed in. None for every problem.
std::optional<std::string> workspace_agent_runtime_description(WorkspaceServices& services,
                                                               std::string_view workspace_id,
                                                               std::string_view agent_id);

}  // namespace velk::workspaces
