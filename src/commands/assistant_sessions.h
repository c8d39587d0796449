// The assistant commands that work on sessions as a whole (create, get,
// list, delete), read a session's history (message pages, whole lists of
// messages, runs and tool calls), and tell whether a connection takes
// images. None of them starts, cancels or queues a run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/command.h"

namespace velk::commands {

// A session in the workspace its context names, optionally continuing a
// parent session of that workspace; announces it with session_created.
boost::asio::awaitable<CallResult> assistant_create_session(AppHandle app, Args args);
// The session, or null when no workspace holds it.
boost::asio::awaitable<CallResult> assistant_get_session(AppHandle app, Args args);
// Every workspace's sessions, most recently updated first.
boost::asio::awaitable<CallResult> assistant_list_sessions(AppHandle app, Args args);
// The session with everything stored under it and the image files only it
// referenced; refused while one of its runs is active.
boost::asio::awaitable<CallResult> assistant_delete_session(AppHandle app, Args args);

// One page of a session's history, newest first by pages, oldest first
// within a page, optionally continuing into the sessions it continues.
boost::asio::awaitable<CallResult> assistant_load_session_messages_page(AppHandle app, Args args);
boost::asio::awaitable<CallResult> assistant_load_session_messages(AppHandle app, Args args);
boost::asio::awaitable<CallResult> assistant_list_runs(AppHandle app, Args args);
boost::asio::awaitable<CallResult> assistant_list_tool_calls(AppHandle app, Args args);

boost::asio::awaitable<CallResult> assistant_connection_supports_images(AppHandle app, Args args);

}  // namespace velk::commands
