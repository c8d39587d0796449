#pragma once

// A workspace's configuration edited so that its schedule follows: the
// roster and schedule commands save through here.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agents/scheduler.h"
#include "config/workspace_config.h"
#include "workspaces/config.h"

namespace velk::agents {

// One saved change of a workspace's roster or schedule that the scheduler
// follows: `edit`, then the halted reason refreshed, saved, and the saved
// configuration applied (init::follow_workspace_schedule).
boost::asio::awaitable<std::expected<WorkspaceConfig, std::string>> update_workspace_and_schedule(
    std::shared_ptr<workspaces::WorkspaceServices> services, SharedScheduler scheduler,
    std::string workspace_id, workspaces::ConfigEdit edit,
    std::optional<std::string> removed_agent_id = std::nullopt);

// Makes another agent the manager; the schedule moves to it at once.
// Errors: "Workspace not found: {}", "Workspace agent assignment not found:
// {}", those of the edit path.
boost::asio::awaitable<std::expected<void, std::string>> set_workspace_default_agent_id(
    std::shared_ptr<workspaces::WorkspaceServices> services, SharedScheduler scheduler,
    std::string workspace_id, std::string agent_id);

}  // namespace velk::agents
