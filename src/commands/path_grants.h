// The path-grant commands: the pending requests' counts and list, and the
// user's answer to one request, checked to only narrow what was asked, with
// an allow-always grant saved into the requesting agent's filesystem grants.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "assistant/approvals/registry.h"
#include "commands/command.h"
#include "config/execution.h"

namespace velk {
struct AppState;
}

namespace velk::commands {

// The decision, with its path lexically normalised, when it asks for no more
// than the request: its path is the requested path or lies inside it, also
// once links are followed, and it gives no more access than was asked.
// Reads the file system (the links): call it off the run time's workers.
std::expected<assistant::approvals::PathGrantDecision, std::string>
validate_decision_against_request(const assistant::approvals::PathGrantRequest& request,
                                  assistant::approvals::PathGrantDecision decision);

// Saves the grant into the agent's filesystem grants with an approval origin
// in one locked edit of the workspace's configuration (saved even when the
// grant was there already), then refreshes the index entry. Errors:
// "Workspace not found: {}", "Cannot persist path grant: workspace agent not
// found for id `{}`", the file's load or save text, "Workspace index lock
// error: {}".
boost::asio::awaitable<std::expected<void, std::string>> persist_grant_to_agent(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string agent_id,
    std::string path, FilesystemPathAccess access, std::string reason);

boost::asio::awaitable<CallResult> list_pending_path_grant_counts(AppHandle app, Args args);
boost::asio::awaitable<CallResult> list_pending_path_grant_requests(AppHandle app, Args args);
boost::asio::awaitable<CallResult> submit_path_grant_decision(AppHandle app, Args args);

}  // namespace velk::commands
