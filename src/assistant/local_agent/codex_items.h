// Codex reports its work as items (agent messages, reasoning, commands it
// ran, file changes, web searches, MCP tool calls, errors), each announced
// when it starts, possibly updated, and reported again when completed. This
// maps one item onto the session store: text and reasoning go into the
// turn's assistant message, the other work becomes short thinking notes,
// and MCP tool calls become stored tool calls with their results. Both ways
// of driving Codex (its exec mode's JSON lines and its app-server's
// notifications, turned into the same shape) use it, so nothing here knows
// how the item arrived.
//
// Threads: the stream state belongs to the driver's task alone; store calls
// are awaited in order, so the events of one item keep their order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/local_agent/message.h"
#include "assistant/local_agent/turn.h"
#include "assistant/records/message.h"
#include "core/json.h"

namespace velk::assistant::local_agent {

inline constexpr std::string_view kCodexSource = "codex";
inline constexpr std::string_view kCodexFlushWarning =
    "Failed to flush Codex assistant message content mid-turn";

// One turn's state. The app-server driver starts `parts` and
// `last_update_emit` over when it splits the assistant message and keeps
// the record of the tool calls.
struct CodexStreamState {
  std::vector<ContentPart> parts;
  std::optional<Clock::time_point> last_update_emit;
  // Codex item ids of MCP tool calls already stored in this turn.
  std::set<std::string> registered_mcp_items;
  // Codex item id -> the id of the tool call stored for it.
  std::map<std::string, std::string> mcp_tool_call_ids;
};

// Maps one item; `completed` is true for its completed form. Only agent
// messages, reasoning and summaries of completed items are taken, so each
// is taken once; an MCP tool call is registered at whichever phase comes
// first and gets its result from the completed one. Failed (no usage) with
// the store's text when a tool call or tool message cannot be stored.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> handle_codex_item(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const AssistantMessage& message, CodexStreamState& state, const Json& item, bool completed);

// The mid-turn save of the state's parts with the Codex warning.
boost::asio::awaitable<void> flush_codex_assistant_message_content(const AssistantDeps& deps,
                                                                   const AssistantSession& session,
                                                                   const std::string& run_id,
                                                                   const AssistantMessage& message,
                                                                   CodexStreamState& state);

// Agent text into the parts: consecutive messages share one text part,
// separated by a blank line unless the earlier one ended a line; after any
// other part a new text part starts. Empty text changes nothing.
void push_codex_text(std::vector<ContentPart>& parts, std::string_view text);

// "server/tool" ("mcp" and "unknown" standing in for missing members); the
// tool alone for the application's own server, `velk`.
std::string codex_tool_name(const Json& item);

// "codex:{run id}:{item id}", both verbatim.
std::string codex_tool_call_id(std::string_view run_id, std::string_view item_id);

// What a tool message carries of a result: its structured content when not
// null, else its content when not null, else the whole result; null
// without one.
Json codex_mcp_result_payload(const Json* result);

// The thinking note of a command, a file change or a web search; none for
// a command without its text, a search without its query, or other types.
std::optional<std::string> codex_auxiliary_item_summary(const Json& item);

}  // namespace velk::assistant::local_agent
