// The one way every tool call of every run is executed: the name the model
// used becomes the canonical tool name, and the call goes to exactly one
// destination: a row of the built-in tool table (registry.h), after the
// tools the session is not offered are refused and the arguments are checked
// against the row's schema; a built-in namespace (fs_, bash_, web_, agent_)
// that has no such row, which answers that; or else an external MCP tool.
//
// The router records nothing and emits nothing of its own. It never polls
// the run's token: callers race a call against the run's cancellation and
// drop it when cancellation wins (`execute_tool_until_cancelled`); the
// waiting tools clean up through their guards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/tools/context.h"
#include "core/json.h"

namespace velk::assistant::tools::router {

std::string canonicalize_tool_name(std::string_view name);

// Nothing when `params` fit the built-in tool's schema (or `name` is no
// built-in tool); otherwise the text listing every violation with the schema.
std::optional<std::string> validate_builtin_params(std::string_view name, const Json& params);

boost::asio::awaitable<std::expected<Json, std::string>> execute_tool(
    const AssistantDeps& deps, const ToolExecutionContext& context, const std::string& name,
    Json params);

// execute_tool raced against the context's cancellation token: when the
// token fires first the call is dropped (its guards release what it waited
// for) and the answer is "run cancelled".
boost::asio::awaitable<std::expected<Json, std::string>> execute_tool_until_cancelled(
    const AssistantDeps& deps, const ToolExecutionContext& context, const std::string& name,
    Json params);

}  // namespace velk::assistant::tools::router
