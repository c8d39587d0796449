// The manual compaction command: the user's request to summarise a
// session's older history between runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "commands/command.h"

namespace velk::commands {

// Compacts the session's history with the summariser of `connectionId`,
// refusing while a run of the session is active. Answers the stored
// compaction and its summary message, or `{}` when there was nothing to
// compact.
boost::asio::awaitable<CallResult> assistant_compact_session(AppHandle app, Args args);

}  // namespace velk::commands
