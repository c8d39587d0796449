/*
 * Builds the prompt and the system text for one CLI attempt from stored messages. `prepare_prompt`
 * takes the first source that applies and, for a fresh session, sends the result through
 * `with_fresh_cli_session_context_prompt`, which loads history and summary and decides whether
 * wrapping is worthwhile. The wrapping picks whole turn groups from the newest backwards under a
 * byte budget, then writes them out oldest first. Two sets of renderers exist side by side: the
 * context ones cut their text and leave out thinking, the prompt's own ones do neither. Only the
 * trigger message slot carries state from one attempt to the next.
 */
#include "assistant/local_agent/prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "assistant/engine/compaction.h"
#include "assistant/engine/prompt.h"
#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "assistant/tools/registry.h"
#include "config/text.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "core/utf8.h"

namespace velk::assistant::local_agent {
namespace {

constexpr std::string_view kFreshIntroduction =
    "This is a new CLI session. VELK has carried forward the conversation context below. Continue "
    "from it; do not treat the current prompt in isolation.";
constexpr std::string_view kSummaryHeading = "\n\nEarlier compacted summary:\n";
constexpr std::string_view kRecentAfterSummaryHeading =
    "\n\nRecent conversation after that summary (oldest to newest):\n";
constexpr std::string_view kRecentHeading =
    "\n\nRecent conversation in this VELK session (oldest to newest):\n";
constexpr std::string_view kPromptHeading = "\n\nCurrent user/task prompt to answer:\n";
constexpr std::string_view kShortReferenceAdvice =
    "\n\nIf the current prompt is a short reference such as `1`, `yes`, `that`, or `continue`, "
    "resolve it from the recent conversation above. If the needed detail is not present, use the "
    "read-only `history_query` tool before asking the user to repeat context.";
constexpr std::string_view kQueuedHeader =
    "The user sent these additional messages while you were working. Respond to them in order:";

bool is_blank(std::string_view text) { return config::trim_white_space(text).empty(); }

// `render` returns an optional text: none drops the part together with its separator, while an
// empty string still counts as a part. With "\n\n", the parts "a", none, "b" give "a\n\nb", but
// "a", "" give "a\n\n".
template <class Render>
std::string join_parts(const std::vector<ContentPart>& parts, std::string_view separator,
                       Render render) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    auto text = render(part);
    if (!text) continue;
    if (!first) out += separator;
    first = false;
    out += *text;
  }
  return out;
}

// The trimmed summary, shortened to head, marker and tail past the limit;
// none when absent or blank.
std::optional<std::string> summary_text(const std::optional<std::string>& summary) {
  if (!summary) return std::nullopt;
  const std::string_view trimmed = config::trim_white_space(*summary);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() <= kSummaryLimit) return std::string(trimmed);
  // The pieces add up to the limit exactly: 42613 head + 14 suffix + 59 omission note + 21314 tail
  // = 64000 bytes. The head cut moves back to a character boundary and the tail cut moves forward,
  // so the result can only get shorter. Changing either text or either size means recomputing the
  // others.
  std::string out(trimmed.substr(0, utf8::floor_boundary(trimmed, kSummaryHead)));
  out += kTruncationSuffix;
  out += kSummaryOmission;
  out += trimmed.substr(utf8::ceil_boundary(trimmed, trimmed.size() - kSummaryTail));
  return out;
}

// Index ranges [first, last) of the turn groups of `recent`, oldest first.
std::vector<std::pair<std::size_t, std::size_t>> turn_groups(
    const std::vector<AssistantMessage>& recent) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t i = 0;
  // Each pass starts a group at `i` and takes at least that message, so the loop always advances.
  // An assistant message calling {a, b}, the tool messages for a and b, and then a user message
  // give [0,3) and [3,4).
  while (i < recent.size()) {
    std::set<std::string> calls;
    for (const auto& part : recent[i].content)
      if (const auto* use = std::get_if<content_part::ToolUse>(&part))
        calls.insert(use->tool_call_id);
    std::size_t end = i + 1;
    if (!calls.empty()) {
      while (end < recent.size() && recent[end].role == MessageRole::Tool) {
        const auto answered = cli_context_tool_result_ids(recent[end]);
        // A tool message with no result part, or with even one result for another call, ends the
        // group and starts its own. This keeps calls and their results together when groups are
        // later taken or left as a whole.
        const bool only_these = !answered.empty() && std::all_of(answered.begin(), answered.end(),
                                                                 [&](const std::string& id) {
                                                                   return calls.contains(id);
                                                                 });
        if (!only_these) break;
        ++end;
      }
    }
    groups.emplace_back(i, end);
    i = end;
  }
  return groups;
}

std::string_view role_label(MessageRole role) { return json::enum_word(role); }

std::expected<std::string, std::string> last_user_message_text(
    const std::vector<AssistantMessage>& messages, std::string_view cli_name) {
  // Searched from the back, so the newest user message wins, even if later messages have other
  // roles.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == MessageRole::User) return message_text(*it);
  return std::unexpected(fmt::format("No user message found for {} run", cli_name));
}

}  // namespace

// ---- the fresh-session context --------------------------------------------

std::string truncate_cli_context_text(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  // The suffix takes 14 bytes, so 15 is the smallest budget that leaves room for a byte of text.
  // Below that the fixed 11-byte text is returned whatever the budget, so a budget of 5 still
  // yields 11 bytes.
  if (budget < kTruncationSuffix.size() + 1) return std::string(kShortBudgetText);
  std::string out(text.substr(0, utf8::floor_boundary(text, budget - kTruncationSuffix.size())));
  out += kTruncationSuffix;
  return out;
}

std::string truncate_cli_context_json(const Json& value) {
  // The cut is made on the serialized text, so a shortened value is no longer valid JSON; it is
  // meant to be read, not parsed.
  return truncate_cli_context_text(engine::compaction::compact_json(value), kJsonLimit);
}

std::optional<std::string> cli_context_part_text(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::optional<std::string> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, content_part::Text>)
          return p.text;
        else if constexpr (std::is_same_v<P, content_part::Thinking>)
          return std::nullopt;
        else if constexpr (std::is_same_v<P, content_part::ToolUse>)
          return fmt::format("[tool call: {} {}]", p.tool_name,
                             truncate_cli_context_json(p.arguments));
        else if constexpr (std::is_same_v<P, content_part::ToolResult>)
          return fmt::format("[tool result: {}]", truncate_cli_context_json(p.payload));
        else
          return std::string("[image]");
      },
      part);
}

std::vector<std::string> cli_context_tool_result_ids(const AssistantMessage& message) {
  std::vector<std::string> ids;
  for (const auto& part : message.content)
    if (const auto* result = std::get_if<content_part::ToolResult>(&part))
      ids.push_back(result->tool_call_id);
  return ids;
}

std::optional<std::string> render_cli_context_message(const AssistantMessage& message) {
  auto visible = [](const ContentPart& part) -> std::optional<std::string> {
    auto text = cli_context_part_text(part);
    // Blank texts are treated like missing ones, so they add no empty lines between the visible
    // parts.
    if (text && is_blank(*text)) return std::nullopt;
    return text;
  };
  const std::string joined = join_parts(message.content, "\n", visible);
  const std::string_view trimmed = config::trim_white_space(joined);
  if (trimmed.empty()) return std::nullopt;
  // The limit covers the body alone; the role line comes on top of it.
  return fmt::format("{} message:\n{}", role_label(message.role),
                     truncate_cli_context_text(trimmed, kMessageLimit));
}

std::string render_cli_fresh_context(const std::vector<AssistantMessage>& recent) {
  const auto groups = turn_groups(recent);
  // Newest group first; each group's texts oldest first.
  std::vector<std::vector<std::string>> selected;
  std::size_t total = 0;
  std::size_t taken = 0;
  for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
    // Tested before a group is added and counted in texts, not groups. With 15 texts taken, a
    // group of three still goes in and makes 18, and only then does the loop stop.
    if (taken > kRecentCountThreshold) break;
    std::vector<std::string> texts;
    for (std::size_t i = group->first; i < group->second; ++i)
      if (auto rendered = render_cli_context_message(recent[i]))
        texts.push_back(truncate_cli_context_text(*rendered, kMessageLimit));
    // A group that shows nothing, such as one with only thinking, is passed over without ending
    // the search.
    if (texts.empty()) continue;
    std::size_t cost = 0;
    for (const auto& t : texts) cost += t.size() + 2;
    if (total + cost <= kRecentBudget) {
      total += cost;
      taken += texts.size();
      selected.push_back(std::move(texts));
      continue;
    }
    // Stops at the first group that does not fit instead of trying smaller, older ones, so no
    // group with visible text is missing between those shown.
    if (taken > 0) break;
    // The newest group alone is over the budget: as much of it as fits,
    // from its oldest message on.
    std::vector<std::string> partial;
    for (const auto& t : texts) {
      // `total` is still 0 when this loop starts, because no group was taken. Six texts of 6000
      // bytes show the effect: five cost 30010, the sixth is cut to the remaining 1990, and a
      // seventh would find the budget used up.
      if (total >= kRecentBudget) break;
      partial.push_back(truncate_cli_context_text(t, kRecentBudget - total));
      total += partial.back().size() + 2;
    }
    selected.push_back(std::move(partial));
    break;
  }
  std::string out;
  // Only the order of the groups is reversed; inside each group the texts already run oldest
  // first.
  for (auto group = selected.rbegin(); group != selected.rend(); ++group)
    for (const auto& text : *group) {
      if (!out.empty()) out += "\n\n";
      out += text;
    }
  return out;
}

std::string fresh_cli_session_context_prompt(const std::optional<std::string>& summary,
                                             const std::vector<AssistantMessage>& recent,
                                             std::string_view prompt) {
  const auto summary_part = summary_text(summary);
  const std::string recent_text = render_cli_fresh_context(recent);
  // The log gets character counts, not the texts. They can be lower than the byte sizes that the
  // limits use.
  log::info(kCliSessionTarget, "Prepared fresh CLI session context components",
            {log::kv("compacted_summary_chars", summary_part ? utf8::char_count(*summary_part) : 0),
             log::kv("recent_context_chars", utf8::char_count(recent_text)),
             log::kv("current_prompt_chars", utf8::char_count(prompt))});

  std::string out(kFreshIntroduction);
  // The heading of the recent part depends on whether a summary precedes it. With neither
  // component the introduction is followed directly by the current prompt.
  if (summary_part) {
    out += kSummaryHeading;
    out += *summary_part;
    if (!recent_text.empty()) {
      out += kRecentAfterSummaryHeading;
      out += recent_text;
    }
  } else if (!recent_text.empty()) {
    out += kRecentHeading;
    out += recent_text;
  }
  out += kPromptHeading;
  out += config::trim_white_space(prompt);
  out += kShortReferenceAdvice;
  return out;
}

// ---- the prompt's own renderings ------------------------------------------

std::optional<std::string> content_part_text(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::optional<std::string> {
        using P = std::decay_t<decltype(p)>;
        // Thinking is kept here, unlike in `cli_context_part_text`.
        if constexpr (std::is_same_v<P, content_part::Text> ||
                      std::is_same_v<P, content_part::Thinking>)
          return p.text;
        else if constexpr (std::is_same_v<P, content_part::ToolUse>)
          return fmt::format("Tool use `{}`: {}", p.tool_name,
                             engine::compaction::compact_json(p.arguments));
        else if constexpr (std::is_same_v<P, content_part::ToolResult>)
          return fmt::format("Tool result: {}", engine::compaction::compact_json(p.payload));
        else
          return std::nullopt;
      },
      part);
}

std::string message_text(const AssistantMessage& message) {
  return join_parts(message.content, "\n\n", content_part_text);
}

std::string provider_message_text(const providers::ProviderInputMessage& message) {
  return join_parts(message.content, "\n\n", content_part_text);
}

std::string queued_messages_prompt(const std::vector<AssistantMessage>& messages) {
  // A single message goes out without header or number, even when it is blank.
  if (messages.size() == 1) return message_text(messages.front());
  std::string out(kQueuedHeader);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string text = message_text(messages[i]);
    if (is_blank(text)) continue;
    // The number is the position in the queue: "a", a blank message and "c" become Message 1 and
    // Message 3. If all are blank, only the header is left.
    out += fmt::format("\n\nMessage {}:\n{}", i + 1, text);
  }
  return out;
}

// ---- from the store -------------------------------------------------------

boost::asio::awaitable<std::expected<std::string, std::string>> prepare_prompt(
    engine::AssistantDeps deps, AssistantSession session, RunTrigger trigger, std::string run_id,
    std::string cli_id, std::string cli_name, bool fresh_session,
    TriggerMessageSlot& trigger_message) {
  std::string prompt;
  // The order of the branches matters: a filled slot must be tried before generating, or a
  // repeated attempt would store and announce the trigger message again.
  if (trigger_message) {
    prompt = message_text(*trigger_message);
  } else if (auto generated = engine::build_trigger_message(session, trigger)) {
    std::optional<Json> metadata = Json::object();
    (*metadata)["source"] = fmt::format("{}-trigger", cli_id);
    // A store error returns from here with the slot still empty, so a later attempt would generate
    // and store the message anew.
    VELK_CO_TRY(auto stored,
                co_await store::create_message(deps.db, session.id, generated->role,
                                               generated->content, std::move(metadata)));
    // Must come before the next statement, which moves `stored` into the slot.
    store::events::emit_or_drop(deps.app, session, run_id, ui_event::MessageCreated{stored});
    trigger_message = std::move(stored);
    prompt = provider_message_text(*generated);
  } else {
    VELK_CO_TRY(auto queued, co_await store::list_delivered_queued_messages_for_run(
                                 deps.db, session.id, run_id));
    // Queued follow-ups take precedence; the session's whole message list is loaded only when
    // there are none.
    if (!queued.empty()) {
      std::vector<AssistantMessage> messages;
      messages.reserve(queued.size());
      for (auto& entry : queued) messages.push_back(std::move(entry.message));
      prompt = queued_messages_prompt(messages);
    } else {
      VELK_CO_TRY(auto all, co_await store::list_messages(deps.db, session.id));
      VELK_CO_TRY(prompt, last_user_message_text(all, cli_name));
    }
  }
  if (!fresh_session) co_return prompt;
  // `deps` and `session` are moved from here, so nothing after this point may use them.
  co_return co_await with_fresh_cli_session_context_prompt(std::move(deps), std::move(session),
                                                           std::move(prompt));
}

boost::asio::awaitable<std::expected<std::string, std::string>>
with_fresh_cli_session_context_prompt(engine::AssistantDeps deps, AssistantSession session,
                                      std::string prompt) {
  VELK_CO_TRY(auto all, co_await store::list_messages(deps.db, session.id));
  VELK_CO_TRY(auto history, co_await engine::compaction::provider_history_messages(
                                deps.db, session.id, std::move(all)));
  VELK_CO_TRY(auto summary,
              co_await engine::compaction::latest_compaction_summary_text(deps.db, session.id));

  std::vector<AssistantMessage> recent;
  recent.reserve(history.size());
  // Summary messages are left out because the summary is passed on separately and would otherwise
  // appear twice.
  for (auto& message : history)
    if (!engine::compaction::is_summary_message(message)) recent.push_back(std::move(message));

  const bool has_summary = summary && !is_blank(*summary);
  // Uses the same part renderer as the context itself, so a message with only thinking or blank
  // text does not count, while one with just an image does.
  const auto renderable =
      std::count_if(recent.begin(), recent.end(), [](const AssistantMessage& m) {
        return std::any_of(m.content.begin(), m.content.end(), [](const ContentPart& part) {
          auto text = cli_context_part_text(part);
          return text && !is_blank(*text);
        });
      });
  // The current prompt normally comes from a stored message itself, so a single renderable message
  // would add nothing to it. A summary that is not blank is enough on its own, even with no recent
  // messages.
  if (renderable >= 2 || has_summary)
    co_return fresh_cli_session_context_prompt(summary, recent, prompt);
  co_return prompt;
}

boost::asio::awaitable<std::string> system_prompt_text(engine::AssistantDeps deps,
                                                       AssistantSession session,
                                                       RunTrigger trigger) {
  const auto tools = tools::available_tools(session.context, {});
  // The lambda holds its own copies because it runs on the blocking pool. `session.context` is
  // copied, not moved, since the system prompt is built from it after the wait.
  auto describe = [app = deps.app, context = session.context] {
    return engine::live_agent_description(app, context);
  };
  auto description = co_await rt::blocking(std::move(describe));
  const auto message = engine::build_system_prompt(session.context, description, tools, trigger);
  co_return provider_message_text(message);
}

}  // namespace velk::assistant::local_agent
