// One open MCP client connection: a JSON-RPC 2.0 session over a transport
// (a stdio child's standard input and output, or streamable HTTP), with the
// handler that answers what the server asks on its own.
//
// A connection is shared: the manager keeps it, and every request in flight
// holds it too, so requests of several runs go out side by side. It is dead
// once its transport has ended (the process exited, the HTTP session was
// lost or its server became unreachable, or it was closed); requests then
// fail at once and the manager replaces it on next use.
//
// Threads: any worker. Dropping the last holder closes the transport and
// kills a stdio server's process group.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/mcp_server.h"
#include "core/cancel.h"
#include "core/json.h"
#include "core/runtime.h"
#include "mcp/client_handler.h"

namespace velk::mcp {

// What the client sends in "initialize".
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
// Versions a server may answer instead, all of which this client speaks.
bool known_protocol_version(std::string_view version);

// A way of carrying messages. It hands every incoming message to `deliver`
// and reports its end once through `ended`; neither is called after close().
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void start(std::function<void(Json)> deliver, std::function<void(std::string)> ended) = 0;
  // Sends one message. For HTTP the answer to a request may arrive on the
  // response to this send, which `cancel` then also ends.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(
      Json message, rt::CancellationToken cancel) = 0;
  // After a successful initialize (HTTP sends it as a header).
  virtual void set_protocol_version(std::string) {}
  virtual void close() = 0;
  virtual std::optional<pid_t> pid() const { return std::nullopt; }
};

class ConnectedMcpServer : public std::enable_shared_from_this<ConnectedMcpServer> {
 public:
  // Starts the session over `transport`; `initialize` follows separately.
  static std::shared_ptr<ConnectedMcpServer> start(std::unique_ptr<Transport> transport);
  ~ConnectedMcpServer();
  ConnectedMcpServer(const ConnectedMcpServer&) = delete;
  ConnectedMcpServer& operator=(const ConnectedMcpServer&) = delete;

  bool dead() const;
  // Why it died ("connection closed" when nobody said).
  std::string end_reason() const;
  void close(std::string reason = "connection closed");

  // The handshake: "initialize" with kProtocolVersion and no capabilities,
  // then "notifications/initialized". A server answering another version
  // this client knows is accepted.
  boost::asio::awaitable<std::expected<void, std::string>> initialize(rt::CancellationToken cancel);

  // One request: its result, or the error's text (the server's error as
  // "MCP error -32601: message", a dead connection's reason, "cancelled").
  boost::asio::awaitable<std::expected<Json, std::string>> request(std::string method, Json params,
                                                                   rt::CancellationToken cancel);
  boost::asio::awaitable<std::expected<void, std::string>> notify(std::string method, Json params);

  // Every tool record of "tools/list", all pages in order; the error text
  // is "Failed to list MCP tools: {}".
  boost::asio::awaitable<std::expected<std::vector<Json>, std::string>> list_all_tools(
      rt::CancellationToken cancel);

  // "tools/call" with a fresh progress token; while it waits, progress
  // notifications under that token go to `progress` (when given). The
  // server's result as it came (an "isError" result is a result), or
  // "Failed to call MCP tool `{}`: {}". No limit of its own: it ends when
  // `cancel` fires, without telling the server.
  boost::asio::awaitable<std::expected<Json, std::string>> call_tool(std::string name,
                                                                     std::optional<Json> arguments,
                                                                     rt::CancellationToken cancel,
                                                                     ProgressSink progress = {});

  const std::string& protocol_version() const { return protocol_version_; }
  const std::shared_ptr<ProgressMap>& progress() const { return progress_; }
  // The stdio server's process (its group leader).
  std::optional<pid_t> pid() const { return transport_->pid(); }

  explicit ConnectedMcpServer(std::unique_ptr<Transport> transport);

 private:
  void on_message(Json message);
  void on_ended(std::string reason);
  void answer(Json id, RpcAnswer result);

  std::unique_ptr<Transport> transport_;
  std::shared_ptr<ProgressMap> progress_ = std::make_shared<ProgressMap>();
  VelkMcpClientHandler handler_{progress_};
  std::string protocol_version_;
  std::atomic<std::int64_t> next_id_{1};

  mutable std::mutex mu_;
  bool dead_ = false;                                             // guarded by mu_
  std::string end_reason_;                                        // guarded by mu_
  std::map<std::int64_t, rt::OneshotSender<RpcAnswer>> pending_;  // guarded by mu_
};

// Opens a connection to the server of `config` and performs the handshake;
// the error texts are the sentences the user sees ("Failed to spawn stdio
// MCP server ..."). No time limit of its own: `cancel` ends an attempt
// (and kills a child already started).
boost::asio::awaitable<std::expected<std::shared_ptr<ConnectedMcpServer>, std::string>>
connect_server(McpServerConfig config, rt::CancellationToken cancel);

// Whether `url` may carry credentials: https, or http to a loopback host,
// judged on the host as curl itself reads it. An error sentence when the
// URL is not http or https at all.
std::expected<bool, std::string> url_may_carry_credentials(const std::string& url);

}  // namespace velk::mcp
