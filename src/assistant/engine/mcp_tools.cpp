#include "assistant/engine/mcp_tools.h"

namespace velk::assistant::engine::mcp_tools {

boost::asio::awaitable<void> list_tools_for_servers(mcp::McpClientManager&,
                                                    const std::vector<std::string>&,
                                                    std::vector<tools::ToolDefinition>&) {
  co_return;
}

}  // namespace velk::assistant::engine::mcp_tools
