/*
 * Records a CLI's tool calls in the session as the CLI reports them. A call passes through two
 * steps tied by its tool_call_id: the start stores a running row and adds a part to the streamed
 * assistant message, and the finish updates that row and writes a separate tool message. The
 * finish has two forms: the one taking a CliToolOutcome only translates it into a CliToolEnd and
 * hands over to the other, which does the storing. Events follow the store write they report,
 * because they carry the stored row or message.
 */
#include "assistant/local_agent/tool_parts.h"

#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "core/log.h"
#include "core/try.h"

namespace velk::assistant::local_agent {
namespace {

constexpr std::string_view kToolPartsTarget = "velk_lib::assistant::local_agent";
constexpr std::string_view kToolFailedFallback = "Tool execution failed";

}  // namespace

// With the prefix "velk_", "velk_velk_read" becomes "velk_read", and a name without the prefix
// comes back unchanged.
std::string cli_tool_name(const CliToolScheme& scheme, std::string_view name) {
  if (name.starts_with(scheme.name_prefix)) name.remove_prefix(scheme.name_prefix.size());
  return std::string(name);
}

boost::asio::awaitable<std::expected<void, LocalAgentRunError>> start_cli_tool_call(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const CliToolScheme& scheme, StreamedMessage streamed, const std::string& tool_call_id,
    std::string_view tool_name, Json input) {
  const std::string name = cli_tool_name(scheme, tool_name);
  // The input is passed without a move because the ToolUse part below still needs it.
  VELK_CO_TRY_MAP(auto row,
                  co_await store::create_tool_call(deps.db, tool_call_id, run_id, session.id, name,
                                                   input, ToolCallStatus::Running),
                  LocalAgentRunError::failed);
  store::events::emit_or_drop(deps.app, session, run_id, ui_event::ToolCallStarted{row});
  // StreamedMessage holds references, so the part lands in the caller's own list and later flushes
  // include it.
  streamed.parts.push_back(content_part::ToolUse{tool_call_id, name, std::move(input)});
  co_await flush_assistant_message_content(deps, session, run_id, streamed.message, streamed.parts,
                                           streamed.last_update_emit, scheme.flush_warning);
  co_return std::expected<void, LocalAgentRunError>{};
}

boost::asio::awaitable<std::expected<void, LocalAgentRunError>> finish_cli_tool_call(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const CliToolScheme& scheme, const std::string& tool_call_id, CliToolOutcome outcome) {
  CliToolEnd end{.failed = outcome.is_error};
  if (outcome.is_error) {
    // An array with the texts "a" and "b" gives the error "a\nb"; null content gives the fallback.
    // An empty string counts as text and is kept as an empty error.
    end.error =
        extract_text_from_tool_result(outcome.content).value_or(std::string(kToolFailedFallback));
  } else {
    end.result = outcome.content;
  }
  // The content is moved last, since both branches above still read it.
  end.payload = std::move(outcome.content);
  co_return co_await finish_cli_tool_call(deps, session, run_id, scheme, tool_call_id,
                                          std::move(end));
}

boost::asio::awaitable<std::expected<void, LocalAgentRunError>> finish_cli_tool_call(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const CliToolScheme& scheme, const std::string& tool_call_id, CliToolEnd end) {
  const auto status = end.failed ? ToolCallStatus::Failed : ToolCallStatus::Completed;
  auto row = co_await store::update_tool_call(deps.db, tool_call_id, status, std::move(end.result),
                                              std::move(end.error));
  // The caller sees success here, so a row that cannot be updated does not end the turn.
  if (!row) {
    log::warn(kToolPartsTarget, scheme.update_warning,
              {log::kv(std::string(scheme.update_id_field), tool_call_id),
               log::kv("error", row.error())});
    co_return std::expected<void, LocalAgentRunError>{};
  }
  if (end.failed)
    store::events::emit_or_drop(deps.app, session, run_id, ui_event::ToolCallFailed{*row});
  else
    store::events::emit_or_drop(deps.app, session, run_id, ui_event::ToolCallCompleted{*row});

  // The times come from the updated row, so the tool message agrees with it.
  std::vector<ContentPart> content{content_part::ToolResult{tool_call_id, std::move(end.payload),
                                                            row->started_at, row->completed_at}};
  Json metadata = {{"source", std::string(scheme.source)}};
  VELK_CO_TRY_MAP(auto message,
                  co_await store::create_message(deps.db, session.id, MessageRole::Tool,
                                                 std::move(content), std::move(metadata)),
                  LocalAgentRunError::failed);
  store::events::emit_or_drop(deps.app, session, run_id, ui_event::MessageCreated{message});
  co_return std::expected<void, LocalAgentRunError>{};
}

std::optional<std::string> extract_text_from_tool_result(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::string gathered;
  for (const auto& element : content) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    // The separator depends on what is gathered so far, not on the position: "", "a", "", "b"
    // gives "a\n\nb".
    if (!gathered.empty()) gathered += '\n';
    gathered += text->get<std::string>();
  }
  // An array holding only empty texts gives none, unlike a bare empty string.
  if (gathered.empty()) return std::nullopt;
  return gathered;
}

}  // namespace velk::assistant::local_agent
