// The workspace commands: resolving the workspace a command names, making
// and removing workspaces, and the small settings edits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "commands/args.h"
#include "commands/workspace_agents.h"
#include "config/execution.h"
#include "core/ipc.h"
#include "setup.h"

namespace velk {
struct AppState;
}

namespace velk::commands {

namespace workspace {

// The workspace a command works on. The id is trimmed of white space; an
// absent, empty or blank id, and "default" unless a workspace has exactly
// that id, stand for the most recent workspace of the index. Any other id
// is the answer as it is, known or not. Errors: "No workspace is
// available.", "Workspace index lock error: {}".
std::expected<std::string, std::string> resolve_workspace_id(const AppState& state,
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
// workspace_agents::load_workspace_config. Reads the file.
std::expected<WorkspaceDescriptor, std::string> resolve_workspace_descriptor(
    AppState& state, std::optional<std::string_view> id);

// Makes <root>/.velk/memory/journal with its missing parents. Error:
// "Failed to prepare agent workspace {}: {}".
std::expected<void, std::string> ensure_agent_workspace_root(const std::filesystem::path& root);

// The descriptor's root once its agent directories exist. Errors: those of
// the two steps, "This workspace does not expose a filesystem root".
std::expected<std::filesystem::path, std::string> resolve_agent_workspace_root(
    AppState& state, std::string_view id);

// The one edit path of a workspace's configuration by exact id:
// workspace_agents::update_workspace_config.
boost::asio::awaitable<std::expected<WorkspaceConfig, std::string>> update_workspace_config_for_id(
    std::shared_ptr<AppState> state, std::string workspace_id, workspace_agents::ConfigEdit edit);

// Makes a workspace in the one configured workspace directory: the
// directory named by its new id with `.velk/memory/journal`, its
// configuration with a manager agent on the first enabled provider
// connection, its database; then enters it and its pool into the index.
// The command and start-up's first workspace both come here. Nothing is
// undone on failure. Errors: "Workspace directory must be selected.",
// "Lock error: {}", "Failed to create workspace directory: {}", the save's
// text, the open's text, "Workspace index lock error: {}".
boost::asio::awaitable<std::expected<std::string, std::string>> create_workspace(
    std::shared_ptr<AppState> state, std::string title, setup::OpenWorkspaceDb open = {});

}  // namespace workspace

boost::asio::awaitable<CallResult> workspace_create(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_delete(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_title(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_starred(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_mark_opened(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_provider(AppHandle app, Args args);

}  // namespace velk::commands
