// The workspace commands: making and removing workspaces, the small settings
// edits, the roster and the manager's session, on the workspace services.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

boost::asio::awaitable<CallResult> workspace_list_agents(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_default_agent(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_get_or_create_session(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_update_session_mcp(AppHandle app, Args args);

boost::asio::awaitable<CallResult> workspace_create(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_delete(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_title(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_starred(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_mark_opened(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_provider(AppHandle app, Args args);

}  // namespace velk::commands
