// The tools of a session's MCP servers, as the turn engine and the own MCP
// server offer them to a model.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "assistant/records/tool_definition.h"
#include "core/runtime.h"
#include "mcp/client_manager.h"

namespace velk::assistant::engine::mcp_tools {

// The tools of each listed server, in order, named in at most
// `max_name_length` characters (failing servers are skipped with a
// warning). The manager's lock is taken only to find each server, never
// while one is waited for.
boost::asio::awaitable<std::vector<tools::ToolDefinition>> list_tools_for_servers(
    rt::AsyncGuarded<mcp::McpClientManager>& manager, std::vector<std::string> server_ids,
    std::size_t max_name_length = mcp::kMaxToolNameLength);

// The tools as above, and the selected servers that offered none.
struct OfferedTools {
  std::vector<tools::ToolDefinition> tools;
  std::vector<mcp::UnreachableMcpServer> unreachable;
};
boost::asio::awaitable<OfferedTools> list_tools_reporting(
    rt::AsyncGuarded<mcp::McpClientManager>& manager, std::vector<std::string> server_ids);

}  // namespace velk::assistant::engine::mcp_tools
