// The workspace agent commands and the form of one agent they answer with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "commands/args.h"
#include "config/app_config.h"
#include "config/execution.h"
#include "config/workspace_config.h"
#include "core/ipc.h"

namespace velk {
struct AppState;
}

namespace velk::commands {

// One agent as the agent form shows it.
struct WorkspaceAgentDetail {
  std::string id;
  std::string workspace_id;  // the id the configuration records
  std::string name;
  std::string description;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> selected_mcp_server_ids;  // switched-off ones included
  std::vector<std::string> provider_connection_ids;
  ExecutionCapabilityConfig execution;
  bool enabled = false;
  bool is_default = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  VELK_RECORD(WorkspaceAgentDetail, required("id", &T::id),
              required("workspaceId", &T::workspace_id), required("name", &T::name),
              required("description", &T::description),
              required("selectedSkillIds", &T::selected_skill_ids),
              required("selectedMcpServerIds", &T::selected_mcp_server_ids),
              required("providerConnectionIds", &T::provider_connection_ids),
              required("execution", &T::execution), required("enabled", &T::enabled),
              required("isDefault", &T::is_default), required("createdAt", &T::created_at),
              required("updatedAt", &T::updated_at));
};

WorkspaceAgentDetail detail_from_agent(const AppConfig& app, const WorkspaceConfig& config,
                                       const WorkspaceAgent& agent);

// The roster commands. Workspace ids are exact here: "default" is an
// ordinary id. Each change is one update_workspace_config.
boost::asio::awaitable<CallResult> workspace_set_agent_enabled(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_delete_agent(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_update_agent(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_create_agent(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_get_agent(AppHandle app, Args args);

// The ExecutionCapabilityConfig of config::workspace_config::default_agent_execution,
// which the new-agent form starts from; reads no state and cannot fail.
boost::asio::awaitable<CallResult> workspace_agent_default_execution(AppHandle app, Args args);

}  // namespace velk::commands
