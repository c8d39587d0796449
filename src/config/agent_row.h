// One agent of a workspace's file as every roster view starts from it: the
// workspace commands' roster, the agent runner and the workspace task tools
// each read their rows here and keep their own order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/execution.h"
#include "config/workspace_agent.h"
#include "config/workspace_config.h"

namespace velk {

struct WorkspaceAgentRow {
  std::string agent_id;      // the workspace agent id
  std::string workspace_id;  // the configuration's own id
  std::string agent_definition_id;
  std::string role;  // "manager" or "member"
  std::string name;  // as stored, blank or not
  std::string description;
  std::vector<std::string> skill_ids;
  std::vector<std::string> selected_mcp_server_ids;  // switched-on ones only
  std::vector<std::string> provider_connection_ids;
  ExecutionCapabilityConfig execution;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool enabled = false;
};

// Skill references resolve against `app`'s sources.
WorkspaceAgentRow workspace_agent_row_from_config(const AppConfig& app,
                                                  const WorkspaceConfig& config,
                                                  const WorkspaceAgent& agent);

// The order of a roster: the manager first, then the members by creation
// time (the workspace commands) or by workspace agent id (the task tools);
// ties keep the file's order.
enum class AgentRowOrder { ByCreation, ById };

// Every agent of `config` as a row, in `order`.
std::vector<WorkspaceAgentRow> workspace_agent_rows(const AppConfig& app,
                                                    const WorkspaceConfig& config,
                                                    AgentRowOrder order);

}  // namespace velk
