/*
 * Forwards to the application state's own pool lookup, so that callers need only a forward
 * declaration of AppState.
 */
#include "workspaces/database.h"

#include <utility>

#include "app/app_state.h"

namespace velk::workspaces {

boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>> open_workspace_pool(
    std::shared_ptr<AppState> state, std::string workspace_id) {
  co_return co_await state->workspace_db(std::move(workspace_id));
}

}  // namespace velk::workspaces
