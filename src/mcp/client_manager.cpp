#include "mcp/client_manager.h"

#include <utility>

namespace velk::mcp {

void McpClientManager::sync_from_config(const AppConfig& config) {
  std::unordered_map<std::string, ManagedMcpServer> next;
  for (const auto& record : config.mcp_servers) {
    // Taken out even when it does not match, so that a second occurrence of
    // the id finds nothing to keep and starts fresh.
    auto old = servers.extract(record.id);
    if (!old.empty() && old.mapped().config == record) {
      next.insert_or_assign(record.id, std::move(old.mapped()));
    } else {
      next.insert_or_assign(record.id, ManagedMcpServer{.connection = std::nullopt, .config = record, .tools = {}});
    }
  }
  // What is left of the old map (servers no longer listed) goes here.
  servers = std::move(next);
}

}  // namespace velk::mcp
