#include "commands/workspace_agents.h"

#include "config/execution.h"
#include "core/codec.h"

namespace velk::commands {

boost::asio::awaitable<CallResult> workspace_agent_default_execution(AppHandle, Args) {
  co_return json::to_value(config::workspace_config::default_agent_execution());
}

}  // namespace velk::commands
