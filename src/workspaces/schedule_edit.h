#pragma once

// A workspace's configuration edited so that its schedule follows: the
// roster and schedule commands save through here.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/workspace_config.h"
#include "workspaces/config.h"

namespace velk {
struct AppState;
}

namespace velk::workspaces {

// One saved change of a workspace's roster or schedule that the scheduler
// follows: `edit`, then the halted reason refreshed, saved, and the saved
// configuration applied (agents::init::follow_workspace_schedule).
boost::asio::awaitable<std::expected<WorkspaceConfig, std::string>> update_workspace_and_schedule(
    std::shared_ptr<AppState> state, std::string workspace_id, ConfigEdit edit,
    std::optional<std::string> removed_agent_id = std::nullopt);

}  // namespace velk::workspaces
