/*
 * Saves a changed workspace configuration first and only then passes the saved result to the
 * scheduler. The manager change is one such edit sent through the general function, so both take
 * the same path, and an edit or save that fails returns before the scheduler is touched.
 */
#include "agents/schedule_edit.h"

#include <fmt/format.h>

#include <utility>

#include "agents/init.h"
#include "core/ids.h"
#include "core/try.h"

namespace velk::agents {

boost::asio::awaitable<std::expected<WorkspaceConfig, std::string>> update_workspace_and_schedule(
    std::shared_ptr<workspaces::WorkspaceServices> services, SharedScheduler scheduler,
    std::string workspace_id, workspaces::ConfigEdit edit,
    std::optional<std::string> removed_agent_id) {
  // The refresh is part of the edit handed to the save, so it works on the already edited
  // configuration and its result is stored with it.
  workspaces::ConfigEdit refreshed =
      [edit = std::move(edit)](WorkspaceConfig& config) -> std::expected<void, std::string> {
    VELK_TRY_VOID(edit(config));
    init::refresh_schedule_halted_reason(config);
    return {};
  };
  VELK_CO_TRY(auto saved, co_await workspaces::update_workspace_config(
                              std::move(services), std::move(workspace_id), std::move(refreshed)));
  co_await init::follow_workspace_schedule(std::move(scheduler), saved,
                                           std::move(removed_agent_id));
  co_return saved;
}

boost::asio::awaitable<std::expected<void, std::string>> set_workspace_default_agent_id(
    std::shared_ptr<workspaces::WorkspaceServices> services, SharedScheduler scheduler,
    std::string workspace_id, std::string agent_id) {
  workspaces::ConfigEdit edit =
      [agent_id](WorkspaceConfig& config) -> std::expected<void, std::string> {
    // Checked on the configuration being edited, so an unknown id leaves default_agent_id and
    // updated_at as they were.
    if (!config.find_agent(agent_id))
      return std::unexpected(fmt::format("Workspace agent assignment not found: {}", agent_id));
    config.default_agent_id = agent_id;
    config.updated_at = now_ms();
    return {};
  };
  VELK_CO_TRY_VOID(co_await update_workspace_and_schedule(
      std::move(services), std::move(scheduler), std::move(workspace_id), std::move(edit)));
  co_return std::expected<void, std::string>{};
}

}  // namespace velk::agents
