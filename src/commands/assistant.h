// The assistant's backend commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/command.h"

namespace velk::commands {

// Hands the user's answer to the ask_user call waiting under `pendingId`.
boost::asio::awaitable<CallResult> assistant_submit_user_input(AppHandle app, Args args);

// Stores a user message and starts a run for it, or queues it behind the
// session's active run (or with its backlog). Answers once the run is
// queued: {session, message, run?, queued}.
boost::asio::awaitable<CallResult> assistant_send_message(AppHandle app, Args args);

// Stops a run: through its task when one is alive, else by storing it
// cancelled. A finished run is answered unchanged.
boost::asio::awaitable<CallResult> assistant_cancel_run(AppHandle app, Args args);
// A fresh run of the run's session on the named connection.
boost::asio::awaitable<CallResult> assistant_retry_run(AppHandle app, Args args);

// Change or withdraw a message still waiting in the follow-up queue.
boost::asio::awaitable<CallResult> assistant_edit_queued_message(AppHandle app, Args args);
boost::asio::awaitable<CallResult> assistant_delete_queued_message(AppHandle app, Args args);

}  // namespace velk::commands
