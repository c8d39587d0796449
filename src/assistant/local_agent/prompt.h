// What an agent CLI is asked in one turn: the system instructions and the
// user prompt, built from the session store at the start of every attempt.
// The prompt is the run's trigger message, the follow-ups queued for the
// run, or the session's last user message. An attempt that starts a new
// agent session (no CLI session id to resume) wraps it in a self-contained
// text carrying the compacted summary and the recent conversation, so the
// new agent process does not answer the prompt in isolation.
//
// Every length and budget here counts bytes of UTF-8, and every cut falls
// on a character boundary. The compaction module's renderings have other
// limits; these budgets are the CLI context's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/engine/engine.h"
#include "assistant/providers/types.h"
#include "assistant/records/message.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "core/json.h"

namespace velk::assistant::local_agent {

// The log target of what a CLI session prepares and keeps.
inline constexpr std::string_view kCliSessionTarget = "velk::cli_session";

// The fresh-session context's budgets.
inline constexpr std::size_t kSummaryLimit = 64000;
inline constexpr std::size_t kSummaryHead = 42613;
inline constexpr std::size_t kSummaryTail = 21314;
inline constexpr std::string_view kSummaryOmission =
    "\n\n[... middle of oversized compacted summary omitted ...]\n\n";
// The sum over the selected texts of their length plus 2 (the separator).
inline constexpr std::size_t kRecentBudget = 32000;
// No older turn group is added once more than this many texts are taken.
inline constexpr std::size_t kRecentCountThreshold = 15;
inline constexpr std::size_t kMessageLimit = 6000;
inline constexpr std::size_t kJsonLimit = 1200;
inline constexpr std::string_view kTruncationSuffix = "...[truncated]";
// The whole result of a cut whose budget cannot hold the suffix and a byte.
inline constexpr std::string_view kShortBudgetText = "[truncated]";

// ---- the fresh-session context (pure) -------------------------------------

// `text` when it fits `budget`; else "[truncated]" under 15 bytes of
// budget, or the longest head that leaves room for "...[truncated]". Never
// longer than `budget` unless the budget is under 11.
std::string truncate_cli_context_text(std::string_view text, std::size_t budget);

// The compact JSON of `value` cut to 1200 bytes.
std::string truncate_cli_context_json(const Json& value);

// A part as the recent conversation shows it: texts as they are, tool calls
// and results as bracketed cut JSON, images as "[image]"; none for thinking.
std::optional<std::string> cli_context_part_text(const ContentPart& part);

// The tool call ids that the message's tool_result parts answer, in order.
std::vector<std::string> cli_context_tool_result_ids(const AssistantMessage& message);

// "{role} message:\n{body}", the body cut to 6000 bytes; none when no part
// has a text that is not blank.
std::optional<std::string> render_cli_context_message(const AssistantMessage& message);

// The recent conversation: whole turn groups (an assistant message with
// tool calls and the tool messages that answer only those calls), newest
// first, while they fit 32000 bytes and no more than 15 texts are taken;
// then put oldest first and joined with "\n\n". May be empty.
std::string render_cli_fresh_context(const std::vector<AssistantMessage>& recent);

// The self-contained prompt of a new agent session. A summary that is
// blank counts as absent. Logs the sizes of its three components.
std::string fresh_cli_session_context_prompt(const std::optional<std::string>& summary,
                                             const std::vector<AssistantMessage>& recent,
                                             std::string_view prompt);

// ---- the prompt's own renderings (pure, no limits) ------------------------

// Texts and thinking as they are, tool calls as "Tool use `{name}`: {json}",
// results as "Tool result: {json}"; none for images.
std::optional<std::string> content_part_text(const ContentPart& part);
// The parts' texts joined with "\n\n".
std::string message_text(const AssistantMessage& message);
std::string provider_message_text(const providers::ProviderInputMessage& message);

// One message: its text. Several: a header line and one numbered block per
// message that is not blank (a blank one keeps its number).
std::string queued_messages_prompt(const std::vector<AssistantMessage>& messages);

// ---- from the store -------------------------------------------------------

// The trigger message an attempt stored for the turn, kept by the turn
// across its attempts so that the message is stored once per turn.
using TriggerMessageSlot = std::optional<AssistantMessage>;

// The prompt of one attempt, or the store's error text unchanged (the
// driver fails the run with it, without usage). A scheduled or manual
// automation run's trigger message is stored (provider metadata
// {"source": "{cli_id}-trigger"}) and announced with `message_created` on
// the first attempt, which fills `trigger_message`; a later attempt finds it
// there and stores nothing. Without one: the messages queued for the run,
// else the last user message, else "No user message found for {cli_name}
// run". `fresh_session` wraps the prompt in the fresh-session context.
// `trigger_message` must outlive the awaited call.
boost::asio::awaitable<std::expected<std::string, std::string>> prepare_prompt(
    engine::AssistantDeps deps, AssistantSession session, RunTrigger trigger, std::string run_id,
    std::string cli_id, std::string cli_name, bool fresh_session,
    TriggerMessageSlot& trigger_message);

// The prompt wrapped in the fresh-session context when there is something
// to carry forward (a summary that is not blank, or at least two messages
// of the provider's history that render); otherwise the prompt unchanged.
boost::asio::awaitable<std::expected<std::string, std::string>>
with_fresh_cli_session_context_prompt(engine::AssistantDeps deps, AssistantSession session,
                                      std::string prompt);

// The engine's system prompt as plain text, with the built-in tools and the
// running agent's own instructions (read on the blocking pool). Never fails:
// without the instructions the prompt is built without them.
boost::asio::awaitable<std::string> system_prompt_text(engine::AssistantDeps deps,
                                                       AssistantSession session,
                                                       RunTrigger trigger);

}  // namespace velk::assistant::local_agent
