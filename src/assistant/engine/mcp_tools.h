// The tools of a session's MCP servers, as the turn engine offers them to
// the model. The MCP client is not connected yet, so no server offers any
// tool; the engine already takes the manager's lock the way the client
// will need it, for the listing only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "assistant/tools/definition.h"
#include "mcp/client_manager.h"

namespace velk::assistant::engine::mcp_tools {

// Appends the tools of each listed server (unknown and failing servers are
// skipped). Called with the manager locked.
boost::asio::awaitable<void> list_tools_for_servers(mcp::McpClientManager& manager,
                                                    const std::vector<std::string>& server_ids,
                                                    std::vector<tools::ToolDefinition>& out);

}  // namespace velk::assistant::engine::mcp_tools
