// Finding what an assistant command works on: the workspace database that
// holds a session or a run, a provider connection, a session's refreshed
// execution settings and its image files. Shared by the assistant commands,
// the run tasks and the background agent runner. Errors are full sentences
// that the calling command passes on unchanged.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state.h"
#include "assistant/store/repository.h"

namespace velk::workspaces::lookup {

using assistant::AssistantRun;
using assistant::AssistantSession;
using PoolPtr = std::shared_ptr<db::Pool>;

struct SessionInPool {
  PoolPtr pool;
  AssistantSession session;
};
struct RunInPool {
  PoolPtr pool;
  AssistantRun run;
};

// The known workspaces, most recently updated first: "Workspace index lock
// error: {}".
std::expected<std::vector<WorkspaceLocator>, std::string> locators_by_recency(AppState& state);

// The workspace a session belongs to: its own, else the one of the agent it
// runs as.
const std::optional<std::string>& session_workspace(const assistant::SessionContext& context);

// Asks every known workspace, most recently updated first; the first
// database that cannot be opened or read ends the search with its error.
// Not found anywhere: "Assistant session not found: {}" / "Assistant run not
// found: {}".
boost::asio::awaitable<std::expected<SessionInPool, std::string>> session_pool(AppState& state,
                                                                               std::string session_id);
boost::asio::awaitable<std::expected<RunInPool, std::string>> run_pool(AppState& state,
                                                                       std::string run_id);

// A copy of the connection (its enabled flag is not looked at): "Lock error:
// {}", "Provider connection not found: {}".
std::expected<ProviderConnection, std::string> provider_connection(AppState& state,
                                                                   std::string_view connection_id);

// The execution settings of the agent the session runs as, when they differ
// from the ones stored with the session; none when they are equal or the
// agent or its workspace is no longer known. Reads the workspace's file on
// the blocking pool.
boost::asio::awaitable<std::expected<std::optional<ExecutionCapabilityConfig>, std::string>>
fresh_execution_for_session(AppState& state, const AssistantSession& session);

// The stored image paths joined onto the workspace root (nothing is looked
// up on disk).
std::vector<std::filesystem::path> resolve_session_image_files(const std::filesystem::path& workspace_root,
                                                               const std::set<std::string>& stored_paths);

}  // namespace velk::workspaces::lookup
