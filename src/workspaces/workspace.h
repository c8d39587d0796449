// A workspace as the commands and start-up find and make it: resolving the
// workspace an id names, its descriptor and agent directories, making a
// workspace, and binding the manager's session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/session.h"
#include "assistant/store/repository.h"
#include "config/execution.h"
#include "config/workspace_agent.h"
#include "config/workspace_config.h"
#include "workspaces/services.h"

namespace velk::db {
class Pool;
}

namespace velk::workspaces {

// Opens one workspace's database; the services' own open unless a test
// watches the opens.
using OpenWorkspaceDb =
    std::function<boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>>(
        std::filesystem::path root)>;

// The workspace a command works on. The id is trimmed of white space; an
// absent, empty or blank id, and "default" unless a workspace has exactly
// that id, stand for the most recent workspace of the index. Any other id
// is the answer as it is, known or not. Errors: "No workspace is
// available.", "Workspace index lock error: {}".
std::expected<std::string, std::string> resolve_workspace_id(const WorkspaceServices& services,
                                                             std::optional<std::string_view> id);

// A resolved workspace with the settings of its default agent (the first
// agent whose id is the configuration's `defaultAgentId`).
struct WorkspaceDescriptor {
  std::string id;
  std::string kind = "general";
  std::string title;
  std::optional<std::string> agent_id;  // never set for a general workspace
  std::optional<std::filesystem::path> root;
  // The default agent's, even when empty; without one the preferred
  // connection alone, when there is one.
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> disabled_mcp_server_ids;
  // The default agent's; without one the record default with web on.
  ExecutionCapabilityConfig execution;
  std::vector<std::string> tool_scopes{"fs", "web"};
  std::optional<std::string> default_agent_name;
};

// Errors: those of resolve_workspace_id and of
// load_workspace_config. Reads the file.
std::expected<WorkspaceDescriptor, std::string> resolve_workspace_descriptor(
    WorkspaceServices& services, std::optional<std::string_view> id);

// Makes <root>/.velk/memory/journal with its missing parents. Error:
// "Failed to prepare agent workspace {}: {}".
std::expected<void, std::string> ensure_agent_workspace_root(const std::filesystem::path& root);

// The descriptor's root once its agent directories exist. Errors: those of
// the two steps, `missing_root` for a descriptor without a root.
std::expected<std::filesystem::path, std::string> resolve_agent_workspace_root(
    WorkspaceServices& services, std::string_view id,
    std::string_view missing_root = "This workspace does not expose a filesystem root");

// A new workspace on disk, not yet in the index.
struct MadeWorkspace {
  std::filesystem::path root;
  std::shared_ptr<db::Pool> pool;
};

// The steps every new workspace takes, the made ones and the forked ones:
// in the one configured workspace directory, the directory named by the
// configuration's id with a private `.velk` and `.velk/memory/journal`,
// the configuration saved, the database opened. Nothing is undone on
// failure. Errors: "Workspace directory must be selected.", "Lock error:
// {}", "Failed to create workspace directory: {}", the save's text, the
// open's text.
boost::asio::awaitable<std::expected<MadeWorkspace, std::string>> make_workspace_home(
    std::shared_ptr<WorkspaceServices> services, WorkspaceConfig config, OpenWorkspaceDb open = {});

// Enters a made workspace and then its pool into the index, under two short
// holds of the write lock. Error: "Workspace index lock error: {}".
std::expected<void, std::string> enter_workspace(WorkspaceServices& services,
                                                 const MadeWorkspace& made,
                                                 const WorkspaceConfig& config);

// Makes a workspace (make_workspace_home, enter_workspace) with a manager
// agent on the first enabled provider connection. The command and
// start-up's first workspace both come here. Errors: those of the two
// steps.
boost::asio::awaitable<std::expected<std::string, std::string>> create_workspace(
    std::shared_ptr<WorkspaceServices> services, std::string title, OpenWorkspaceDb open = {});

// ---- the manager's session -------------------------------------------------

// The usable (enabled) connections, the preselected one first.
struct ProviderSelection {
  std::vector<std::string> ids;
  std::vector<std::string> names;
  std::optional<std::string> preselected;
};
std::expected<ProviderSelection, std::string> resolve_workspace_provider_selection(
    WorkspaceServices& services, const WorkspaceDescriptor& descriptor);

// Of the sessions, the manager's: context naming this workspace and agent,
// the greatest `updatedAt`, the later one listed on a tie.
std::optional<assistant::AssistantSession> select_workspace_session(
    std::vector<assistant::AssistantSession> sessions, std::string_view default_agent_id,
    std::string_view workspace_id);

boost::asio::awaitable<std::expected<std::optional<assistant::AssistantSession>, std::string>>
find_workspace_session(std::shared_ptr<db::Pool> pool, std::shared_ptr<WorkspaceServices> services,
                       const WorkspaceDescriptor& descriptor);

assistant::SessionContext desired_workspace_context(
    const WorkspaceDescriptor& descriptor, const assistant::AssistantSession* existing,
    std::vector<assistant::WorkspaceAgentSummary> summaries,
    const std::optional<AgentConfig>& manager);

}  // namespace velk::workspaces
