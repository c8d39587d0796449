// What a CLI turn does with its driver's outcome: which failures are worth
// one more attempt (a lost agent session, a context-limit overflow), and how
// the run ends otherwise. The run is failed and cancelled by the engine's own
// endings (engine/end.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/local_agent/turn.h"

namespace velk::assistant::local_agent {

// What a tool call that never got its result is failed with when its run
// completes or fails.
inline constexpr std::string_view kToolCallUnfinished = "Run ended before this tool call completed";

// Whether the CLI could not find the session it was asked to resume (exact
// texts, per CLI).
bool is_session_lost_error(const CliProviderRuntime& runtime, std::string_view text);

// Usage and rate limits, by substring (ASCII case folded).
bool is_usage_limit_error(std::string_view text);

// After a failed turn: when the turn produced no answer (no assistant
// message, or one holding only empty text parts), its user input and that
// message are removed (engine::discard_unanswered_run_input). Never fails;
// a store error reloading the message discards nothing.
boost::asio::awaitable<void> discard_if_unanswered(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const RunTurnInput& input, const std::optional<AssistantMessage>& assistant_message);

}  // namespace velk::assistant::local_agent
