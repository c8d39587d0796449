/*
 * Builds the record of a new server, copying one clock reading into both times so that they match.
 */
#include "config/mcp_server.h"

#include "core/ids.h"

namespace velk {

McpServerConfig McpServerConfig::create(std::string name, McpServerTransport transport) {
  McpServerConfig out;
  out.id = new_uuid();
  out.name = std::move(name);
  out.transport = std::move(transport);
  out.created_at = rfc3339_now();
  out.updated_at = out.created_at;
  return out;
}

}  // namespace velk
