/*
 * Reads a workspace's configuration by id, and changes it by a load, edit and save. Both functions
 * first turn the id into a root through the services. The change opens the database before the
 * file is touched, does its file work on the blocking pool, and then takes the index lock to store
 * what was saved.
 */
#include "workspaces/config.h"

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/try.h"
#include "db/pool.h"

namespace velk::workspaces {

std::expected<std::pair<std::filesystem::path, WorkspaceConfig>, std::string> load_workspace_config(
    WorkspaceServices& services, std::string_view workspace_id) {
  auto root = services.workspace_root(workspace_id);
  if (!root) return std::unexpected(fmt::format("Workspace not found: {}", workspace_id));
  VELK_TRY_MAP(auto loaded, config::workspace_config::load(*root), error_text);
  return std::pair{std::move(*root), std::move(loaded)};
}

boost::asio::awaitable<std::expected<WorkspaceConfig, std::string>> update_workspace_config(
    std::shared_ptr<WorkspaceServices> services, std::string workspace_id, ConfigEdit edit) {
  auto root = services->workspace_root(workspace_id);
  if (!root) co_return std::unexpected(fmt::format("Workspace not found: {}", workspace_id));
  // Held until the file is saved.
  VELK_CO_TRY(auto pool, co_await services->workspace_db(workspace_id));

  // The root is copied, not moved, because the index refresh below still needs it.
  auto job = [root = *root, edit = std::move(edit)]() mutable {
    return config::workspace_config::update(root, edit);
  };
  VELK_CO_TRY(auto updated, co_await rt::blocking(std::move(job)));
  // Given up only after the save has finished; the index refresh doesn't need the database.
  pool.reset();

  // A workspace deleted meanwhile stays out: entered again, its next edit
  // would open a database in the directory the delete removed.
  VELK_CO_TRY_VOID_MAP(services->index().with([&](WorkspaceIndex& index) {
    if (index.locator(workspace_id)) index.insert_config(*root, updated.config);
  }),
                       index_lock_error);
  co_return std::move(updated.config);
}

}  // namespace velk::workspaces
