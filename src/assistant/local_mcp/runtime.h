// The application's own MCP server, one per process, through which the
// agent CLIs call the application's tools. A CLI turn binds its run to a
// fresh bearer token and hands the CLI the server's URL and that token;
// every request carrying the token is served in that run's context, and the
// token stops working when the turn drops its guard.
//
// Threads: `ensure_started` is serialised by the slot's async mutex; the
// binding map is behind a plain read/write lock held for one map operation
// and never across a wait. Requests run as tasks on the run time.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "app/app.h"
#include "assistant/local_mcp/transport.h"
#include "assistant/records/tool_definition.h"
#include "assistant/tools/context.h"
#include "core/cancel.h"

namespace velk::db {
class Pool;
}

namespace velk::assistant::local_mcp {

// What a bound run shares with the tool calls that reach it over MCP. Copies
// share the run's lists and tokens.
struct ToolBinding {
  std::string session_id;
  std::string run_id;
  std::shared_ptr<db::Pool> pool;
  // The run's token: the run registry cancels the run through it.
  rt::CancellationToken cancel;
  // The run-lived lists every tool call of the turn adds to and reads.
  tools::RunLists lists;
};

struct BoundRun {
  ToolBinding binding;
  // The binding's own token, cancelled when the turn drops its guard.
  rt::CancellationToken cancel;
};

// The bearer-token map and the transport whose sessions a token opened.
struct Bindings {
  mutable std::shared_mutex mutex;
  std::map<std::string, BoundRun, std::less<>> runs;
  std::weak_ptr<Transport> transport;
};

// Owned by the turn while its run is live; dropping it ends the binding:
// calls in flight end first, then the token is refused.
class BindingGuard {
 public:
  BindingGuard(std::string token, std::shared_ptr<Bindings> bindings, rt::CancellationToken cancel);
  BindingGuard(BindingGuard&& other) noexcept = default;
  BindingGuard& operator=(BindingGuard&& other) noexcept;
  BindingGuard(const BindingGuard&) = delete;
  BindingGuard& operator=(const BindingGuard&) = delete;
  ~BindingGuard();

  const std::string& token() const { return token_; }

 private:
  void release();

  std::string token_;
  std::shared_ptr<Bindings> bindings_;
  rt::CancellationToken cancel_;
};

class LocalMcpRuntime {
 public:
  LocalMcpRuntime(AppHandle app, std::string base_url, rt::CancellationToken shutdown,
                  std::shared_ptr<Bindings> bindings);

  const AppHandle& app_handle() const { return app_; }
  // "http://127.0.0.1:<port>/mcp".
  const std::string& base_url() const { return base_url_; }
  const rt::CancellationToken& shutdown() const { return shutdown_; }

  // Registers the run under a new random token. Cannot fail.
  BindingGuard bind_run(ToolBinding binding) const;

  // The run bound to the request's bearer token (a copy sharing its lists
  // and tokens), or the JSON-RPC error: -32600 "missing bearer token for
  // VELK MCP request" / "invalid bearer token for VELK MCP request".
  std::expected<BoundRun, RpcError> binding_from_request(const RequestContext& context) const;
  std::expected<BoundRun, RpcError> binding_from_head(const HttpHead* head) const;

  // False once the server task has ended (or its run time was stopped).
  bool serving() const { return serving_->load(); }

 private:
  friend boost::asio::awaitable<std::expected<std::shared_ptr<LocalMcpRuntime>, std::string>>
  ensure_started(const AppHandle& app);

  AppHandle app_;
  std::string base_url_;
  rt::CancellationToken shutdown_;
  std::shared_ptr<Bindings> bindings_;
  std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(true);
};

inline constexpr std::string_view kMissingBearer = "missing bearer token for VELK MCP request";
inline constexpr std::string_view kInvalidBearer = "invalid bearer token for VELK MCP request";

// The process's server, started on first use: "Failed to bind local MCP
// server: {}", "Failed to read local MCP server address: {}". A server whose
// task has ended is replaced, so later runs get tools again.
boost::asio::awaitable<std::expected<std::shared_ptr<LocalMcpRuntime>, std::string>> ensure_started(
    const AppHandle& app);

// The token of a request's `Authorization` value ("Bearer <token>", the
// token trimmed), or nothing when the value does not carry one.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// A tool as an MCP tool record: name, title, description, inputSchema (an
// object, else {}), annotations {"openWorldHint": true}; keys sorted.
Json tool_definition_to_mcp(tools::ToolDefinition definition);

}  // namespace velk::assistant::local_mcp
