// The assistant's UI event stream: every change to a conversation that the
// UI shows while it happens, emitted as "assistant://event" in an envelope
// that names the session, the run, the workspace and the time. The events
// carry the changed records themselves, so the UI need not read the store
// again. Payload keys are snake_case; the records inside keep their forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app.h"
#include "assistant/records/message.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "assistant/store/repository.h"
#include "core/codec.h"

namespace velk::assistant {

// One choice of an ask-user question.
struct AskUserOption {
  std::string label;
  std::optional<std::string> description;  // written as null when absent

  bool operator==(const AskUserOption&) const = default;
  VELK_RECORD(AskUserOption, required("label", &T::label),
              optional("description", &T::description).written_as_null());
};

namespace ui_event {
struct SessionCreated {
  AssistantSession session;
  VELK_RECORD(SessionCreated, required("session", &T::session));
};
struct MessageCreated {
  AssistantMessage message;
  VELK_RECORD(MessageCreated, required("message", &T::message));
};
struct MessageDeleted {
  std::string message_id;
  VELK_RECORD(MessageDeleted, required("message_id", &T::message_id));
};
// The queued user messages now handed to a run.
struct QueuedMessagesDelivered {
  std::vector<std::string> message_ids;
  VELK_RECORD(QueuedMessagesDelivered, required("message_ids", &T::message_ids));
};
struct SessionCompacted {
  AssistantCompaction compaction;
  AssistantMessage summary_message;
  VELK_RECORD(SessionCompacted, required("compaction", &T::compaction),
              required("summary_message", &T::summary_message));
};
struct RunQueued {
  AssistantRun run;
  VELK_RECORD(RunQueued, required("run", &T::run));
};
struct RunStarted {
  AssistantRun run;
  VELK_RECORD(RunStarted, required("run", &T::run));
};
// A piece of answer text that just arrived for the message being written.
struct AssistantDelta {
  std::string message_id;
  std::string text;
  VELK_RECORD(AssistantDelta, required("message_id", &T::message_id), required("text", &T::text));
};
struct AssistantThinkingDelta {
  std::string message_id;
  std::string text;
  VELK_RECORD(AssistantThinkingDelta, required("message_id", &T::message_id),
              required("text", &T::text));
};
struct AssistantMessageCompleted {
  AssistantMessage message;
  VELK_RECORD(AssistantMessageCompleted, required("message", &T::message));
};
struct AssistantMessageUpdated {
  AssistantMessage message;
  VELK_RECORD(AssistantMessageUpdated, required("message", &T::message));
};
struct ToolCallStarted {
  ToolInvocation tool_call;
  VELK_RECORD(ToolCallStarted, required("tool_call", &T::tool_call));
};
struct ToolCallCompleted {
  ToolInvocation tool_call;
  VELK_RECORD(ToolCallCompleted, required("tool_call", &T::tool_call));
};
struct ToolCallFailed {
  ToolInvocation tool_call;
  VELK_RECORD(ToolCallFailed, required("tool_call", &T::tool_call));
};
struct RunCompleted {
  AssistantRun run;
  VELK_RECORD(RunCompleted, required("run", &T::run));
};
struct RunFailed {
  AssistantRun run;
  VELK_RECORD(RunFailed, required("run", &T::run));
};
struct RunCancelled {
  AssistantRun run;
  VELK_RECORD(RunCancelled, required("run", &T::run));
};
struct AskUserRequested {
  std::string pending_id;
  std::string question;
  std::vector<AskUserOption> options;  // left out when there are none
  bool multi_select = false;
  std::optional<std::string> extra_context;
  VELK_RECORD(AskUserRequested, required("pending_id", &T::pending_id),
              required("question", &T::question),
              defaulted("options", &T::options).omitted_when_empty(),
              required("multi_select", &T::multi_select),
              optional("extra_context", &T::extra_context));
};
struct AskUserResolved {
  std::string pending_id;
  VELK_RECORD(AskUserResolved, required("pending_id", &T::pending_id));
};
// A selected MCP server whose tools a run's model was not offered.
struct UnreachableServer {
  std::string id;
  std::string name;
  std::string error;
  VELK_RECORD(UnreachableServer, required("id", &T::id), required("name", &T::name),
              required("error", &T::error));
};
// Sent once at the start of a run that lost servers; the user is told, as
// the model answers without their tools.
struct McpServersUnreachable {
  std::vector<UnreachableServer> servers;
  VELK_RECORD(McpServersUnreachable, required("servers", &T::servers));
};
}  // namespace ui_event

// Written {"type": "<snake_case name>", "payload": {...}}.
using AssistantUiEvent =
    std::variant<ui_event::SessionCreated, ui_event::MessageCreated, ui_event::MessageDeleted,
                 ui_event::QueuedMessagesDelivered, ui_event::SessionCompacted, ui_event::RunQueued,
                 ui_event::RunStarted, ui_event::AssistantDelta, ui_event::AssistantThinkingDelta,
                 ui_event::AssistantMessageCompleted, ui_event::AssistantMessageUpdated,
                 ui_event::ToolCallStarted, ui_event::ToolCallCompleted, ui_event::ToolCallFailed,
                 ui_event::RunCompleted, ui_event::RunFailed, ui_event::RunCancelled,
                 ui_event::AskUserRequested, ui_event::AskUserResolved,
                 ui_event::McpServersUnreachable>;

struct AssistantEventEnvelope {
  std::string session_id;
  std::optional<std::string> run_id;        // left out when the caller names no run
  std::optional<std::string> workspace_id;  // the session context's, left out when absent
  std::int64_t timestamp = 0;               // wall clock, Unix milliseconds
  AssistantUiEvent event;
  VELK_RECORD(AssistantEventEnvelope, required("sessionId", &T::session_id),
              optional("runId", &T::run_id), optional("workspaceId", &T::workspace_id),
              required("timestamp", &T::timestamp), required("event", &T::event));
};

inline constexpr std::string_view kAssistantEvent = "assistant://event";

}  // namespace velk::assistant

namespace velk::assistant::store::events {

// Wraps `event` in its envelope, taking the session's id and its context's
// workspace id (nothing is looked up), and emits it to every listener. Logs
// nothing and keeps nothing; safe from any task. A failure ("Failed to emit
// assistant event: {}") loses the event and leaves what it announced
// stored; a caller that answers a request (a command) reports it.
std::expected<void, std::string> emit_event(const AppHandle& app, const AssistantSession& session,
                                            std::optional<std::string> run_id,
                                            AssistantUiEvent event);

// The policy for everything that answers no request (a run's steps, the
// tools): an event that cannot be delivered is dropped and the work goes
// on, since what it announced is stored; failing the run would not bring
// the event back and would lose the run's work.
void emit_or_drop(const AppHandle& app, const AssistantSession& session,
                  std::optional<std::string> run_id, AssistantUiEvent event);

}  // namespace velk::assistant::store::events

// ---- JSON forms ----------------------------------------------------------

// Adjacently tagged: the variant's name, then its payload. Only written.
template <>
struct velk::json::Codec<velk::assistant::AssistantUiEvent> {
  static constexpr std::array<std::string_view, 20> types = {"session_created",
                                                             "message_created",
                                                             "message_deleted",
                                                             "queued_messages_delivered",
                                                             "session_compacted",
                                                             "run_queued",
                                                             "run_started",
                                                             "assistant_delta",
                                                             "assistant_thinking_delta",
                                                             "assistant_message_completed",
                                                             "assistant_message_updated",
                                                             "tool_call_started",
                                                             "tool_call_completed",
                                                             "tool_call_failed",
                                                             "run_completed",
                                                             "run_failed",
                                                             "run_cancelled",
                                                             "ask_user_requested",
                                                             "ask_user_resolved",
                                                             "mcp_servers_unreachable"};
  static_assert(types.size() == std::variant_size_v<velk::assistant::AssistantUiEvent>);

  static Json write(const velk::assistant::AssistantUiEvent& event) {
    Json out = Json::object();
    out["type"] = std::string(types[event.index()]);
    out["payload"] = std::visit([](const auto& e) { return json::to_value(e); }, event);
    return out;
  }
};
