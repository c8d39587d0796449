// The process's one MCP client manager: an entry for every MCP server of the
// global configuration, each keeping the connection and the tool list that
// were built from exactly that record. Start-up fills it once from the
// configuration it has just read; every configuration change of the MCP
// servers syncs it again. Start-up contacts no server: a connection is
// opened on first use and kept while it lives and its record is unchanged.
//
// Threads: the manager lives in the application state behind an rt::AsyncMutex, which is
// held only to sync or to find a server's entry (`server`), never while a
// server is waited for. An entry is shared: whoever found it connects,
// lists and calls through it without the manager's lock. Connecting and
// listing are single-flight per server (two runs discovering one server
// share one connection) and each has its time limit; tool calls go out side
// by side and end with their run's cancellation. So one hung server holds up
// only the callers that wait for that very server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/app_config.h"
#include "config/mcp_server.h"
#include "core/cancel.h"
#include "core/json.h"
#include "core/runtime.h"
#include "mcp/connection.h"
#include "mcp/tools.h"

namespace velk::mcp {

struct McpClientLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
  std::chrono::steady_clock::duration list_tools = std::chrono::seconds(30);
};

// One configured server. Held by the manager's map and, for the length of
// an operation, by whoever uses it.
class ManagedMcpServer {
 public:
  ManagedMcpServer(McpServerConfig config, McpClientLimits limits)
      : config_(std::move(config)), limits_(limits) {}

  // The record this entry (and so its connection) was built from.
  const McpServerConfig& config() const { return config_; }

  // The open connection (possibly dead), absent until the first connect.
  std::shared_ptr<ConnectedMcpServer> connection() const;
  // The server's tools as last listed; empty means not discovered yet.
  std::vector<ExternalMcpToolDefinition> tools() const;
  // For tests, which stand in a connection of their own.
  void set_state(std::shared_ptr<ConnectedMcpServer> connection,
                 std::vector<ExternalMcpToolDefinition> tools);

  // True when this call opened a new connection, false when a live one was
  // there. "MCP server is disabled: {}", "Timed out after {}s connecting to
  // MCP server `{}`", a connect failure, or "MCP server not found: {}" when
  // a sync dropped the entry meanwhile. A failure changes nothing.
  boost::asio::awaitable<std::expected<bool, std::string>> ensure_connected();

  // The tools, listed once per connection (all pages, within the listing
  // limit: "Timed out after {}s listing tools for MCP server `{}`"). A
  // server without tools is listed again at every call.
  boost::asio::awaitable<std::expected<std::vector<ExternalMcpToolDefinition>, std::string>>
  ensure_tools_discovered();

  // One "tools/call" over the current connection (see
  // ConnectedMcpServer::call_tool); "MCP server not connected: {}" without
  // one.
  boost::asio::awaitable<std::expected<Json, std::string>> call_tool(std::string name,
                                                                     std::optional<Json> arguments,
                                                                     rt::CancellationToken cancel,
                                                                     ProgressSink progress = {});

  // The entry left the configuration (or its record changed): its
  // connection is closed now, even while callers still hold the entry.
  void retire();

 private:
  McpServerConfig config_;
  McpClientLimits limits_;
  mutable std::mutex mu_;
  std::shared_ptr<ConnectedMcpServer> connection_;  // guarded by mu_
  std::vector<ExternalMcpToolDefinition> tools_;    // guarded by mu_
  bool retired_ = false;                            // guarded by mu_
  rt::AsyncMutex discovery_;  // one connect or listing of this server at a time
  // Armed by the first connect (under discovery_): at the run time's
  // shutdown the entry retires, so that no server process outlives the
  // loop that reaps it, whoever still holds the entry. Last, so that it
  // goes first.
  bool shutdown_armed_ = false;  // guarded by discovery_
  rt::CancelRegistration on_shutdown_;
};

// A tool as one request offers it.
struct OfferedMcpTool {
  std::string name;
  ExternalMcpToolDefinition tool;
};

// A selected server that offered no tools to a request: not configured any
// more, not reachable, or its listing failed. `name` is the configured
// name (the id when the server is unknown); `error` is bounded, as a peer
// writes it.
struct UnreachableMcpServer {
  std::string id;
  std::string name;
  std::string error;
  bool operator==(const UnreachableMcpServer&) const = default;
};

// The tools a request offers, and the selected servers that gave none.
struct McpToolListing {
  std::vector<OfferedMcpTool> tools;
  std::vector<UnreachableMcpServer> unreachable;
};

// What a call's name resolved to.
struct McpToolTarget {
  std::string server_id;
  std::string tool_name;            // as the server knows it
  std::string qualified_tool_name;  // as the caller named it (a bare name qualified)
};

class McpClientManager {
 public:
  // Keyed by server id; iteration order means nothing.
  std::unordered_map<std::string, std::shared_ptr<ManagedMcpServer>> servers;
  // The limits new entries get (tests shorten them).
  McpClientLimits limits;

  // Rebuilds `servers` from the configuration's MCP server list. An entry
  // whose record is unchanged, field for field and times included, keeps its
  // connection and tools; any other listed server gets a fresh unconnected
  // entry; unlisted servers are dropped, and their connections closed.
  // With one id listed twice the later record wins, unconnected.
  void sync_from_config(const AppConfig& config);

  // The entry of `id`, or "MCP server not found: {}".
  std::expected<std::shared_ptr<ManagedMcpServer>, std::string> find(const std::string& id) const;

  // The same, taking the manager's lock only for the lookup.
  static boost::asio::awaitable<std::expected<std::shared_ptr<ManagedMcpServer>, std::string>>
  server(rt::AsyncGuarded<McpClientManager>& manager, std::string id);

  // The tools of the servers, one after the other in the given order, under
  // names of at most `max_name_length` characters. A server that cannot be
  // found, connected or listed is left out with the warning "Failed to
  // discover MCP server tools"; a name an earlier server already offers
  // (an id listed twice, two ids with one prefix) is not offered again,
  // as its calls would reach the earlier one.
  static boost::asio::awaitable<std::vector<OfferedMcpTool>> list_tools_for_servers(
      rt::AsyncGuarded<McpClientManager>& manager, std::vector<std::string> server_ids,
      std::size_t max_name_length = kMaxToolNameLength);

  // The same, also naming each server that was left out, once, in the
  // given order: the user is told which of the chosen servers is missing.
  static boost::asio::awaitable<McpToolListing> list_tools_reporting(
      rt::AsyncGuarded<McpClientManager>& manager, std::vector<std::string> server_ids,
      std::size_t max_name_length = kMaxToolNameLength);

  // The server and tool behind a name a model called, among the allowed
  // servers (whose order breaks ties): a qualified or offered name goes to
  // the first allowed server of its prefix, a bare name to the one allowed
  // server that lists it. Discovers (and so connects) the servers it looks
  // at; their failures are answered unchanged.
  static boost::asio::awaitable<std::expected<McpToolTarget, std::string>> resolve_tool_target(
      rt::AsyncGuarded<McpClientManager>& manager,
      const std::vector<std::string>& allowed_server_ids, const std::string& name);

  // One call of an external tool for a run: resolved, its arguments (null or
  // an object) sent with "tools/call", progress logged, and the answer
  // normalised (see normalize_call_tool_result). Ends when `cancel` fires.
  static boost::asio::awaitable<std::expected<Json, std::string>> execute_tool(
      rt::AsyncGuarded<McpClientManager>& manager, Json arguments,
      std::vector<std::string> allowed_server_ids, std::string name, rt::CancellationToken cancel);
};

}  // namespace velk::mcp
