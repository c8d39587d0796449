// The workspace agent commands: the capabilities a new agent starts with.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

// The ExecutionCapabilityConfig of config::workspace_config::default_agent_execution,
// which the new-agent form starts from; reads no state and cannot fail.
boost::asio::awaitable<CallResult> workspace_agent_default_execution(AppHandle app, Args args);

}  // namespace velk::commands
