/*
 * Carries out the user's actions on assistant conversations: sending, stopping and retrying runs,
 * answering a waiting question, and changing queued messages. A command reads its arguments, finds
 * the session or run together with the database pool that holds it, and emits an event only after
 * the write it reports. Send and retry decide under the session's gate and hand their pass to the
 * run tasks, so what they read about active runs still holds when a run is created. Cancelling and
 * the queue changes take no gate here and go by what the registry or the store answers.
 */
#include "commands/assistant.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "assistant/engine/run_registry.h"
#include "assistant/engine/run_tasks.h"
#include "assistant/engine/session_gate.h"
#include "assistant/records/requests.h"
#include "assistant/store/events.h"
#include "assistant/store/image_store.h"
#include "assistant/store/queue.h"
#include "assistant/tools/ask_user.h"
#include "core/ids.h"
#include "core/try.h"
#include "workspaces/lookup.h"

namespace velk::commands {
namespace {

using namespace assistant;
namespace cp = content_part;

constexpr std::string_view kRetryWhileActive =
    "This session already has an active run. Wait for it to finish or stop it before retrying.";

// A text in quotes with its quotes and backslashes escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // A newline is written as a backslash and an n, so a text of several lines stays on one line
    // of the error. Other control characters pass through unchanged.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// An absent value reads `None`, the text abc reads `Some("abc")` and the number 5 reads `Some(5)`;
// only strings are quoted.
template <class T>
std::string optional_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>)
    return fmt::format("Some({})", debug_quoted(*v));
  else
    return fmt::format("Some({})", *v);
}

// How a refused attachment is named: the part's kind and its fields.
std::string debug_part(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, cp::Text>) {
          return fmt::format("Text {{ text: {} }}", debug_quoted(p.text));
        } else if constexpr (std::is_same_v<P, cp::Thinking>) {
          return fmt::format("Thinking {{ text: {}, signature: {} }}", debug_quoted(p.text),
                             optional_text(p.signature));
        } else if constexpr (std::is_same_v<P, cp::ToolUse>) {
          return fmt::format("ToolUse {{ tool_call_id: {}, tool_name: {}, arguments: {} }}",
                             debug_quoted(p.tool_call_id), debug_quoted(p.tool_name),
                             json::dump(p.arguments));
        } else if constexpr (std::is_same_v<P, cp::ToolResult>) {
          return fmt::format(
              "ToolResult {{ tool_call_id: {}, payload: {}, started_at: {}, completed_at: {} }}",
              debug_quoted(p.tool_call_id), json::dump(p.payload), optional_text(p.started_at),
              optional_text(p.completed_at));
        } else {
          // Any kind not named above ends here, images included. check_attachments calls this only
          // for parts that are not images.
          return "Image";
        }
      },
      part);
}

// Stops at the first part that is not an image or whose path is not a store reference, so one bad
// attachment refuses the whole message before anything is stored. An empty list passes.
std::expected<void, std::string> check_attachments(const std::vector<ContentPart>& images) {
  for (const auto& part : images) {
    const auto* image = std::get_if<cp::Image>(&part);
    if (!image)
      return std::unexpected(fmt::format(
          "assistant_send_message only accepts image attachments, got: {}", debug_part(part)));
    if (!store::image_store::is_store_relative_path(image->path))
      return std::unexpected(fmt::format(
          "assistant_send_message: image attachment path is not a workspace image-store reference "
          "(expected .velk/images/<uuid>.<ext>): {}",
          debug_quoted(image->path)));
  }
  return {};
}

// What a send answers. `run` is the active run the message waits behind, the run started for the
// backlog, or the message's own new run. `queued` is set only behind an active run: a message that
// joins the backlog is stored with a queue connection too, but is answered with `queued` false.
struct SendResult {
  AssistantSession session;
  AssistantMessage message;
  std::optional<AssistantRun> run;
  bool queued = false;
};

}  // namespace

boost::asio::awaitable<CallResult> assistant_submit_user_input(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<assistant::AssistantSubmitUserInputRequest>("request"));
  assistant::tools::AskUserAnswer answer{std::move(request.answer), request.selected_option_index,
                                         std::move(request.selected_option_indexes)};
  VELK_CO_TRY_VOID(
      assistant::tools::ask_user::submit_answer(app, request.pending_id, std::move(answer)));
  co_return Json(nullptr);
}

// Arguments, attachments, session and connection are checked before the gate is entered, so a bad
// request never holds up other decisions. Under the gate next_step picks one of three courses, and
// the message is stored before the switch because the events and the run task need the stored
// record.
boost::asio::awaitable<CallResult> assistant_send_message(AppHandle app, Args args) {
  VELK_CO_TRY(std::string session_id, args.req<std::string>("sessionId"));
  VELK_CO_TRY(std::string text, args.req<std::string>("message"));
  VELK_CO_TRY(std::string connection_id, args.req<std::string>("connectionId"));
  VELK_CO_TRY(auto images, args.opt<std::vector<ContentPart>>("images"));
  std::vector<ContentPart> attachments = images ? std::move(*images) : std::vector<ContentPart>{};
  VELK_CO_TRY_VOID(check_attachments(attachments));

  AppState& state = *app.state;
  VELK_CO_TRY(auto found, co_await workspaces::lookup::session_pool(state, session_id));
  auto pool = found.pool;
  VELK_CO_TRY(auto connection, workspaces::lookup::provider_connection(state, connection_id));

  // The decision and the writes it leads to are taken one send (or
  // follow-up) at a time per session.
  auto pass = co_await engine::session_gate(app).enter(session_id);
  SendResult result{std::move(found.session), {}, std::nullopt, false};
  using Step = engine::run_tasks::NextStep::Kind;
  VELK_CO_TRY(auto step, co_await engine::run_tasks::next_step(pass, pool));
  // Behind an active run the session's execution context is left alone. In the other two cases a
  // run may start below, so a fresh context, when the lookup gives one, is saved before that.
  if (step.kind != Step::BehindActiveRun) {
    VELK_CO_TRY(auto fresh,
                co_await workspaces::lookup::fresh_execution_for_session(state, result.session));
    if (fresh) {
      result.session.context.execution = std::move(*fresh);
      result.session.updated_at = now_ms();
      VELK_CO_TRY(result.session, co_await store::update_session(pool, result.session));
    }
  }
  const bool queued = step.kind != Step::StartRun;

  std::vector<ContentPart> content;
  content.reserve(attachments.size() + 1);
  // The text is the first part, even when empty, and the images follow in the order they were
  // given.
  content.emplace_back(cp::Text{std::move(text)});
  std::move(attachments.begin(), attachments.end(), std::back_inserter(content));
  std::optional<std::string> queue_connection;
  // Only a message that queues carries its connection, because the run that takes it up is created
  // separately. With StartRun the connection goes to create_run instead.
  if (queued) queue_connection = connection_id;
  VELK_CO_TRY(result.message,
              co_await store::create_user_message_with_content(pool, session_id, std::move(content),
                                                               std::move(queue_connection)));

  switch (step.kind) {
    // `step.active` is dereferenced here, so next_step must set it with this kind. The event needs
    // the run's id and therefore comes before the run is moved into the result.
    case Step::BehindActiveRun: {
      VELK_CO_TRY_VOID(store::events::emit_event(app, result.session, step.active->id,
                                                 ui_event::MessageCreated{result.message}));
      result.run = std::move(*step.active);
      result.queued = true;
      break;
    }
    // No run is active, but earlier messages still wait. The event names no run, as none has been
    // started yet. The follow-up start is given the pass already held, so it works within this
    // same decision.
    case Step::JoinBacklog: {
      VELK_CO_TRY_VOID(store::events::emit_event(app, result.session, std::nullopt,
                                                 ui_event::MessageCreated{result.message}));
      VELK_CO_TRY(result.run,
                  co_await engine::run_tasks::start_queued_followup_locked(pass, app, pool));
      break;
    }
    // The order matters. The run must be stored before its id can be remembered and announced, and
    // the task is spawned last so that MessageCreated and RunQueued go out ahead of anything the
    // task emits.
    case Step::StartRun: {
      VELK_CO_TRY(auto run, co_await store::create_run(pool, session_id, RunStatus::Queued,
                                                       RunTrigger::UserMessage, connection_id,
                                                       connection.protocol_id, connection.model_id,
                                                       std::nullopt, std::nullopt));
      workspaces::lookup::run_places().remember(run.id, found.workspace_id);
      VELK_CO_TRY_VOID(store::events::emit_event(app, result.session, run.id,
                                                 ui_event::MessageCreated{result.message}));
      VELK_CO_TRY_VOID(
          store::events::emit_event(app, result.session, run.id, ui_event::RunQueued{run}));
      engine::run_tasks::spawn_run_task(pass, pool, app, run.id, RunTrigger::UserMessage,
                                        connection_id, result.message.id);
      // Moved only now, since the events and the spawn above still read it.
      result.run = std::move(run);
      break;
    }
  }

  Json out = Json::object();
  out["session"] = json::to_value(result.session);
  out["message"] = json::to_value(result.message);
  // Without a run the key is left out, not set to null.
  if (result.run) out["run"] = json::to_value(*result.run);
  out["queued"] = result.queued;
  co_return out;
}

boost::asio::awaitable<CallResult> assistant_cancel_run(AppHandle app, Args args) {
  VELK_CO_TRY(std::string run_id, args.req<std::string>("runId"));
  AppState& state = *app.state;
  VELK_CO_TRY(auto found, co_await workspaces::lookup::run_pool(state, run_id));
  if (!is_active(found.run.status)) co_return json::to_value(found.run);
  // The run is answered as it was read above, so the caller still sees its active status here and
  // not Cancelled.
  if (engine::run_registry::cancel_run(run_id)) co_return json::to_value(found.run);

  // No task holds the run: it is settled here.
  VELK_CO_TRY(auto session, co_await store::get_session(found.pool, found.run.session_id));
  if (!session)
    co_return std::unexpected(fmt::format("Assistant session not found: {}", found.run.session_id));
  // A run that ended meanwhile keeps its end.
  VELK_CO_TRY(auto current, co_await store::get_run(found.pool, run_id));
  if (current && !is_active(current->status)) co_return json::to_value(*current);
  VELK_CO_TRY(auto cancelled, co_await store::update_run_status(
                                  found.pool, run_id, RunStatus::Cancelled, std::nullopt));
  VELK_CO_TRY_VOID(
      store::events::emit_event(app, *session, run_id, ui_event::RunCancelled{cancelled}));
  co_return json::to_value(cancelled);
}

boost::asio::awaitable<CallResult> assistant_retry_run(AppHandle app, Args args) {
  VELK_CO_TRY(std::string run_id, args.req<std::string>("runId"));
  VELK_CO_TRY(std::string connection_id, args.req<std::string>("connectionId"));
  AppState& state = *app.state;
  VELK_CO_TRY(auto found, co_await workspaces::lookup::run_pool(state, run_id));
  // The old run serves only to find the session and its pool. It is not changed: the retry is a
  // new run with its own id.
  const std::string session_id = found.run.session_id;
  VELK_CO_TRY(auto session, co_await store::get_session(found.pool, session_id));
  if (!session)
    co_return std::unexpected(fmt::format("Assistant session not found: {}", session_id));
  VELK_CO_TRY(auto connection, workspaces::lookup::provider_connection(state, connection_id));

  // One run per session: a retry never starts beside a live one.
  auto pass = co_await engine::session_gate(app).enter(session_id);
  // Checked under the pass and not before it: between an earlier check and create_run, a send
  // could have started a run of its own.
  VELK_CO_TRY(bool busy, co_await store::session_has_active_run(found.pool, session_id));
  if (busy) co_return std::unexpected(std::string(kRetryWhileActive));
  VELK_CO_TRY(auto run,
              co_await store::create_run(found.pool, session_id, RunStatus::Queued,
                                         RunTrigger::Retry, connection_id, connection.protocol_id,
                                         connection.model_id, std::nullopt, std::nullopt));
  workspaces::lookup::run_places().remember(run.id, found.workspace_id);
  VELK_CO_TRY_VOID(store::events::emit_event(app, *session, run.id, ui_event::RunQueued{run}));
  // No message id is passed, where a send gives that of its new message: a retry stores none.
  engine::run_tasks::spawn_run_task(pass, found.pool, app, run.id, RunTrigger::Retry, connection_id,
                                    std::nullopt);
  co_return json::to_value(run);
}

boost::asio::awaitable<CallResult> assistant_edit_queued_message(AppHandle app, Args args) {
  VELK_CO_TRY(std::string session_id, args.req<std::string>("sessionId"));
  VELK_CO_TRY(std::string message_id, args.req<std::string>("messageId"));
  VELK_CO_TRY(std::string text, args.req<std::string>("text"));
  // Text of whitespace alone is refused, and other text loses its outer whitespace. With two
  // spaces, `hi` and a newline, `first` is 2 and the last kept index is 3, so substr(2, 2) gives
  // `hi`.
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos)
    co_return std::unexpected(std::string("A queued message can't be empty — delete it instead."));
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);

  VELK_CO_TRY(auto found, co_await workspaces::lookup::session_pool(*app.state, session_id));
  // The store's update also tells whether the message was still pending. There is no separate
  // check beforehand that a pickup could slip behind.
  VELK_CO_TRY(auto edited, co_await store::update_pending_queued_message(
                               found.pool, session_id, message_id, std::move(text)));
  if (!edited)
    co_return std::unexpected(std::string(
        "This message was already picked up by the agent and can no longer be edited."));
  VELK_CO_TRY_VOID(store::events::emit_event(
      app, found.session, std::nullopt, ui_event::AssistantMessageUpdated{std::move(*edited)}));
  co_return Json(nullptr);
}

boost::asio::awaitable<CallResult> assistant_delete_queued_message(AppHandle app, Args args) {
  VELK_CO_TRY(std::string session_id, args.req<std::string>("sessionId"));
  VELK_CO_TRY(std::string message_id, args.req<std::string>("messageId"));
  VELK_CO_TRY(auto found, co_await workspaces::lookup::session_pool(*app.state, session_id));
  VELK_CO_TRY(bool deleted,
              co_await store::delete_pending_queued_message(found.pool, session_id, message_id));
  if (!deleted)
    co_return std::unexpected(std::string(
        "This message was already picked up by the agent and can no longer be removed."));
  // Reached only when the store reports a removal, so the event is never sent for a message the
  // agent has already taken.
  VELK_CO_TRY_VOID(store::events::emit_event(app, found.session, std::nullopt,
                                             ui_event::MessageDeleted{message_id}));
  co_return Json(nullptr);
}

}  // namespace velk::commands
