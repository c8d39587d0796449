/*
 * Resolves a called name to one destination and runs the call there. The table is tried first,
 * then the reserved prefixes, and whatever is left goes to the MCP client manager. Only a table
 * row goes through the offer and schema checks; the other destinations get the arguments as they
 * came. All destinations share one handler signature, so a single co_await serves whichever was
 * chosen, and failures found on the way come back as error text.
 */
#include "assistant/tools/router.h"

#include <fmt/format.h>

#include "assistant/services.h"
#include "assistant/tools/registry.h"
#include "core/try.h"
#include "mcp/client_manager.h"

namespace velk::assistant::tools::router {

namespace {

constexpr std::string_view kOwnServerPrefix = "mcp__velk__";

// substr stops at the end of s, so a name shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Returns a view into its argument, valid only as long as the caller's string.
std::string_view external_name(std::string_view name) {
  return starts_with(name, kOwnServerPrefix) ? name.substr(kOwnServerPrefix.size()) : name;
}

// The destination of every name that is neither a built-in tool nor in a
// built-in namespace: a tool of one of the session's MCP servers.
ToolResult execute_external_mcp_tool(const AssistantDeps& deps, const ToolExecutionContext& context,
                                     std::string_view name, Json params) {
  // The missing-services failure is worded like a failed server call, so both read as "<name>
  // failed: ...".
  auto services = deps.app.services();
  if (!services)
    co_return std::unexpected(
        fmt::format("{} failed: {}", name, "application state is unavailable"));
  // The manager's lock is taken only to find the server, so a slow server
  // holds up only the calls that wait for it.
  auto result = co_await mcp::McpClientManager::execute_tool(
      services->mcp_clients(), std::move(params), context.mcp_server_ids, std::string(name),
      context.cancel_token);
  VELK_CO_TRY_FMT(auto value, std::move(result), "{} failed", name);
  co_return value;
}

ToolResult unknown_local_tool(const AssistantDeps&, const ToolExecutionContext&,
                              std::string_view name, Json) {
  co_return std::unexpected(fmt::format("Unknown local tool: {}", name));
}

ToolResult retired_agent_tool(const AssistantDeps&, const ToolExecutionContext&, std::string_view,
                              Json) {
  co_return std::unexpected(std::string(
      "Global agent tools are no longer available. Use workspace-local task delegation instead."));
}

// The built-in namespaces: a name in one that no row has is answered here
// and never sent to an MCP server.
struct Namespace {
  std::string_view prefix;
  ToolHandler handler;
};
// A name under another prefix, such as an unknown "workspace_" one, is not held back here and goes
// on to the MCP servers.
constexpr Namespace kBuiltinNamespaces[] = {
    {"fs_", &unknown_local_tool},
    {"bash_", &unknown_local_tool},
    {"web_", &unknown_local_tool},
    {"agent_", &retired_agent_tool},
};

// Where one call goes and the name it goes by there.
struct Route {
  // Null for anything but a table row, and execute_tool then skips the offer and schema checks.
  const BuiltinTool* builtin = nullptr;
  ToolHandler handler = nullptr;
  // Owned, because handlers receive only a view of it; the Route lives in execute_tool's frame
  // until the handler has finished.
  std::string name;
};

Route route(std::string_view called) {
  std::string canonical = canonicalize_tool_name(called);
  // The table comes before the namespaces because its own names match them too: "fs_list" also
  // starts with "fs_".
  if (const auto* tool = builtin_tool(canonical))
    return {tool, tool->handler, std::move(canonical)};
  for (const auto& space : kBuiltinNamespaces)
    if (starts_with(canonical, space.prefix)) return {nullptr, space.handler, std::move(canonical)};
  // An external tool keeps the spelling of the call, dots included, and loses only the own
  // server's prefix.
  return {nullptr, &execute_external_mcp_tool, std::string(external_name(called))};
}

}  // namespace

// "mcp__velk__fs.read" loses its prefix and becomes "fs_read". A name such as "docs.search" starts
// with none of the listed words and keeps its dot.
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
  // No validator means either a name outside the table or a schema that did not compile; for the
  // latter the handler's record read still checks the arguments.
  if (!validator) return std::nullopt;
  auto found = registry::violations(*validator, params);
  if (found.empty()) return std::nullopt;
  std::string lines;
  for (const auto& v : found) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("- at `{}`: {}", v.pointer.empty() ? "(root)" : v.pointer, v.message);
  }
  std::string schema;
  // If the schema cannot be printed it stays empty, and the violations are reported all the same.
  try {
    schema = json::dump_pretty(json::sorted(registry::schema_of(*validator)));
  } catch (...) {
  }
  return fmt::format("Invalid parameters for tool `{}`:\n{}\nThe expected input schema is:\n{}",
                     name, lines, schema);
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_tool(
    const AssistantDeps& deps, const ToolExecutionContext& context, const std::string& name,
    Json params) {
  Route to = route(name);
  if (to.builtin) {
    // Refusal precedes validation, so a session that is not offered the tool gets this sentence
    // and not the schema, even when its arguments are wrong too.
    if (refused_to_session(*to.builtin, context))
      co_return std::unexpected(
          fmt::format("Tool `{}` is not available to this session.", to.name));
    if (auto invalid = validate_builtin_params(to.name, params))
      co_return std::unexpected(std::move(*invalid));
  }
  auto r = co_await to.handler(deps, context, to.name, std::move(params));
  co_return r;
}

boost::asio::awaitable<std::expected<Json, std::string>> execute_tool_until_cancelled(
    const AssistantDeps& deps, const ToolExecutionContext& context, const std::string& name,
    Json params) {
  // Creating the awaitable runs nothing yet; the call starts when until_cancelled awaits it.
  auto call = execute_tool(deps, context, name, std::move(params));
  auto outcome = co_await rt::until_cancelled(std::move(call), context.cancel_token);
  // An empty outcome means the token won. A present one may still hold the tool's own error, which
  // passes through unchanged.
  if (outcome) co_return std::move(*outcome);
  co_return std::unexpected(std::string("run cancelled"));
}

}  // namespace velk::assistant::tools::router
