// The one assistant message of a CLI turn: created once per turn (and kept
// across its attempts), saved as the driver streams (update events at most
// one per 200 ms per stream state, every save stored), completed at the end.
// Also the readers of the CLIs' usage objects and the optional log of every
// raw line a CLI prints.
//
// Threads: everything runs in the driver's task; store calls are awaited in
// order, so the events of one message keep their order: message_created,
// deltas, updates, assistant_message_completed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/local_agent/turn.h"
#include "assistant/records/message.h"
#include "core/json.h"

namespace velk::assistant::local_agent {

using Clock = std::chrono::steady_clock;

// Mid-turn update events of one stream state are at least this far apart.
inline constexpr Clock::duration kUpdateInterval = std::chrono::milliseconds(200);

// The warning of a failed mid-turn save (drivers of other CLIs pass theirs).
inline constexpr std::string_view kFlushWarning =
    "Failed to flush assistant message content mid-turn";

// The slot's message, or a new one (role assistant, one empty text part,
// metadata {"source": source}) announced with message_created. The store's
// text as Failed; the slot then stays empty.
boost::asio::awaitable<std::expected<AssistantMessage, LocalAgentRunError>>
ensure_assistant_message_slot(const AssistantDeps& deps, const AssistantSession& session,
                              const std::string& run_id, std::string_view source,
                              std::optional<AssistantMessage>& slot);

// The parts without text parts whose text is empty (white space stays;
// thinking, tool and image parts always stay).
std::vector<ContentPart> non_empty_content_parts(const std::vector<ContentPart>& parts);

// Saves the parts (nothing when none is left); a save that fails is logged
// with `warning` and the turn goes on. After a save, assistant_message_updated
// unless the last one was less than kUpdateInterval ago.
boost::asio::awaitable<void> flush_assistant_message_content(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const AssistantMessage& message, const std::vector<ContentPart>& parts,
    std::optional<Clock::time_point>& last_update_emit, std::string_view warning = kFlushWarning,
    const std::function<Clock::time_point()>& now = Clock::now);

// The final save (one empty text part when nothing is left) and
// assistant_message_completed; the store's text as Failed.
boost::asio::awaitable<std::expected<AssistantMessage, LocalAgentRunError>>
finalize_assistant_message_from_parts(const AssistantDeps& deps, const AssistantSession& session,
                                      const std::string& run_id, const AssistantMessage& message,
                                      const std::vector<ContentPart>& parts);
inline boost::asio::awaitable<std::expected<AssistantMessage, LocalAgentRunError>>
finalize_assistant_message(const AssistantDeps& deps, const AssistantSession& session,
                           const std::string& run_id, const AssistantMessage& message,
                           const std::vector<ContentPart>& parts) {
  return finalize_assistant_message_from_parts(deps, session, run_id, message, parts);
}

// Claude Code's usage object: input_tokens, output_tokens, reasoning_tokens
// (integers 0..2^64-1); the total is the sum of those present. None without
// a value; all absent for a value that is not an object.
std::optional<RunUsage> usage_from_value(const Json* value);
// Codex exec's: reasoning from reasoning_output_tokens, integers 0..2^63-1.
std::optional<RunUsage> codex_usage_from_value(const Json* value);

// VELK_LOG_CLI_STREAM, read once per process: off when unset, not UTF-8,
// blank, "0" or "false" (any case, trimmed); on otherwise.
bool cli_stream_logging_enabled();
// The value's meaning, for the switch and its tests.
bool cli_stream_switch_value(const char* value);
// One raw line at info level (target velk::cli_stream) when the switch is on.
void log_cli_stream_line(std::string_view provider_id, std::string_view run_id,
                         std::string_view raw);

}  // namespace velk::assistant::local_agent
