/*
 * Asks the MCP client manager for the tools of the chosen servers and converts each entry into a
 * tool definition under the name the listing gave it.
 */
#include "assistant/engine/mcp_tools.h"

namespace velk::assistant::engine::mcp_tools {

// The manager is held by reference across the suspension, so it must outlive the awaitable.
boost::asio::awaitable<std::vector<tools::ToolDefinition>> list_tools_for_servers(
    rt::AsyncGuarded<mcp::McpClientManager>& manager, std::vector<std::string> server_ids,
    std::size_t max_name_length) {
  auto offered = co_await mcp::McpClientManager::list_tools_for_servers(
      manager, std::move(server_ids), max_name_length);
  std::vector<tools::ToolDefinition> out;
  out.reserve(offered.size());
  for (auto& entry : offered) out.push_back(entry.tool.to_tool_definition(std::move(entry.name)));
  co_return out;
}

boost::asio::awaitable<OfferedTools> list_tools_reporting(
    rt::AsyncGuarded<mcp::McpClientManager>& manager, std::vector<std::string> server_ids) {
  auto listing =
      co_await mcp::McpClientManager::list_tools_reporting(manager, std::move(server_ids));
  OfferedTools out;
  out.tools.reserve(listing.tools.size());
  for (auto& entry : listing.tools)
    out.tools.push_back(entry.tool.to_tool_definition(std::move(entry.name)));
  // Passed on unchanged, so a caller can tell servers without tools from servers never selected.
  out.unreachable = std::move(listing.unreachable);
  co_return out;
}

}  // namespace velk::assistant::engine::mcp_tools
