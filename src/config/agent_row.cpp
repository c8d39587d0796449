/*
 * Flattens the agents of a workspace config into rows and sorts them with the manager first. The
 * role is not stored on the agent but derived from the config's default agent id, and the sort
 * relies on that derived text.
 */
#include "config/agent_row.h"

#include <algorithm>

namespace velk {

namespace wc = config::workspace_config;

WorkspaceAgentRow workspace_agent_row_from_config(const AppConfig& app,
                                                  const WorkspaceConfig& config,
                                                  const WorkspaceAgent& agent) {
  WorkspaceAgentRow row;
  row.agent_id = agent.id;
  row.workspace_id = config.id;
  // Both id fields carry the config agent's id.
  row.agent_definition_id = agent.id;
  // If the default id matches no agent, every row is a member and the sort has no manager to put
  // first.
  row.role = agent.id == config.default_agent_id ? "manager" : "member";
  row.name = agent.name;
  row.description = agent.description;
  row.skill_ids = wc::refs_to_skill_ids(agent.selected_skills, app);
  row.selected_mcp_server_ids = wc::enabled_mcp_ids(agent.selected_mcp_servers);
  row.provider_connection_ids = agent.provider_connection_ids;
  row.execution = agent.execution;
  row.created_at = agent.created_at;
  row.updated_at = agent.updated_at;
  row.enabled = agent.enabled;
  return row;
}

std::vector<WorkspaceAgentRow> workspace_agent_rows(const AppConfig& app,
                                                    const WorkspaceConfig& config,
                                                    AgentRowOrder order) {
  std::vector<WorkspaceAgentRow> rows;
  rows.reserve(config.agents.size());
  for (const auto& agent : config.agents)
    rows.push_back(workspace_agent_row_from_config(app, config, agent));
  // Role decides first, then the requested key. With manager m created at 3, b at 1 and a at 2,
  // ByCreation gives m, b, a and the other order m, a, b. Stability keeps config order for equal
  // creation times.
  std::stable_sort(rows.begin(), rows.end(),
                   [order](const WorkspaceAgentRow& a, const WorkspaceAgentRow& b) {
                     const int ka = a.role == "manager" ? 0 : 1, kb = b.role == "manager" ? 0 : 1;
                     if (ka != kb) return ka < kb;
                     return order == AgentRowOrder::ByCreation ? a.created_at < b.created_at
                                                               : a.agent_id < b.agent_id;
                   });
  return rows;
}

}  // namespace velk
