// The workspace commands: making, forking and removing workspaces, the small
// settings edits, the roster and the manager's session, on the workspace
// services.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app/app.h"
#include "commands/args.h"
#include "core/codec.h"
#include "core/ipc.h"

namespace velk::commands {

struct WorkspaceForkRequest {
  std::string workspace_id;
  std::optional<std::string> title;   // none or blank: "{source title} (Fork)"
  std::optional<std::string> prompt;  // written into the fork's marker only
  VELK_RECORD(WorkspaceForkRequest, required("workspaceId", &T::workspace_id),
              optional("title", &T::title), optional("prompt", &T::prompt));
};

boost::asio::awaitable<CallResult> workspace_list_agents(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_default_agent(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_get_or_create_session(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_update_session_mcp(AppHandle app, Args args);

boost::asio::awaitable<CallResult> workspace_create(AppHandle app, Args args);
// A new workspace from an existing one: its configuration with fresh ids
// and the schedule off, its files without the source's own database,
// images and configuration, a fresh database and `.velk/memory/fork.md`
// telling its agents where it came from. Conversations, runs and tasks
// stay behind.
boost::asio::awaitable<CallResult> workspace_fork(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_delete(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_title(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_starred(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_mark_opened(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_provider(AppHandle app, Args args);
// The user has seen a task that asked for attention: both its
// acknowledgement and update times become now.
boost::asio::awaitable<CallResult> workspace_acknowledge_task(AppHandle app, Args args);

}  // namespace velk::commands
