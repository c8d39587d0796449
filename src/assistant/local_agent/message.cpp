/*
 * Keeps the stored assistant message in step with a streaming CLI turn: a nearly empty message is
 * created first, rewritten with the growing parts while output arrives, and written once more at
 * the end. The store is written before the matching event goes out, so an event carries the
 * message as the store returned it. A failed write in mid-turn is only logged, while a failed
 * first or last write goes back to the caller. Slot, parts and the time of the last update event
 * belong to the caller; the cached log switch is the only state kept here.
 */
#include "assistant/local_agent/message.h"

#include <cstdlib>
#include <limits>

#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "config/text.h"
#include "core/log.h"
#include "core/try.h"

namespace velk::assistant::local_agent {
namespace {

constexpr std::string_view kMessageTarget = "velk_lib::assistant::local_agent";
constexpr std::string_view kStreamTarget = "velk::cli_stream";

bool empty_text(const ContentPart& part) {
  const auto* text = std::get_if<content_part::Text>(&part);
  return text && text->text.empty();
}

// A count: a JSON integer from 0 to `max`.
std::optional<std::uint64_t> count(const Json& object, const char* key, std::uint64_t max) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // Unsigned is tested first because is_number_integer is true for unsigned values too. A float or
  // a string matches neither branch and counts as absent.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= max) return value;
  } else if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    // The sign must be tested before the cast: -1 would become 2^64-1 and pass the widest `max`.
    if (value >= 0 && static_cast<std::uint64_t>(value) <= max)
      return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

std::optional<RunUsage> read_usage(const Json* value, const char* reasoning_key,
                                   std::uint64_t max) {
  if (!value) return std::nullopt;
  RunUsage usage;
  if (!value->is_object()) return usage;
  usage.input_tokens = count(*value, "input_tokens", max);
  usage.output_tokens = count(*value, "output_tokens", max);
  usage.reasoning_tokens = count(*value, reasoning_key, max);
  // The total is set only inside the loop, so it stays absent when no count was read. Input 100
  // and output 20 without reasoning give 120.
  for (const auto& part : {usage.input_tokens, usage.output_tokens, usage.reasoning_tokens}) {
    if (!part) continue;
    // Saturating: a sum past the counter's range stays at its top.
    const auto sum = usage.total_tokens.value_or(0);
    // Compares with the room left, as the sum itself would wrap: at a sum of 2^64-10 the room is
    // 9, so a part of 20 gives the top value.
    usage.total_tokens = *part > std::numeric_limits<std::uint64_t>::max() - sum
                             ? std::numeric_limits<std::uint64_t>::max()
                             : sum + *part;
  }
  return usage;
}

}  // namespace

boost::asio::awaitable<std::expected<AssistantMessage, LocalAgentRunError>>
ensure_assistant_message_slot(const AssistantDeps& deps, const AssistantSession& session,
                              const std::string& run_id, std::string_view source,
                              std::optional<AssistantMessage>& slot) {
  // A filled slot returns before any write or event, so later attempts of the turn reuse the
  // message and announce nothing twice.
  if (slot) co_return *slot;
  Json metadata = {{"source", std::string(source)}};
  std::vector<ContentPart> content{content_part::Text{""}};
  VELK_CO_TRY_MAP(auto created,
                  co_await store::create_message(deps.db, session.id, MessageRole::Assistant,
                                                 std::move(content), std::move(metadata)),
                  LocalAgentRunError::failed);
  store::events::emit_or_drop(deps.app, session, run_id, ui_event::MessageCreated{created});
  slot = created;
  co_return std::move(created);
}

std::vector<ContentPart> non_empty_content_parts(const std::vector<ContentPart>& parts) {
  std::vector<ContentPart> kept;
  kept.reserve(parts.size());
  for (const auto& part : parts)
    if (!empty_text(part)) kept.push_back(part);
  return kept;
}

boost::asio::awaitable<void> flush_assistant_message_content(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const AssistantMessage& message, const std::vector<ContentPart>& parts,
    std::optional<Clock::time_point>& last_update_emit, std::string_view warning,
    const std::function<Clock::time_point()>& now) {
  auto content = non_empty_content_parts(parts);
  // Nothing to save leaves the stored message and the event timer untouched.
  if (content.empty()) co_return;
  auto saved = co_await store::update_message_content(deps.db, message.id, std::move(content));
  if (!saved) {
    log::warn(kMessageTarget, warning,
              {log::kv("error", saved.error()), log::kv("message_id", message.id)});
    // Returning before the clock is read means a failed save does not use up the interval.
    co_return;
  }
  const auto at = now();
  // Measured from the last event sent, not the last save. With an event at 0 ms, a save at 150 ms
  // is silent and one at 210 ms is announced; timing from saves could silence a steady stream for
  // good.
  if (last_update_emit && at - *last_update_emit < kUpdateInterval) co_return;
  last_update_emit = at;
  store::events::emit_or_drop(deps.app, session, run_id,
                              ui_event::AssistantMessageUpdated{std::move(*saved)});
}

boost::asio::awaitable<std::expected<AssistantMessage, LocalAgentRunError>>
finalize_assistant_message_from_parts(const AssistantDeps& deps, const AssistantSession& session,
                                      const std::string& run_id, const AssistantMessage& message,
                                      const std::vector<ContentPart>& parts) {
  auto content = non_empty_content_parts(parts);
  // Keeps the shape the message was created with, so a turn without output still ends with one
  // text part.
  if (content.empty()) content.push_back(content_part::Text{""});
  VELK_CO_TRY_MAP(auto saved,
                  co_await store::update_message_content(deps.db, message.id, std::move(content)),
                  LocalAgentRunError::failed);
  store::events::emit_or_drop(deps.app, session, run_id,
                              ui_event::AssistantMessageCompleted{saved});
  co_return std::move(saved);
}

std::optional<RunUsage> usage_from_value(const Json* value) {
  return read_usage(value, "reasoning_tokens", std::numeric_limits<std::uint64_t>::max());
}

std::optional<RunUsage> codex_usage_from_value(const Json* value) {
  return read_usage(value, "reasoning_output_tokens",
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

bool cli_stream_switch_value(const char* value) {
  if (!value || !config::is_utf8(value)) return false;
  const auto trimmed = config::trim_white_space(value);
  if (trimmed.empty() || trimmed == "0") return false;
  // Only a five-byte value can be "false", so others skip the copy. " FALSE " turns the log off,
  // but "no" and "off" turn it on.
  if (trimmed.size() == 5) {
    std::string lower(trimmed);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "false") return false;
  }
  return true;
}

bool cli_stream_logging_enabled() {
  // A local static is initialised once, even with several threads calling, so later changes to the
  // variable have no effect.
  static const bool enabled = cli_stream_switch_value(std::getenv("VELK_LOG_CLI_STREAM"));
  return enabled;
}

void log_cli_stream_line(std::string_view provider_id, std::string_view run_id,
                         std::string_view raw) {
  // Tested first so that a line costs no text conversion while the log is off.
  if (!cli_stream_logging_enabled()) return;
  log::info(kStreamTarget, "CLI stream line",
            {log::kv("provider", provider_id), log::kv("run_id", run_id),
             log::kv("raw", config::lossy_utf8(raw))});
}

}  // namespace velk::assistant::local_agent
