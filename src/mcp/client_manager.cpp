/*
 * Connects to configured MCP servers on demand, lists their tools and routes a model's tool call
 * to the server that has the tool. execute_tool resolves the name, which discovers and so connects
 * servers, then looks the entry up again and sends the call over its connection. An entry has two
 * locks: discovery_ is held across a whole connect or listing, while mu_ guards the fields briefly
 * and is not held at any co_await. State read before a wait is therefore checked again after it.
 * Retiring an entry is final.
 */
#include "mcp/client_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <utility>

#include "core/log.h"
#include "core/try.h"
#include "core/utf8.h"
#include "mcp/process_env.h"

namespace velk::mcp {

namespace asio = boost::asio;

namespace {

// Whole seconds for the time-out texts (tests use shorter limits).
long long seconds_of(std::chrono::steady_clock::duration d) {
  // The cast drops fractions: 1500 ms reads as 1, and a limit below one second as 0.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Cancels `token` once `limit` has passed unless `done` fires first.
void arm_limit(std::chrono::steady_clock::duration limit, rt::CancellationToken token,
               rt::CancellationToken done) {
  // The lambda captures nothing and takes its values as parameters, because the task outlives this
  // function. Parameters are kept in the coroutine's own frame, while captures would vanish with
  // the lambda object when arm_limit returns.
  auto timer = [](std::chrono::steady_clock::duration limit, rt::CancellationToken token,
                  rt::CancellationToken done) -> asio::awaitable<void> {
    if (!co_await rt::sleep(limit, done)) token.cancel();
  };
  auto task = timer(limit, std::move(token), std::move(done));
  rt::spawn(std::move(task), "MCP time limit");
}

}  // namespace

// The caller gets a shared reference, so the connection object stays alive in its hands even if
// the entry is retired or reconnected right after the lock is released.
std::shared_ptr<ConnectedMcpServer> ManagedMcpServer::connection() const {
  std::lock_guard lock(mu_);
  return connection_;
}

std::vector<ExternalMcpToolDefinition> ManagedMcpServer::tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

void ManagedMcpServer::set_state(std::shared_ptr<ConnectedMcpServer> connection,
                                 std::vector<ExternalMcpToolDefinition> tools) {
  std::lock_guard lock(mu_);
  connection_ = std::move(connection);
  tools_ = std::move(tools);
}

// The flag is never reset, so a connect or listing still under way finds it after its wait and
// gives up. The connection is moved out under the lock and closed after it, so close runs without
// mu_ held; a second call finds nothing left to close.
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
  if (!config_.enabled)
    co_return std::unexpected(fmt::format("MCP server is disabled: {}", config_.name));
  // Held until the coroutine returns. A second caller waits here while the first connects, then
  // finds the live connection below and returns false instead of opening another.
  auto guard = co_await discovery_.lock();
  {
    std::lock_guard lock(mu_);
    if (retired_) co_return std::unexpected(fmt::format("MCP server not found: {}", config_.id));
    if (connection_ && !connection_->dead()) co_return false;
  }
  // Registered once per entry, however often it reconnects. The callback holds a bare `this`,
  // which relies on the registration being destroyed before the members that retire uses.
  if (!std::exchange(shutdown_armed_, true))
    on_shutdown_ = rt::stopping_token().on_cancel([this] { retire(); });
  rt::CancellationToken limit, done;
  arm_limit(limits_.connect, limit, done);
  auto attempt = co_await connect_server(config_, limit);
  // Ends the timer task early. The limit token then tells the two failures apart: cancelled means
  // the time ran out, otherwise the attempt's own error is passed on.
  done.cancel();
  if (!attempt) {
    if (limit.is_cancelled())
      co_return std::unexpected(fmt::format("Timed out after {}s connecting to MCP server `{}`",
                                            seconds_of(limits_.connect), config_.name));
    co_return std::unexpected(attempt.error());
  }
  // Declared outside the locked block so that the reference to a replaced, dead connection is
  // dropped only after mu_ is released.
  std::shared_ptr<ConnectedMcpServer> old;
  {
    std::lock_guard lock(mu_);
    // A retire during the connect found no new connection to close, so this one has to be closed
    // here; storing it would leave a dropped entry with an open connection.
    if (retired_) {
      (*attempt)->close();
      co_return std::unexpected(fmt::format("MCP server not found: {}", config_.id));
    }
    old = std::exchange(connection_, std::move(*attempt));
  }
  co_return true;
}

asio::awaitable<std::expected<std::vector<ExternalMcpToolDefinition>, std::string>>
ManagedMcpServer::ensure_tools_discovered() {
  VELK_CO_TRY(auto connected, co_await ensure_connected());
  // ensure_connected has released this lock on return, so the entry may have been retired in
  // between and is checked again. Taking the lock before that call would make it wait for its own
  // caller.
  auto guard = co_await discovery_.lock();
  std::shared_ptr<ConnectedMcpServer> connection;
  {
    std::lock_guard lock(mu_);
    if (retired_) co_return std::unexpected(fmt::format("MCP server not found: {}", config_.id));
    if (!connected && !tools_.empty()) co_return tools_;
    connection = connection_;
  }
  if (!connection)
    co_return std::unexpected(fmt::format("MCP server not connected: {}", config_.name));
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
  std::vector<ExternalMcpToolDefinition> tools;
  for (const auto& record : *listed) {
    // One unusable record costs only itself; the remaining tools of the server are still offered.
    if (auto tool = ExternalMcpToolDefinition::from_mcp_tool(config_.id, record)) {
      tools.push_back(std::move(*tool));
    } else {
      log::warn(kClientLog, "MCP server listed a tool without a name; skipping",
                {log::kv("server_id", config_.id)});
    }
  }
  std::lock_guard lock(mu_);
  // The list is kept only if it still belongs to the entry's current connection. The caller gets
  // it either way.
  if (!retired_ && connection_ == connection) tools_ = tools;
  co_return tools;
}

asio::awaitable<std::expected<Json, std::string>> ManagedMcpServer::call_tool(
    std::string name, std::optional<Json> arguments, rt::CancellationToken cancel,
    ProgressSink progress) {
  // Neither connects nor takes discovery_, so calls run side by side and a caller must have
  // discovered the server first.
  auto connection = this->connection();
  if (!connection)
    co_return std::unexpected(fmt::format("MCP server not connected: {}", config_.name));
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
    // With the same unchanged record listed twice, the first pass moves the old entry into `next`.
    // The second extracts nothing, so that entry is dropped here and a fresh one takes its place.
    if (auto replaced = next.find(record.id); replaced != next.end())
      dropped.push_back(replaced->second);
    next.insert_or_assign(record.id, std::make_shared<ManagedMcpServer>(record, limits));
  }
  // What is left of the old map: servers no longer listed.
  for (auto& [id, entry] : servers) dropped.push_back(std::move(entry));
  servers = std::move(next);
  // Retired only once the new map is in place. Runs that still hold one of these entries see its
  // connection closed.
  for (auto& entry : dropped) entry->retire();
}

std::expected<std::shared_ptr<ManagedMcpServer>, std::string> McpClientManager::find(
    const std::string& id) const {
  auto it = servers.find(id);
  if (it == servers.end()) return std::unexpected(fmt::format("MCP server not found: {}", id));
  return it->second;
}

asio::awaitable<std::expected<std::shared_ptr<ManagedMcpServer>, std::string>>
McpClientManager::server(rt::AsyncGuarded<McpClientManager>& manager, std::string id) {
  // The lock lasts only as long as this coroutine. The caller leaves with a shared entry, so it
  // can wait for a slow server without blocking the manager.
  auto access = co_await manager.lock();
  co_return access->find(id);
}

asio::awaitable<std::vector<OfferedMcpTool>> McpClientManager::list_tools_for_servers(
    rt::AsyncGuarded<McpClientManager>& manager, std::vector<std::string> server_ids,
    std::size_t max_name_length) {
  auto listing = co_await list_tools_reporting(manager, std::move(server_ids), max_name_length);
  co_return std::move(listing.tools);
}

namespace {

// A peer's error text can be any length; the user needs its start.
constexpr std::size_t kUnreachableErrorMax = 300;

std::string bounded_error(std::string text) {
  if (text.size() <= kUnreachableErrorMax) return text;
  // The limit counts bytes, and the cut moves back to a character boundary: a three-byte character
  // starting at byte 299 is left out whole. The ellipsis comes on top of the limit.
  text.resize(utf8::floor_boundary(text, kUnreachableErrorMax));
  text += "…";
  return text;
}

}  // namespace

asio::awaitable<McpToolListing> McpClientManager::list_tools_reporting(
    rt::AsyncGuarded<McpClientManager>& manager, std::vector<std::string> server_ids,
    std::size_t max_name_length) {
  McpToolListing out;
  std::set<std::string> offered;
  std::set<std::string> reported;
  for (const auto& id : server_ids) {
    auto found = co_await server(manager, id);
    std::expected<std::vector<ExternalMcpToolDefinition>, std::string> tools =
        std::unexpected(std::string());
    std::string name = id;
    if (found) {
      name = (*found)->config().name.empty() ? id : (*found)->config().name;
      tools = co_await (*found)->ensure_tools_discovered();
    } else {
      tools = std::unexpected(std::move(found.error()));
    }
    if (!tools) {
      log::warn(kClientLog, "Failed to discover MCP server tools",
                {log::kv("server_id", id), log::kv("error", tools.error())});
      // An id given twice that fails twice is logged twice but reported once.
      if (reported.insert(id).second)
        out.unreachable.push_back({id, std::move(name), bounded_error(std::move(tools.error()))});
      continue;
    }
    auto names = offered_tool_names(id, *tools, max_name_length);
    for (std::size_t i = 0; i < tools->size(); ++i) {
      // Names run parallel to the tools by index, and one without a value is not offered. The set
      // copies the name, which leaves the original free to be moved out below.
      if (!names[i] || !offered.insert(*names[i]).second) continue;
      out.tools.push_back({std::move(*names[i]), std::move((*tools)[i])});
    }
  }
  co_return out;
}

asio::awaitable<std::expected<McpToolTarget, std::string>> McpClientManager::resolve_tool_target(
    rt::AsyncGuarded<McpClientManager>& manager, const std::vector<std::string>& allowed_server_ids,
    const std::string& name) {
  // This coroutine lambda may capture by reference, because the enclosing frame holds it and
  // awaits each call to its end.
  auto discover = [&manager](const std::string& id)
      -> asio::awaitable<std::expected<std::vector<ExternalMcpToolDefinition>, std::string>> {
    VELK_CO_TRY(auto found, co_await server(manager, id));
    co_return co_await found->ensure_tools_discovered();
  };

  if (auto parsed = parse_qualified_tool_name(name)) {
    const std::string* chosen = nullptr;
    // Only the first allowed server matching the prefix is contacted; there is no fallback to a
    // later one if it lacks the tool.
    for (const auto& id : allowed_server_ids) {
      if (prefix_names_server(parsed->server_id_prefix, id)) {
        chosen = &id;
        break;
      }
    }
    if (!chosen)
      co_return std::unexpected(fmt::format("MCP tool `{}` is not allowed for this session", name));
    VELK_CO_TRY(auto tools, co_await discover(*chosen));
    auto tool = tool_of_offered_name(*chosen, tools, name, parsed->tool_name);
    if (!tool)
      co_return std::unexpected(
          fmt::format("MCP server `{}` does not expose tool `{}`", *chosen, parsed->tool_name));
    co_return McpToolTarget{*chosen, std::move(*tool), name};
  }

  // A bare name needs the lists of all allowed servers, so one that fails ends the search with its
  // error even if another has the tool. If servers a and b both list `search`, the answer is the
  // ambiguity error naming "a, b".
  std::vector<std::string> holders;
  for (const auto& id : allowed_server_ids) {
    VELK_CO_TRY(auto tools, co_await discover(id));
    for (const auto& tool : tools) {
      if (tool.name == name) {
        holders.push_back(id);
        // A server that lists the name twice still counts as one holder.
        break;
      }
    }
  }
  if (holders.empty())
    co_return std::unexpected(fmt::format("Unknown external MCP tool: {}", name));
  if (holders.size() > 1)
    co_return std::unexpected(
        fmt::format("Ambiguous MCP tool `{}`: available on multiple selected servers ({})", name,
                    fmt::join(holders, ", ")));
  co_return McpToolTarget{holders.front(), name, qualified_tool_name(holders.front(), name)};
}

asio::awaitable<std::expected<Json, std::string>> McpClientManager::execute_tool(
    rt::AsyncGuarded<McpClientManager>& manager, Json arguments,
    std::vector<std::string> allowed_server_ids, std::string name, rt::CancellationToken cancel) {
  VELK_CO_TRY(auto target, co_await resolve_tool_target(manager, allowed_server_ids, name));
  // Null arguments leave this unset, an object such as {} is sent as it is, and anything else,
  // such as [1], is refused before the call.
  std::optional<Json> object;
  if (arguments.is_object()) {
    object = std::move(arguments);
  } else if (!arguments.is_null()) {
    co_return std::unexpected(
        fmt::format("MCP tool arguments must be a JSON object, got {}", json::dump(arguments)));
  }
  // The target carries only the id, so the entry is looked up anew. If a sync replaced it since
  // the resolve, the fresh entry has no connection and the call fails as not connected.
  VELK_CO_TRY(auto found, co_await server(manager, target.server_id));
  ProgressSink progress =
      [tool = target.tool_name](const Json& params) -> std::expected<void, std::string> {
    // A missing or null member becomes empty text, a string is logged without quotes, and other
    // values as JSON, so 5 gives "5".
    auto text = [&params](const char* key) {
      auto it = params.find(key);
      if (it == params.end() || it->is_null()) return std::string();
      return it->is_string() ? it->get<std::string>() : json::dump(*it);
    };
    log::debug(kClientLog, "MCP tool call progress",
               {log::kv("tool_name", tool), log::kv("progress_token", text("progressToken")),
                log::kv("progress", text("progress")), log::kv("total", text("total")),
                log::kv("message", text("message"))});
    return {};
  };
  VELK_CO_TRY(auto result, co_await found->call_tool(target.tool_name, std::move(object),
                                                     std::move(cancel), std::move(progress)));
  co_return normalize_call_tool_result(target.server_id, target.tool_name,
                                       target.qualified_tool_name, result);
}

}  // namespace velk::mcp
