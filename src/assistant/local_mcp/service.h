// The request handler of the own MCP server, one per MCP session. It keeps
// nothing between requests: every tools/list and tools/call looks its
// binding up again, and every tools/list reloads the session.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/local_mcp/runtime.h"
#include "assistant/local_mcp/transport.h"

namespace velk::assistant::local_mcp {

inline constexpr std::string_view kInstructions =
    "Use only these VELK MCP tools. Do not use CLI-native filesystem or shell tools.";

class VelkMcpService final : public SessionHandler {
 public:
  explicit VelkMcpService(std::shared_ptr<const LocalMcpRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<std::expected<Json, RpcError>> request(std::string method, Json params,
                                                                RequestContext context) override;
  boost::asio::awaitable<void> notification(std::string method, Json params,
                                            RequestContext context) override;

  // The client's initialize parameters, as first received.
  std::optional<Json> peer_info() const;

 private:
  boost::asio::awaitable<std::expected<Json, RpcError>> list_tools(const RequestContext& context);
  boost::asio::awaitable<std::expected<Json, RpcError>> call_tool(Json params,
                                                                  RequestContext context);

  std::shared_ptr<const LocalMcpRuntime> runtime_;
  mutable std::mutex mutex_;
  std::optional<Json> peer_info_;
};

}  // namespace velk::assistant::local_mcp
