// The assistant's backend commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/command.h"

namespace velk::commands {

// Hands the user's answer to the ask_user call waiting under `pendingId`.
boost::asio::awaitable<CallResult> assistant_submit_user_input(AppHandle app, Args args);

}  // namespace velk::commands
