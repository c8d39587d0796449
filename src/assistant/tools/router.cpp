#include "assistant/tools/router.h"

#include <fmt/format.h>


#include "assistant/services.h"
#include "assistant/tools/ask_user.h"
#include "assistant/tools/history_query.h"
#include "assistant/tools/local.h"
#include "assistant/tools/registry.h"
#include "assistant/tools/workspace_tasks.h"
#include "mcp/client_manager.h"

namespace velk::assistant::tools::router {

namespace {

constexpr std::string_view kOwnServerPrefix = "mcp__velk__";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view external_name(std::string_view name) {
  return starts_with(name, kOwnServerPrefix) ? name.substr(kOwnServerPrefix.size()) : name;
}

// Tools whose offer condition no destination checks again.
std::optional<std::string> refusal(const ToolExecutionContext& context, const std::string& canonical) {
  const bool manager_tool = canonical == "ask_user" || canonical == "workspace_listAgents" ||
                            canonical == "workspace_assignTask" ||
                            canonical == "workspace_getTaskResult";
  bool refused = false;
  if (manager_tool) refused = !is_default_agent_session(context.automation_id, context.workspace_agents);
  if (canonical == "web_search" || canonical == "web_fetch")
    refused = context.agent_workspace_id.has_value() && !context.execution.web.enabled;
  if (!refused) return std::nullopt;
  return fmt::format("Tool `{}` is not available to this session.", canonical);
}

// The MCP client's tool call. Until the manager connects to servers, no
// external tool is known.
boost::asio::awaitable<std::expected<Json, std::string>> call_mcp_tool(mcp::McpClientManager&,
                                                                       const std::string& name, Json,
                                                                       const std::vector<std::string>&) {
  co_return std::unexpected(fmt::format("Unknown external MCP tool: {}", name));
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_external_mcp_tool(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string name, Json params) {
  auto services = deps.app.services();
  if (!services) co_return std::unexpected(fmt::format("{} failed: {}", name, "application state is unavailable"));
  // Held for the whole call: external tool calls of every run go one at a
  // time, as the manager's connections are not shared between calls.
  auto manager = co_await services->mcp_clients().lock();
  auto result = co_await call_mcp_tool(*manager, name, std::move(params), context.mcp_server_ids);
  manager.unlock();
  if (!result) co_return std::unexpected(fmt::format("{} failed: {}", name, result.error()));
  co_return std::move(*result);
}

}  // namespace

std::string canonicalize_tool_name(std::string_view name) {
  std::string out(external_name(name));
  for (std::string_view dotted : {"fs.", "web.", "bash.", "workspace.", "agent."}) {
    if (starts_with(out, dotted)) {
      for (auto& c : out)
        if (c == '.') c = '_';
      break;
    }
  }
  return out;
}

std::optional<std::string> validate_builtin_params(std::string_view name, const Json& params) {
  const auto* validator = registry::builtin_param_validator(name);
  if (!validator) return std::nullopt;
  auto found = registry::violations(*validator, params);
  if (found.empty()) return std::nullopt;
  std::string lines;
  for (const auto& v : found) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("- at `{}`: {}", v.pointer.empty() ? "(root)" : v.pointer, v.message);
  }
  std::string schema;
  try {
    schema = json::dump_pretty(json::sorted(registry::schema_of(*validator)));
  } catch (...) {
  }
  return fmt::format("Invalid parameters for tool `{}`:\n{}\nThe expected input schema is:\n{}", name,
                     lines, schema);
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_tool(const AssistantDeps& deps,
                                                                      const ToolExecutionContext& context,
                                                                      const std::string& name,
                                                                      Json params) {
  std::string external(external_name(name));
  std::string canonical = canonicalize_tool_name(name);
  if (auto refused = refusal(context, canonical)) co_return std::unexpected(std::move(*refused));
  if (auto invalid = validate_builtin_params(canonical, params))
    co_return std::unexpected(std::move(*invalid));

  if (starts_with(canonical, "fs_") || starts_with(canonical, "bash_") || starts_with(canonical, "web_")) {
    auto r = co_await local::execute_local_tool(deps, context, canonical, std::move(params));
    co_return r;
  }
  if (starts_with(canonical, "agent_"))
    co_return std::unexpected(std::string(
        "Global agent tools are no longer available. Use workspace-local task delegation instead."));
  if (canonical == "ask_user") {
    auto p = json::from_value<AskUserParams>(params);
    if (!p) co_return std::unexpected(fmt::format("Invalid ask_user params: {}", p.error()));
    auto r = co_await ask_user::execute(deps, context, std::move(*p));
    co_return r;
  }
  if (canonical == "history_query") {
    auto p = json::from_value<HistoryQueryParams>(params);
    if (!p) co_return std::unexpected(fmt::format("Invalid history_query params: {}", p.error()));
    auto r = co_await history_query::execute(context, std::move(*p));
    co_return r;
  }
  if (canonical == "workspace_listAgents" || canonical == "workspace_assignTask" ||
      canonical == "workspace_getTaskResult") {
    auto r = co_await workspace_tasks::execute(deps, context, canonical, std::move(params));
    co_return r;
  }
  auto r = co_await execute_external_mcp_tool(deps, context, external, std::move(params));
  co_return r;
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_tool_until_cancelled(
    const AssistantDeps& deps, const ToolExecutionContext& context, const std::string& name,
    Json params) {
  auto call = execute_tool(deps, context, name, std::move(params));
  auto outcome = co_await rt::until_cancelled(std::move(call), context.cancel_token);
  if (outcome) co_return std::move(*outcome);
  co_return std::unexpected(std::string("run cancelled"));
}

}  // namespace velk::assistant::tools::router
