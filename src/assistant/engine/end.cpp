/*
 * Brings a run to a cancelled or failed end and removes input that never got an answer. cancel_run
 * and fail_run differ only in the status and texts they hand to end_run, which settles the open
 * tool calls, stores the run's final state and emits the matching events.
 * discard_unanswered_run_input works apart from these and reports its failures to the log instead
 * of the caller. Events follow the store write they describe, so a listener is not told of a
 * change that was not saved.
 */
#include "assistant/engine/end.h"

#include <algorithm>

#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "core/log.h"
#include "core/try.h"

namespace velk::assistant::engine {
namespace {

constexpr std::string_view kEndTarget = "velk_lib::assistant::engine";
constexpr std::string_view kRunCancelled = "Run cancelled";

// Looks for images only: a message with tool parts, or with no parts at all, also passes.
bool text_only(const AssistantMessage& message) {
  return std::none_of(message.content.begin(), message.content.end(), [](const ContentPart& part) {
    return std::holds_alternative<content_part::Image>(part);
  });
}

// Both endings: fail the open tool calls, then store the run's final state.
boost::asio::awaitable<EngineResult<>> end_run(AssistantDeps deps, AssistantSession session,
                                               std::string run_id, RunStatus status,
                                               std::string tool_error,
                                               std::optional<std::string> run_error,
                                               std::optional<RunUsage> usage) {
  // Open tool calls are settled before the run, so a run is not stored as finished while its calls
  // still look active. If this write fails, the run's own state is left untouched.
  VELK_CO_TRY_MAP(
      auto failed,
      co_await store::fail_running_tool_calls_for_run(deps.db, run_id, std::move(tool_error)),
      AssistantEngineError::persistence);
  for (auto& call : failed) {
    ui_event::ToolCallFailed event{std::move(call)};
    store::events::emit_or_drop(deps.app, session, run_id, std::move(event));
  }
  VELK_CO_TRY_MAP(auto run,
                  co_await store::complete_run(deps.db, run_id, status, std::move(usage),
                                               std::move(run_error), std::vector<RunNotice>{}),
                  AssistantEngineError::persistence);
  // Any status other than Cancelled is announced as a failure, so a new ending needs its own case
  // here.
  AssistantUiEvent event = status == RunStatus::Cancelled
                               ? AssistantUiEvent(ui_event::RunCancelled{std::move(run)})
                               : AssistantUiEvent(ui_event::RunFailed{std::move(run)});
  store::events::emit_or_drop(deps.app, session, run_id, std::move(event));
  co_return EngineResult<>{};
}

}  // namespace

boost::asio::awaitable<EngineResult<>> cancel_run(AssistantDeps deps, AssistantSession session,
                                                  std::string run_id,
                                                  std::optional<RunUsage> usage) {
  // The text goes to the open tool calls alone; the run is stored with no error, as cancelling is
  // not a failure.
  std::string tool_error(kRunCancelled);
  std::optional<std::string> run_error;
  co_return co_await end_run(std::move(deps), std::move(session), std::move(run_id),
                             RunStatus::Cancelled, std::move(tool_error), std::move(run_error),
                             std::move(usage));
}

boost::asio::awaitable<EngineResult<>> fail_run(AssistantDeps deps, AssistantSession session,
                                                std::string run_id, std::string failure,
                                                std::optional<RunUsage> usage) {
  // Copied in its own statement because failure is moved in the call below, where the order in
  // which arguments are evaluated is not fixed.
  std::optional<std::string> run_error = failure;
  co_return co_await end_run(std::move(deps), std::move(session), std::move(run_id),
                             RunStatus::Failed, std::move(failure), std::move(run_error),
                             std::move(usage));
}

// Deletes the run's delivered queued messages, its trigger message and its answer message, when
// given. Queued and trigger messages that hold an image are kept. Each step is best effort: a
// failed lookup or deletion is logged and the rest goes on.
boost::asio::awaitable<void> discard_unanswered_run_input(
    AssistantDeps deps, AssistantSession session, std::string run_id,
    std::optional<std::string> user_message_id, std::optional<std::string> answer_message_id) {
  std::vector<std::string> doomed;
  auto queued = co_await store::list_delivered_queued_messages_for_run(deps.db, session.id, run_id);
  if (!queued) {
    log::warn(kEndTarget, "Failed to list queued messages while discarding unanswered run input",
              {log::kv("run_id", run_id), log::kv("error", queued.error())});
  } else {
    for (const auto& q : *queued)
      if (text_only(q.message)) doomed.push_back(q.message.id);
  }

  if (user_message_id) {
    auto trigger = co_await store::get_message(deps.db, *user_message_id);
    if (!trigger) {
      log::warn(kEndTarget, "Failed to load trigger message while discarding unanswered run input",
                {log::kv("run_id", run_id), log::kv("message_id", *user_message_id),
                 log::kv("error", trigger.error())});
    } else if (!*trigger || text_only(**trigger)) {
      // A message that is already gone is still deleted, so that its queue
      // row goes too.
      if (std::find(doomed.begin(), doomed.end(), *user_message_id) == doomed.end())
        doomed.push_back(*user_message_id);
    }
  }

  // Added without loading it, so the image test does not apply to the answer.
  if (answer_message_id) doomed.push_back(*answer_message_id);

  for (auto& id : doomed) {
    auto deleted = co_await store::delete_message(deps.db, id);
    if (!deleted) {
      log::warn(kEndTarget, "Failed to delete unanswered run input message",
                {log::kv("run_id", run_id), log::kv("message_id", id),
                 log::kv("error", deleted.error())});
      // The message is still stored, so no deletion event is sent for it.
      continue;
    }
    // The id is moved out only here, after the deletion and the log entry have used it.
    ui_event::MessageDeleted event{std::move(id)};
    store::events::emit_or_drop(deps.app, session, run_id, std::move(event));
  }
}

}  // namespace velk::assistant::engine
