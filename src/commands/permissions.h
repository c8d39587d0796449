// The shell-approval commands: the pending requests' counts and list, and
// the user's decisions on one request, with its always-decisions saved into
// the requesting agent's shell policy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "config/workspace_config.h"

namespace velk {
struct AppState;
}

namespace velk::commands {

// Appends the always-decisions' prefixes to the agent's allowed and blocked
// command prefixes in one locked edit of the workspace's configuration (the
// file is saved even when nothing was new), then refreshes the index entry.
// Without an always-decision that carries a prefix nothing is read or
// written. Errors: "Workspace not found: {}", "Workspace agent not found:
// {}", the file's load or save text, "Workspace index lock error: {}".
boost::asio::awaitable<std::expected<void, std::string>> persist_decisions_to_agent(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string agent_id,
    std::vector<SegmentDecision> decisions);

boost::asio::awaitable<CallResult> list_pending_permission_counts(AppHandle app, Args args);
boost::asio::awaitable<CallResult> list_pending_permission_requests(AppHandle app, Args args);
// One decision per segment of the request, in the request's order; a list
// of another length is refused and the request stays pending.
boost::asio::awaitable<CallResult> submit_permission_decision(AppHandle app, Args args);

}  // namespace velk::commands
