/*
 * Sorts the error text of a failed CLI turn by fixed phrases and clears away a turn that left no
 * answer. The two checks are pure functions of their arguments, while the discard rereads the
 * store before it lets the engine remove anything.
 */
#include "assistant/local_agent/outcome.h"

#include <algorithm>
#include <array>

#include "assistant/engine/end.h"
#include "assistant/engine/stream.h"
#include "assistant/store/repository.h"
#include "core/utf8.h"

namespace velk::assistant::local_agent {
namespace {

using utf8::ascii_lower;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
  });
}

}  // namespace

bool is_session_lost_error(const CliProviderRuntime& runtime, std::string_view text) {
  switch (runtime.kind()) {
    case CliProviderRuntime::Kind::ClaudeCode:
      return contains_any(text, {"No conversation found with session ID"});
    case CliProviderRuntime::Kind::Codex:
      return contains_any(text, {"Session not found", "No session found", "failed to read thread",
                                 "no rollout found", "thread/resume failed"});
    case CliProviderRuntime::Kind::OpenCode:
      // Matching is case sensitive here, so both spellings of the first phrase are listed.
      return contains_any(text, {"Session not found", "No session found", "session not found"});
  }
  return false;
}

bool is_usage_limit_error(std::string_view text) {
  // The needles are all lower case, so they match only against the folded copy.
  const auto lower = ascii_lower(text);
  if (contains_any(lower, {"usage limit", "session limit", "rate limit", "rate_limit", "quota"}))
    return true;
  // Both halves must occur, in any order and with any words between: "You've hit your weekly
  // limit" counts, "You've hit your stride" does not.
  return lower.find("you've hit your") != std::string::npos &&
         lower.find("limit") != std::string::npos;
}

boost::asio::awaitable<void> discard_if_unanswered(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const RunTurnInput& input, const std::optional<AssistantMessage>& assistant_message) {
  std::optional<std::string> empty_answer;
  if (assistant_message) {
    auto stored = co_await store::get_message(deps.db, assistant_message->id);
    // On a store error it is unknown whether an answer exists, so nothing is removed.
    if (!stored) co_return;
    // When the message is no longer stored, `empty_answer` stays unset and only the user input is
    // passed on for removal.
    if (*stored) {
      if (!engine::answer_is_empty((*stored)->content)) co_return;
      empty_answer = (*stored)->id;
    }
  }
  co_await engine::discard_unanswered_run_input(deps, session, run_id, input.user_message_id,
                                                std::move(empty_answer));
}

}  // namespace velk::assistant::local_agent
