#include "assistant/engine/mcp_tools.h"

namespace velk::assistant::engine::mcp_tools {

boost::asio::awaitable<std::vector<tools::ToolDefinition>> list_tools_for_servers(
    rt::AsyncGuarded<mcp::McpClientManager>& manager, std::vector<std::string> server_ids,
    std::size_t max_name_length) {
  auto offered = co_await mcp::McpClientManager::list_tools_for_servers(manager, std::move(server_ids), max_name_length);
  std::vector<tools::ToolDefinition> out;
  out.reserve(offered.size());
  for (auto& entry : offered) out.push_back(entry.tool.to_tool_definition(std::move(entry.name)));
  co_return out;
}

}  // namespace velk::assistant::engine::mcp_tools
