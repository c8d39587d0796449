// What the workspace functions use of the application, and nothing more: a
// copy of the global configuration, the index of known workspaces behind its
// lock, a workspace's root and its database, where a new workspace goes and
// how its database opens. The application state implements it;
// `AppHandle::workspace_services()` hands it out. Like `AssistantServices`
// for the engine, it keeps this folder from knowing the state's layout.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "core/locks.h"
#include "workspaces/index.h"

namespace velk::db {
class Pool;
}

namespace velk::workspaces {

class WorkspaceServices {
 public:
  virtual ~WorkspaceServices() = default;

  // A copy of the global configuration, taken under its lock and released
  // at once: "Lock error: {}".
  virtual std::expected<AppConfig, std::string> app_config() = 0;

  // The index of known workspaces, behind its read/write lock (held only
  // for short sections that never wait: see workspaces/index.h).
  virtual RwGuarded<WorkspaceIndex>& index() const = 0;

  // The root directory of a known workspace; none when the id is unknown or
  // the index's lock is poisoned.
  virtual std::optional<std::filesystem::path> workspace_root(
      std::string_view workspace_id) const = 0;

  // The workspace's open database pool, opened and attached on first use.
  // Errors: "Workspace index lock error: {}", "Workspace {} not found", or
  // the open's own text.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>>
  workspace_db(std::string workspace_id) = 0;

  // A new workspace's database opened as the application opens every
  // workspace's (its recovery steps included); nothing enters the index.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>>
  open_new_workspace_db(std::filesystem::path root) = 0;

  // Where a new workspace is made: the requested directory (tilde-expanded)
  // when it is one of the configured workspace directories, else the only
  // configured one. Errors: "Lock error: {}", "Workspace directory is not
  // configured: {}", "Workspace directory must be selected.".
  virtual std::expected<std::filesystem::path, std::string> workspace_create_target(
      std::optional<std::string_view> requested) = 0;
};

}  // namespace velk::workspaces
