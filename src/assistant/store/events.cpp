/*
 * Wraps a UI event with its session's id, workspace and the current time, and hands it to the
 * application as JSON. One function returns a failure to its caller, and the other calls it and
 * discards the result.
 */
#include "assistant/store/events.h"

#include <exception>

#include "core/ids.h"

namespace velk::assistant::store::events {

std::expected<void, std::string> emit_event(const AppHandle& app, const AssistantSession& session,
                                            std::optional<std::string> run_id,
                                            AssistantUiEvent event) {
  AssistantEventEnvelope envelope{session.id, std::move(run_id), session.context.workspace_id,
                                  now_ms(), std::move(event)};
  // Building the JSON and emitting it share this block, so a std::exception from either becomes
  // the returned error.
  try {
    app.emit(kAssistantEvent, json::to_value(envelope));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to emit assistant event: ") + e.what());
  }
  return {};
}

void emit_or_drop(const AppHandle& app, const AssistantSession& session,
                  std::optional<std::string> run_id, AssistantUiEvent event) {
  (void)emit_event(app, session, std::move(run_id), std::move(event));
}

}  // namespace velk::assistant::store::events
