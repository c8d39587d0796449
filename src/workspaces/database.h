// A known workspace's open database pool for the code that holds the
// application state only by name (the agent runner): the state's own pool,
// opened and attached on first use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

namespace velk {
struct AppState;
}
namespace velk::db {
class Pool;
}

namespace velk::workspaces {

// AppState::workspace_db: "Workspace index lock error: {}", "Workspace {}
// not found", or the open's own text.
boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>> open_workspace_pool(
    std::shared_ptr<AppState> state, std::string workspace_id);

}  // namespace velk::workspaces
