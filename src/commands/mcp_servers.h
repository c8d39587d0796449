// The MCP server commands: list, read, create, update and delete the
// servers of the global configuration, disconnect an OAuth server, and the
// catalogue of hosted servers; with the supporting functions the OAuth
// login commands share.
//
// Secrets travel only inward (mcp/secrets.h): create and update write them
// to the keyring, the configuration names only their accounts, and every
// answer is a view record (mcp/server_views.h) without them. Entries a
// change stops naming are cleared only after its configuration was saved.
//
// Threads and locks: every change runs its keyring calls and its save on
// the blocking pool under the state's `mcp_records` (mcp/server_records.h),
// so two changes never interleave their keyring writes; the configuration
// manager's own lock is held for one manager call at a time, never across a
// keyring call. The read commands build their views (keyring reads) on the blocking pool too
// (the table marks them kOffMain). After each successful change the client
// manager is re-synced from a copy of the configuration: the records' lock
// and the manager's lock are never held together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "commands/args.h"
#include "config/mcp_server.h"
#include "core/ipc.h"

namespace velk {
struct AppState;
}

namespace velk::commands {

CallResult get_mcp_servers(const AppHandle& app, const Args& args);
CallResult get_mcp_server(const AppHandle& app, const Args& args);
CallResult get_mcp_server_catalog(const AppHandle& app, const Args& args);

boost::asio::awaitable<CallResult> create_mcp_server(AppHandle app, Args args);
boost::asio::awaitable<CallResult> update_mcp_server(AppHandle app, Args args);
boost::asio::awaitable<CallResult> delete_mcp_server(AppHandle app, Args args);
boost::asio::awaitable<CallResult> disconnect_mcp_oauth(AppHandle app, Args args);
// The OAuth login: start (a pending login with its loopback listener and
// authorization URL), cancel, and finish (waits for the browser's
// redirect, exchanges the code, writes the server).
boost::asio::awaitable<CallResult> start_mcp_oauth_login(AppHandle app, Args args);
boost::asio::awaitable<CallResult> cancel_mcp_oauth_login(AppHandle app, Args args);
boost::asio::awaitable<CallResult> finish_mcp_oauth_login(AppHandle app, Args args);

namespace mcp_servers {

// Brings the client manager in line with the configuration; only logs.
boost::asio::awaitable<void> sync_mcp_client_manager(std::shared_ptr<AppState> state);

// Removes the server from every workspace agent's selection, stopping at
// the first workspace that cannot be changed.
boost::asio::awaitable<std::expected<void, std::string>> sweep_workspace_agent_mcp_ids(
    std::shared_ptr<AppState> state, std::string server_id);

// For a stdio server whose program cannot be found. Runs host probes:
// blocking.
std::optional<std::string> stdio_binary_warning(const McpServerTransport& transport);

// The trimmed text of an http or https URL: "HTTP MCP server URL is
// required", "Invalid MCP server URL: {}", "MCP OAuth requires an HTTP or
// HTTPS URL, got scheme `{}`".
std::expected<std::string, std::string> validate_http_url(std::string_view url);

// Trimmed, or nothing when absent or blank.
std::optional<std::string> non_empty_opt(const std::optional<std::string>& text);

}  // namespace mcp_servers

}  // namespace velk::commands
