/*
 * Drives one assistant run from its stored session to a stored end. run_session_turn loads what
 * the run needs, hands agent CLI connections to the bridge and otherwise builds a Turn, which
 * start_run, prepare_turn and run_loop share by reference in that order. Each round of run_loop
 * reads the history from the store, streams one answer, stores it and executes its tool calls;
 * their stored results reach the model through the next round's history. The rounds end with an
 * answer without tool calls, a cancellation or a failure.
 */
#include "assistant/engine/turn.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "assistant/engine/cli_bridge.h"
#include "assistant/engine/end.h"
#include "assistant/engine/history.h"
#include "assistant/engine/mcp_tools.h"
#include "assistant/engine/prompt.h"
#include "assistant/engine/stream.h"
#include "assistant/providers/registry.h"
#include "assistant/providers/wire.h"
#include "assistant/services.h"
#include "assistant/store/events.h"
#include "assistant/store/image_store.h"
#include "assistant/store/repository.h"
#include "assistant/tools/registry.h"
#include "assistant/tools/router.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "mcp/client_manager.h"

namespace velk::assistant::engine {
namespace {

constexpr std::string_view kEngineTurnTarget = "velk_lib::assistant::engine";

using Error = AssistantEngineError;
using compaction::CompactionAttempt;
using compaction::CompactionOutcome;

bool is_cli_protocol(std::string_view protocol_id) {
  return providers::registry::is_cli_provider(protocol_id);
}

// What one run carries from step to step.
struct Turn {
  AssistantDeps deps;
  RunTurnInput input;
  AssistantSession session;
  ProviderConnection connection;
  // Empty when the session names no workspace; no image data is then loaded for requests.
  std::optional<std::filesystem::path> workspace_root;
  // Set by start_run. input.run_id may be empty, so the later steps go by this one.
  std::string run_id;
  std::vector<tools::ToolDefinition> tools;
  // One set for the whole run: each tool call gets a context of its own, built around these lists.
  tools::RunLists lists;
  providers::ProviderInputMessage system_prompt;
  // How compaction went in this run, kept for the wording of a later context-limit failure.
  CompactionAttempt attempt;
  // Allows one recovery per run, not per call. Without it, a request that stays too long after
  // compaction could be compacted and retried without end.
  bool recovery_used = false;
  // Counts finished rounds of tool calls. A call repeated after a recovery keeps its number, and
  // the run's input is discarded on failure only while this is 0.
  std::uint32_t iteration = 0;
  RunUsageTally usage;

  void emit(AssistantUiEvent event) const {
    store::events::emit_or_drop(deps.app, session, run_id, std::move(event));
  }
  tools::ToolExecutionContext tool_context(std::optional<std::string> tool_call_id) const {
    return tools::ToolExecutionContext::build(session.id, run_id, std::move(tool_call_id),
                                              input.cancel, session.context, workspace_root, lists);
  }
};

// The usage passed on includes a call cut short in mid-stream, because read_answer_stream folds it
// into the tally before it returns.
boost::asio::awaitable<EngineResult<>> cancel(Turn& turn) {
  auto usage = turn.usage.run_usage();
  co_return co_await cancel_run(turn.deps, turn.session, turn.run_id, std::move(usage));
}

boost::asio::awaitable<EngineResult<>> fail(Turn& turn, std::string failure) {
  auto usage = turn.usage.run_usage();
  co_return co_await fail_run(turn.deps, turn.session, turn.run_id, std::move(failure),
                              std::move(usage));
}

void announce_compaction(const Turn& turn, CompactionOutcome outcome) {
  turn.emit(ui_event::SessionCompacted{std::move(outcome.compaction),
                                       std::move(outcome.summary_message)});
}

// A session's history as the provider gets it: normalised (and stripped of
// images for connections without them).
std::vector<providers::ProviderInputMessage> for_provider(
    const Turn& turn, const std::vector<AssistantMessage>& history) {
  auto normalized = normalize_history_for_provider(history);
  if (!providers::connection_supports_images(turn.connection))
    normalized = strip_unsupported_images(std::move(normalized));
  return normalized;
}

// The history of one provider call (compacted first when it has grown too
// long) and the pending queued messages it will deliver.
struct Prepared {
  std::vector<providers::ProviderInputMessage> messages;  // system prompt first
  std::vector<std::string> queued_ids;
};

// Reads from the store on each call, so that the tool results of the last round and messages
// queued meanwhile get into the request.
boost::asio::awaitable<EngineResult<Prepared>> prepare_call(Turn& turn) {
  VELK_CO_TRY_MAP(auto messages, co_await store::list_messages(turn.deps.db, turn.session.id),
                  Error::persistence);
  VELK_CO_TRY_MAP(
      auto history,
      co_await compaction::provider_history_messages(turn.deps.db, turn.session.id, messages),
      Error::persistence);
  if (compaction::should_auto_compact(history, turn.tools)) {
    auto compacted = co_await compaction::compact_session_history(
        turn.deps.db, turn.session, turn.connection, turn.run_id, std::nullopt,
        CompactionTrigger::Automatic, false, turn.input.cancel);
    if (!compacted) {
      log::warn(kEngineTurnTarget, "Automatic assistant history compaction failed",
                {log::kv("session_id", turn.session.id), log::kv("run_id", turn.run_id),
                 log::kv("error", compacted.error())});
      // A failed compaction does not end the run: the call goes on with the history as read, and
      // the failure is remembered in case the provider then refuses the length.
      turn.attempt.record_failure(compacted.error());
    } else if (*compacted) {
      turn.attempt.record_success();
      announce_compaction(turn, std::move(**compacted));
      // Both lists are read again after a compaction: history is what gets sent, messages is what
      // the pending ids are checked against below. When nothing was compacted, the first reading
      // stands.
      VELK_CO_TRY_MAP(messages, co_await store::list_messages(turn.deps.db, turn.session.id),
                      Error::persistence);
      VELK_CO_TRY_MAP(
          history,
          co_await compaction::provider_history_messages(turn.deps.db, turn.session.id, messages),
          Error::persistence);
    }
  }
  // Listed after the messages were read, so a message queued in between can be pending here
  // without being part of this request.
  auto pending = co_await store::list_pending_queued_message_ids(turn.deps.db, turn.session.id);
  if (!pending)
    co_return std::unexpected(Error::persistence(
        fmt::format("Failed to list pending queued message ids: {}", pending.error())));
  Prepared prepared;
  // Keeps only the pending ids that the messages contain; marking another one would record a
  // delivery that did not take place. With m1 and m2 read and m2 and m3 pending, only m2 is kept,
  // and m3 waits for a later call.
  for (auto& id : *pending)
    if (std::any_of(messages.begin(), messages.end(),
                    [&](const AssistantMessage& m) { return m.id == id; }))
      prepared.queued_ids.push_back(std::move(id));
  auto for_call = for_provider(turn, history);
  prepared.messages.reserve(for_call.size() + 1);
  // Copied, not moved, because each call of the run sends the same prompt.
  prepared.messages.push_back(turn.system_prompt);
  std::move(for_call.begin(), for_call.end(), std::back_inserter(prepared.messages));
  co_return prepared;
}

// The data of the request's images, when the connection takes images.
boost::asio::awaitable<std::map<std::string, providers::ResolvedImage>> request_images(
    const Turn& turn, const std::vector<providers::ProviderInputMessage>& messages) {
  // A turn's connection is never an agent CLI (those take the whole turn).
  if (!providers::connection_supports_images(turn.connection) || !turn.workspace_root)
    co_return std::map<std::string, providers::ResolvedImage>{};
  const auto& root = turn.workspace_root;
  // Looks for an image first, so that a request without one starts no blocking job.
  bool any = false;
  for (const auto& m : messages)
    for (const auto& part : m.content)
      any = any || std::holds_alternative<content_part::Image>(part);
  if (!any) co_return std::map<std::string, providers::ResolvedImage>{};
  // The job reads messages by reference. That holds because this coroutine awaits it and run_loop
  // moves the messages into the request only afterwards.
  auto job = [root = *root, &messages] { return resolve_request_images(root, messages); };
  co_return co_await rt::blocking(std::move(job));
}

// One tool call: stored, executed raced against the run's token, its
// result stored with a tool message. A cancellation ends the run.
enum class ToolStep { Done, Cancelled };

boost::asio::awaitable<EngineResult<ToolStep>> execute_tool_call(Turn& turn,
                                                                 const ToolInvocationDraft& call) {
  // Stored as Running before the tool starts, so the started event has a record to carry and the
  // update below has one to change.
  VELK_CO_TRY_MAP(
      auto stored,
      co_await store::create_tool_call(turn.deps.db, call.id, turn.run_id, turn.session.id,
                                       call.name, call.arguments, ToolCallStatus::Running),
      Error::persistence);
  turn.emit(ui_event::ToolCallStarted{stored});

  auto context = turn.tool_context(call.id);
  auto execution = tools::router::execute_tool(turn.deps, context, call.name, call.arguments);
  auto raced = co_await rt::until_cancelled(std::move(execution), turn.input.cancel);
  // Leaves without a result or a tool message; run_loop answers this step by ending the run as
  // cancelled.
  if (!raced) co_return ToolStep::Cancelled;

  // Two layers again: an empty raced means the token won, and inside it is the tool's own result
  // or error. A tool's error is not a failure of the run; the model gets it as the call's result
  // and can react to it.
  const bool succeeded = raced->has_value();
  std::optional<Json> result;
  std::optional<std::string> error;
  if (succeeded)
    result = std::move(**raced);
  else
    error = std::move(raced->error());
  const auto status = succeeded ? ToolCallStatus::Completed : ToolCallStatus::Failed;
  VELK_CO_TRY_MAP(auto updated,
                  co_await store::update_tool_call(turn.deps.db, call.id, status, result, error),
                  Error::persistence);
  if (succeeded)
    turn.emit(ui_event::ToolCallCompleted{updated});
  else
    turn.emit(ui_event::ToolCallFailed{updated});

  // The result is moved only here, since the update above still needed it. A failure with the text
  // "no such file" reaches the model as {"error": "no such file"}.
  Json payload = succeeded ? std::move(*result) : Json{{"error", *error}};
  std::vector<ContentPart> content{content_part::ToolResult{
      call.id, std::move(payload), updated.started_at, updated.completed_at}};
  VELK_CO_TRY_MAP(auto message,
                  co_await store::create_message(turn.deps.db, turn.session.id, MessageRole::Tool,
                                                 std::move(content), std::nullopt),
                  Error::persistence);
  turn.emit(ui_event::MessageCreated{std::move(message)});
  // Done covers a failed tool as well, so the remaining calls of the answer still run.
  co_return ToolStep::Done;
}

// The model answered without tool calls.
boost::asio::awaitable<EngineResult<>> complete(Turn& turn) {
  auto notices = turn.tool_context(std::nullopt).take_notices();
  // Has to be settled before the notices are moved into the store call. A single notice is enough
  // for CompletedWithWarnings.
  const auto status = notices.empty() ? RunStatus::Completed : RunStatus::CompletedWithWarnings;
  auto usage = turn.usage.run_usage();
  VELK_CO_TRY_MAP(auto run,
                  co_await store::complete_run(turn.deps.db, turn.run_id, status, std::move(usage),
                                               std::nullopt, std::move(notices)),
                  Error::persistence);
  turn.emit(ui_event::RunCompleted{std::move(run)});
  co_return EngineResult<>{};
}

// The run as it starts (created when the input names none), announced.
boost::asio::awaitable<EngineResult<>> start_run(Turn& turn) {
  // Without a run id the record is created here from the connection in use; with one, the stored
  // run is checked against the input first.
  if (!turn.input.run_id) {
    VELK_CO_TRY_MAP(auto run,
                    co_await store::create_run(
                        turn.deps.db, turn.session.id, RunStatus::Queued, turn.input.trigger,
                        turn.connection.id, turn.connection.protocol_id, turn.connection.model_id,
                        std::nullopt, std::nullopt),
                    Error::persistence);
    turn.run_id = run.id;
  } else {
    VELK_CO_TRY_MAP(auto run, co_await store::get_run(turn.deps.db, *turn.input.run_id),
                    Error::persistence);
    if (!run)
      co_return std::unexpected(
          Error::persistence(fmt::format("run not found: {}", *turn.input.run_id)));
    // A stored run belongs to the connection it was created for. A mismatch is refused before the
    // status changes, so the record stays as it was.
    if (run->connection_id != turn.input.connection_id)
      co_return std::unexpected(Error::run_connection_mismatch(*turn.input.run_id));
    turn.run_id = run->id;
  }
  // Both branches have set turn.run_id by now. No event may go out earlier, because emit tags each
  // one with that id.
  VELK_CO_TRY_MAP(auto running,
                  co_await store::update_run_status(turn.deps.db, turn.run_id, RunStatus::Running,
                                                    std::nullopt),
                  Error::persistence);
  turn.emit(ui_event::RunStarted{std::move(running)});
  co_return EngineResult<>{};
}

// What every provider call of the run shares: the tools, the system
// prompt, and the trigger message of runs no user message started.
boost::asio::awaitable<EngineResult<>> prepare_turn(Turn& turn) {
  std::vector<tools::ToolDefinition> mcp;
  if (auto services = turn.deps.app.services()) {
    auto listed = co_await mcp_tools::list_tools_reporting(services->mcp_clients(),
                                                           turn.session.context.mcp_server_ids);
    mcp = std::move(listed.tools);
    // Unreachable servers do not stop the run: they are reported in one event, and the run goes on
    // with the tools that were listed.
    if (!listed.unreachable.empty()) {
      ui_event::McpServersUnreachable event;
      for (auto& server : listed.unreachable)
        event.servers.push_back(
            {std::move(server.id), std::move(server.name), std::move(server.error)});
      turn.emit(std::move(event));
    }
  }
  // Comes before the system prompt, which is built from this list; prepare_call also weighs it
  // when it decides on compaction.
  turn.tools = tools::available_tools(turn.session.context, mcp);
  turn.lists = tools::RunLists::create();

  // Captures copies, so that the blocking job does not reach into the turn.
  auto describe = [app = turn.deps.app, context = turn.session.context] {
    return live_agent_description(app, context);
  };
  auto description = co_await rt::blocking(std::move(describe));
  turn.system_prompt =
      build_system_prompt(turn.session.context, description, turn.tools, turn.input.trigger);

  // The message is only stored here; the first prepare_call picks it up with the rest of the
  // history. This step therefore has to be finished before run_loop starts.
  if (auto trigger = build_trigger_message(turn.session, turn.input.trigger)) {
    VELK_CO_TRY_MAP(auto message,
                    co_await store::create_message(turn.deps.db, turn.session.id, trigger->role,
                                                   std::move(trigger->content), std::nullopt),
                    Error::persistence);
    turn.emit(ui_event::MessageCreated{std::move(message)});
  }
  co_return EngineResult<>{};
}

// The stream could not be opened. Answers true when a recovery
// compaction was made and the call is to be prepared again.
boost::asio::awaitable<EngineResult<bool>> stream_not_opened(Turn& turn,
                                                             providers::ProviderError error) {
  // Kept as text because the error itself is moved into the result further down, and the text is
  // compared once more before that.
  const std::string text = error.text();
  if (!turn.recovery_used && compaction::is_context_limit_error(text)) {
    // Set before the attempt, so that a recovery which fails or finds nothing to compact uses up
    // the single try too.
    turn.recovery_used = true;
    auto recovered = co_await compaction::compact_for_context_limit_recovery(
        turn.deps.db, turn.session, turn.connection, turn.run_id, std::nullopt, turn.input.cancel);
    if (!recovered) {
      log::warn(kEngineTurnTarget, "Context-limit recovery compaction failed",
                {log::kv("session_id", turn.session.id), log::kv("run_id", turn.run_id),
                 log::kv("error", recovered.error())});
      turn.attempt.record_failure(recovered.error());
    } else if (*recovered) {
      turn.attempt.record_success();
      announce_compaction(turn, std::move(**recovered));
      co_return true;
    } else {
      log::warn(kEngineTurnTarget, "Context-limit recovery found no compactable assistant history",
                {log::kv("session_id", turn.session.id), log::kv("run_id", turn.run_id)});
      turn.attempt.record_nothing_to_compact();
    }
  }
  std::string failure = failure_message_with_compaction_context(text, turn.attempt);
  VELK_CO_TRY_VOID(co_await fail(turn, failure));
  // In the first round nothing has been answered yet, so the input can be withdrawn. Later rounds
  // have stored answers and tool results that build on it, and it stays.
  if (turn.iteration == 0)
    co_await discard_unanswered_run_input(turn.deps, turn.session, turn.run_id,
                                          turn.input.user_message_id, std::nullopt);
  // Equal texts mean that no compaction context was added, so the provider's own error is returned
  // unchanged. Otherwise a new request error carries the longer text.
  if (failure == text) co_return std::unexpected(Error::provider_error(std::move(error)));
  co_return std::unexpected(
      Error::provider_error(providers::ProviderError::request(std::move(failure))));
}

// Each pass is one provider call. The only way out is a return: complete, cancel or an error.
boost::asio::awaitable<EngineResult<>> run_loop(Turn& turn, providers::ProviderAdapter& adapter) {
  for (;;) {
    if (turn.input.cancel.is_cancelled()) co_return co_await cancel(turn);
    VELK_CO_TRY(auto prepared, co_await prepare_call(turn));

    providers::CompletionRequest request;
    request.run_id = turn.run_id;
    request.session_id = turn.session.id;
    request.model = turn.connection.model_id;
    // Has to come before the next line, which moves the messages away.
    request.images = co_await request_images(turn, prepared.messages);
    request.messages = std::move(prepared.messages);
    request.tools = turn.tools;
    request.cancel = turn.input.cancel;

    auto opened = co_await adapter.stream_completion(turn.connection, std::move(request));
    if (!opened) {
      // The adapters watch the run's token: a request that failed because
      // the run was cancelled meanwhile is the cancellation.
      if (turn.input.cancel.is_cancelled()) co_return co_await cancel(turn);
      // The value needs no look: stream_not_opened answers either true, after a recovery, or an
      // error, which is returned from here.
      VELK_CO_TRY_VOID(co_await stream_not_opened(turn, std::move(opened.error())));
      continue;  // recovered: the same iteration once more
    }
    auto stream = std::move(*opened);

    // The stream is open: the queued messages it carries are now this run's.
    auto delivered = co_await store::mark_queued_messages_delivered(
        turn.deps.db, turn.session.id, turn.run_id, prepared.queued_ids);
    // A failure to record the delivery ends the run before any of the answer is read, and the
    // opened stream is dropped unread.
    if (!delivered) {
      VELK_CO_TRY_VOID(co_await fail(turn, delivered.error()));
      co_return std::unexpected(Error::persistence(std::move(delivered.error())));
    }
    if (!prepared.queued_ids.empty())
      turn.emit(ui_event::QueuedMessagesDelivered{prepared.queued_ids});

    // The answer's message, filled when the stream ends.
    std::vector<ContentPart> empty{content_part::Text{}};
    // The deltas name this message's id, so it has to be stored and announced before the first of
    // them goes out.
    VELK_CO_TRY_MAP(
        auto answer_message,
        co_await store::create_message(turn.deps.db, turn.session.id, MessageRole::Assistant,
                                       std::move(empty), std::nullopt),
        Error::persistence);
    turn.emit(ui_event::MessageCreated{answer_message});

    AnswerAssembly answer;
    AnswerTarget target{turn.deps.app, turn.session, turn.run_id, answer_message.id};
    auto end = co_await read_answer_stream(*stream, turn.input.cancel, target, answer, turn.usage);
    stream.reset();  // ends the request
    // Asked before the parts are moved out and before final_content_parts adds its placeholder.
    const bool empty_answer = answer.is_empty();
    auto final_parts = final_content_parts(std::move(answer.parts));
    // Done for each ending, so that a cancelled or broken answer keeps the text that had arrived.
    VELK_CO_TRY_MAP(auto stored_answer,
                    co_await store::update_message_content(turn.deps.db, answer_message.id,
                                                           std::move(final_parts)),
                    Error::persistence);
    turn.emit(ui_event::AssistantMessageCompleted{std::move(stored_answer)});

    switch (end.ending) {
      case CallEnding::Cancelled:
        co_return co_await cancel(turn);
      case CallEnding::Reported:
      case CallEnding::Broken: {
        std::string failure = failure_message_with_compaction_context(end.error, turn.attempt);
        VELK_CO_TRY_VOID(co_await fail(turn, failure));
        // Needs an empty answer on top of the first round: once some text, thinking or a tool call
        // has arrived, the input has a reply and is kept.
        if (turn.iteration == 0 && empty_answer)
          co_await discard_unanswered_run_input(turn.deps, turn.session, turn.run_id,
                                                turn.input.user_message_id, answer_message.id);
        // An error event counts as handled once the run is stored as failed, so the turn returns
        // success. A broken stream is stored the same way but also returned as an error.
        if (end.ending == CallEnding::Reported) co_return EngineResult<>{};
        co_return std::unexpected(
            Error::provider_error(providers::ProviderError::request(std::move(failure))));
      }
      case CallEnding::Finished:
        break;
    }
    // Reached only after a stream that finished; tool calls collected before a cancellation or an
    // error are not executed.
    if (answer.pending_tool_calls.empty()) co_return co_await complete(turn);

    log::info(kEngineTurnTarget,
              fmt::format("Assistant engine: executing {} tool call(s) (iteration {})",
                          answer.pending_tool_calls.size(), turn.iteration + 1));
    // One at a time, in delivery order, with each result stored before the next call starts. The
    // token is tested between calls, so a cancellation leaves the rest unstarted.
    for (const auto& call : answer.pending_tool_calls) {
      if (turn.input.cancel.is_cancelled()) co_return co_await cancel(turn);
      VELK_CO_TRY(auto step, co_await execute_tool_call(turn, call));
      if (step == ToolStep::Cancelled) co_return co_await cancel(turn);
    }
    ++turn.iteration;
  }
}

}  // namespace

std::string failure_message_with_compaction_context(std::string_view error,
                                                    const CompactionAttempt& attempt) {
  if (compaction::is_context_limit_error(error))
    return compaction::context_limit_failure_message("The request", error, attempt);
  // Any other error comes back word for word, which stream_not_opened relies on when it compares
  // the result with the text it passed in.
  return std::string(error);
}

std::map<std::string, providers::ResolvedImage> resolve_request_images(
    const std::filesystem::path& workspace_root,
    const std::vector<providers::ProviderInputMessage>& messages) {
  std::map<std::string, providers::ResolvedImage> images;
  for (const auto& message : messages) {
    for (const auto& part : message.content) {
      const auto* image = std::get_if<content_part::Image>(&part);
      // An image that appears in several messages is read and encoded once. An id that failed is
      // not recorded, so a later part with the same id is tried again.
      if (!image || images.contains(image->id)) continue;
      auto file = store::image_store::resolve_store_path(workspace_root, image->path);
      if (!file) {
        log::warn(kEngineTurnTarget, "Rejecting non-store/escaping image path; skipping",
                  {log::kv("image_id", image->id), log::kv("path", image->path)});
        // A path that does not resolve inside the store costs only this image: it is missing from
        // the map, and the request goes on without it.
        continue;
      }
      auto bytes = files::read(*file);
      if (!bytes) {
        log::warn(kEngineTurnTarget, "Failed to read image file for provider request; skipping",
                  {log::kv("image_id", image->id), log::kv("path", image->path),
                   log::kv("error", bytes.error())});
        continue;
      }
      // The map is keyed by image id, so the data is found from an image part without its path.
      images.emplace(image->id,
                     providers::ResolvedImage{image->media_type, velk::base64_encode(*bytes)});
    }
  }
  return images;
}

boost::asio::awaitable<EngineResult<>> run_session_turn(AssistantDeps deps, RunTurnInput input) {
  // What the turn runs on; an agent CLI takes the whole turn.
  VELK_CO_TRY_MAP(auto session, co_await store::get_session(deps.db, input.session_id),
                  Error::persistence);
  if (!session) co_return std::unexpected(Error::session_not_found(input.session_id));

  auto services = deps.app.services();
  if (!services) co_return std::unexpected(Error::provider_not_configured(input.connection_id));
  // Missing and unreadable alike: the connection is not configured.
  auto found = services->provider_connection(input.connection_id);
  if (!found) co_return std::unexpected(Error::provider_not_configured(input.connection_id));

  // The bridge ends the run itself on every failure it meets. It takes the
  // session and the connection as read here: the run's task reads them when
  // it starts (later than the command that queued it, and with none loaded
  // for a follow-up, a retry or a scheduled run), and this read is the one
  // the turn goes by.
  if (is_cli_protocol(found->protocol_id)) {
    cli_bridge::LoadedTurn loaded;
    loaded.session = std::move(*session);
    loaded.connection = std::move(*found);
    co_return co_await engine::cli_bridge::run_session_turn(std::move(deps), std::move(input),
                                                            std::move(loaded));
  }

  std::optional<std::filesystem::path> root;
  // A session without a workspace is fine and leaves root empty. One that names a workspace whose
  // root cannot be found is refused instead of running without it.
  if (const auto& workspace_id = session->context.workspace_id) {
    root = services->workspace_root(*workspace_id);
    if (!root)
      co_return std::unexpected(Error::persistence(
          fmt::format("workspace {} no longer exists or failed to load", *workspace_id)));
  }

  // The members not named here start with their defaults: start_run fills run_id, and prepare_turn
  // the tools, the lists and the system prompt. Session and connection are moved from, so only
  // turn's copies count from here on.
  Turn turn{.deps = std::move(deps),
            .input = std::move(input),
            .session = std::move(*session),
            .connection = std::move(*found),
            .workspace_root = std::move(root)};
  auto started = co_await start_run(turn);
  if (!started) co_return started;
  // Tested only after start_run, because a run that the input does not name has no id to be ended
  // under before that.
  if (turn.input.cancel.is_cancelled()) co_return co_await cancel(turn);

  VELK_CO_TRY_MAP(auto adapter, providers::registry::resolve_adapter(turn.connection.protocol_id),
                  Error::provider_error);

  auto prepared = co_await prepare_turn(turn);
  if (!prepared) co_return prepared;
  // Turn and adapter live in this coroutine's frame and are passed by reference, so the loop has
  // to be awaited here and not handed out as an unstarted coroutine.
  co_return co_await run_loop(turn, *adapter);
}

}  // namespace velk::assistant::engine
