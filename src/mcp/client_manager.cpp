#include "mcp/client_manager.h"

#include <utility>

#include <fmt/format.h>

namespace velk::mcp {

namespace asio = boost::asio;

namespace {

// Whole seconds for the time-out texts (tests use shorter limits).
long long seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Cancels `token` once `limit` has passed unless `done` fires first.
void arm_limit(std::chrono::steady_clock::duration limit, rt::CancellationToken token, rt::CancellationToken done) {
  auto timer = [](std::chrono::steady_clock::duration limit, rt::CancellationToken token,
                  rt::CancellationToken done) -> asio::awaitable<void> {
    if (!co_await rt::sleep(limit, done)) token.cancel();
  };
  auto task = timer(limit, std::move(token), std::move(done));
  rt::spawn(std::move(task), "MCP time limit");
}

}  // namespace

std::shared_ptr<ConnectedMcpServer> ManagedMcpServer::connection() const {
  std::lock_guard lock(mu_);
  return connection_;
}

std::vector<Json> ManagedMcpServer::tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

void ManagedMcpServer::set_state(std::shared_ptr<ConnectedMcpServer> connection, std::vector<Json> tools) {
  std::lock_guard lock(mu_);
  connection_ = std::move(connection);
  tools_ = std::move(tools);
}

void ManagedMcpServer::retire() {
  std::shared_ptr<ConnectedMcpServer> closing;
  {
    std::lock_guard lock(mu_);
    retired_ = true;
    closing = std::move(connection_);
    tools_.clear();
  }
  if (closing) closing->close();
}

asio::awaitable<std::expected<bool, std::string>> ManagedMcpServer::ensure_connected() {
  if (!config_.enabled) co_return std::unexpected(fmt::format("MCP server is disabled: {}", config_.name));
  auto guard = co_await discovery_.lock();
  {
    std::lock_guard lock(mu_);
    if (retired_) co_return std::unexpected(fmt::format("MCP server not found: {}", config_.id));
    if (connection_ && !connection_->dead()) co_return false;
  }
  rt::CancellationToken limit, done;
  arm_limit(limits_.connect, limit, done);
  auto attempt = co_await connect_server(config_, limit);
  done.cancel();
  if (!attempt) {
    if (limit.is_cancelled())
      co_return std::unexpected(fmt::format("Timed out after {}s connecting to MCP server `{}`",
                                            seconds_of(limits_.connect), config_.name));
    co_return std::unexpected(attempt.error());
  }
  std::shared_ptr<ConnectedMcpServer> old;
  {
    std::lock_guard lock(mu_);
    if (retired_) {
      (*attempt)->close();
      co_return std::unexpected(fmt::format("MCP server not found: {}", config_.id));
    }
    old = std::exchange(connection_, std::move(*attempt));
  }
  co_return true;
}

asio::awaitable<std::expected<std::vector<Json>, std::string>> ManagedMcpServer::ensure_tools_discovered() {
  auto connected = co_await ensure_connected();
  if (!connected) co_return std::unexpected(connected.error());
  auto guard = co_await discovery_.lock();
  std::shared_ptr<ConnectedMcpServer> connection;
  {
    std::lock_guard lock(mu_);
    if (retired_) co_return std::unexpected(fmt::format("MCP server not found: {}", config_.id));
    if (!*connected && !tools_.empty()) co_return tools_;
    connection = connection_;
  }
  if (!connection) co_return std::unexpected(fmt::format("MCP server not connected: {}", config_.name));
  rt::CancellationToken limit, done;
  arm_limit(limits_.list_tools, limit, done);
  auto listed = co_await connection->list_all_tools(limit);
  done.cancel();
  if (!listed) {
    if (limit.is_cancelled())
      co_return std::unexpected(fmt::format("Timed out after {}s listing tools for MCP server `{}`",
                                            seconds_of(limits_.list_tools), config_.name));
    co_return std::unexpected(listed.error());
  }
  std::lock_guard lock(mu_);
  if (!retired_ && connection_ == connection) tools_ = *listed;
  co_return std::move(*listed);
}

asio::awaitable<std::expected<Json, std::string>> ManagedMcpServer::call_tool(std::string name,
                                                                              std::optional<Json> arguments,
                                                                              rt::CancellationToken cancel,
                                                                              ProgressSink progress) {
  auto connection = this->connection();
  if (!connection) co_return std::unexpected(fmt::format("MCP server not connected: {}", config_.name));
  co_return co_await connection->call_tool(std::move(name), std::move(arguments), std::move(cancel),
                                           std::move(progress));
}

void McpClientManager::sync_from_config(const AppConfig& config) {
  std::unordered_map<std::string, std::shared_ptr<ManagedMcpServer>> next;
  std::vector<std::shared_ptr<ManagedMcpServer>> dropped;
  for (const auto& record : config.mcp_servers) {
    // Taken out even when it does not match, so that a second occurrence of
    // the id finds nothing to keep and starts fresh.
    auto old = servers.extract(record.id);
    if (!old.empty() && old.mapped()->config() == record) {
      next.insert_or_assign(record.id, std::move(old.mapped()));
      continue;
    }
    if (!old.empty()) dropped.push_back(std::move(old.mapped()));
    if (auto replaced = next.find(record.id); replaced != next.end()) dropped.push_back(replaced->second);
    next.insert_or_assign(record.id, std::make_shared<ManagedMcpServer>(record, limits));
  }
  // What is left of the old map: servers no longer listed.
  for (auto& [id, entry] : servers) dropped.push_back(std::move(entry));
  servers = std::move(next);
  for (auto& entry : dropped) entry->retire();
}

std::expected<std::shared_ptr<ManagedMcpServer>, std::string> McpClientManager::find(const std::string& id) const {
  auto it = servers.find(id);
  if (it == servers.end()) return std::unexpected(fmt::format("MCP server not found: {}", id));
  return it->second;
}

asio::awaitable<std::expected<std::shared_ptr<ManagedMcpServer>, std::string>> McpClientManager::server(
    rt::AsyncGuarded<McpClientManager>& manager, std::string id) {
  auto access = co_await manager.lock();
  co_return access->find(id);
}

}  // namespace velk::mcp
