// A workspace's configuration as the services read and change it: a
// workspace's root and configuration by id, and the one locked edit of a
// workspace's configuration followed by the refresh of its index entry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/app_config.h"
#include "config/workspace_config.h"
#include "workspaces/services.h"

namespace velk::workspaces {

// The workspace's root and its configuration, by exact id (no alias).
// Errors: "Workspace not found: {}", the file's load error. Reads the file:
// call it off the run time's workers.
std::expected<std::pair<std::filesystem::path, WorkspaceConfig>, std::string> load_workspace_config(
    WorkspaceServices& services, std::string_view workspace_id);

// A change of a loaded configuration; its error ends the update unsaved.
using ConfigEdit = std::function<std::expected<void, std::string>(WorkspaceConfig&)>;

// One load-change-save of the workspace's file under UPDATE_LOCK (on the
// blocking pool), then the index entry refreshed with the saved
// configuration under the index's write lock, taken after UPDATE_LOCK is
// released. The workspace's database is opened first and held until the
// save: its lock is what makes this instance the one that may change the
// workspace. The id is exact. Errors: "Workspace not found: {}", the open's
// text (among them "Workspace {root} is open in another VELK instance."),
// the edit's own text, the file's load or save text, "Workspace index lock
// error: {}" (the file then stays saved).
boost::asio::awaitable<std::expected<WorkspaceConfig, std::string>> update_workspace_config(
    std::shared_ptr<WorkspaceServices> services, std::string workspace_id, ConfigEdit edit);

}  // namespace velk::workspaces
