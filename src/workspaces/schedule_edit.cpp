/*
 * Wraps a caller's edit so that the schedule's halted reason is recomputed within the same save,
 * then lets the scheduler follow what was saved.
 */
#include "workspaces/schedule_edit.h"

#include <utility>

#include "agents/init.h"
#include "app/app_state.h"
#include "core/try.h"

namespace velk::workspaces {

boost::asio::awaitable<std::expected<WorkspaceConfig, std::string>> update_workspace_and_schedule(
    std::shared_ptr<AppState> state, std::string workspace_id, ConfigEdit edit,
    std::optional<std::string> removed_agent_id) {
  ConfigEdit refreshed = [edit = std::move(edit)](WorkspaceConfig& config) -> std::expected<void, std::string> {
    // A refused edit returns here, before the refresh.
    VELK_TRY_VOID(edit(config));
    agents::init::refresh_schedule_halted_reason(config);
    return {};
  };
  // Taken out first, because `state` is moved into the save below.
  auto scheduler = state->scheduler;
  VELK_CO_TRY(auto saved,
              co_await update_workspace_config(std::move(state), std::move(workspace_id), std::move(refreshed)));
  co_await agents::init::follow_workspace_schedule(std::move(scheduler), saved, std::move(removed_agent_id));
  co_return saved;
}

}  // namespace velk::workspaces
