// An agent CLI's tool calls as the transcript shows them. The CLI calls the
// application's tools through the own MCP server, which stores nothing in
// the session; what the user sees comes from the CLI's own report of the
// call and of its result: a tool-call row, a `tool_use` part in the streamed
// assistant message, and a tool message carrying the `tool_result` part.
// The steps are the same for every CLI; what differs (the prefix the CLI
// puts before our tool names, the metadata source, the warnings) is one row
// of `CliToolScheme` per CLI.
//
// Threads: everything runs on the driver's task, one step at a time; each
// store call is awaited before the next step, so rows, parts and events
// keep the order given here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/local_agent/message.h"
#include "assistant/local_agent/turn.h"
#include "assistant/records/message.h"
#include "core/json.h"

namespace velk::assistant::local_agent {

struct CliToolScheme {
  std::string_view name_prefix;  // removed once from the CLI's tool name
  std::string_view source;       // provider metadata of the tool message
  std::string_view flush_warning;
  std::string_view update_warning;
  // The field that names the call in the update warning.
  std::string_view update_id_field = "tool_use_id";
};

inline constexpr CliToolScheme kClaudeToolScheme{
    "mcp__velk__", "claude-code", kFlushWarning,
    "Claude tool_result update failed even after tool_use was registered"};

inline constexpr CliToolScheme kOpenCodeToolScheme{
    "velk_", "opencode", "Failed to flush OpenCode assistant message content mid-turn",
    "OpenCode tool update failed even after tool_use was registered", "tool_call_id"};

// The name without the scheme's prefix (removed once; nothing else is).
std::string cli_tool_name(const CliToolScheme& scheme, std::string_view name);

// The assistant message a tool use is streamed into.
struct StreamedMessage {
  const AssistantMessage& message;
  std::vector<ContentPart>& parts;
  std::optional<Clock::time_point>& last_update_emit;
};

// The row (running, the CLI's id), tool_call_started, the `tool_use` part
// appended, and the mid-turn flush so that the stored message shows the
// call while it runs. A failed row creation is the store's text as Failed;
// nothing else happens then.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> start_cli_tool_call(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const CliToolScheme& scheme, StreamedMessage streamed, const std::string& tool_call_id,
    std::string_view tool_name, Json input);

// A tool result as the CLI reported it.
struct CliToolOutcome {
  bool is_error = false;
  Json content;  // null when the CLI sent none
};

// How a tool call ended, as the driver reads it from its CLI's report: the
// row's status, result and error, and what the tool message carries.
struct CliToolEnd {
  bool failed = false;
  std::optional<Json> result;
  std::optional<std::string> error;
  Json payload;
};

// The row updated to `end`, its event, and the tool message with one
// `tool_result` part announced with message_created. A failed row update is
// the scheme's warning and ends the step without a tool message; a failed
// message creation is the store's text as Failed.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> finish_cli_tool_call(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const CliToolScheme& scheme, const std::string& tool_call_id, CliToolEnd end);

// The row completed (result: the content) or failed (the content's text,
// else "Tool execution failed"), its event, and the tool message with one
// `tool_result` part announced with message_created. A failed row update is
// the scheme's warning and ends the step without a tool message; a failed
// message creation is the store's text as Failed.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> finish_cli_tool_call(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const CliToolScheme& scheme, const std::string& tool_call_id, CliToolOutcome outcome);

// A string as it is (also empty); of an array, the string `text` members of
// its objects joined by newlines (none added before the first non-empty
// text); none for anything else or when nothing was gathered.
std::optional<std::string> extract_text_from_tool_result(const Json& content);

}  // namespace velk::assistant::local_agent
