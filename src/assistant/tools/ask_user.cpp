/*
 * Asks the user one question and suspends the calling coroutine until the wait is settled. execute
 * checks the input, loads the session, supersedes the session's older questions, registers a new
 * one under a fresh id, announces it and waits on the receiver. submit_answer comes in from
 * elsewhere with that id and wakes the wait. A guard in the coroutine frame covers the stretch
 * between registration and outcome, so each way out of the wait has to either disarm it or leave
 * the cleanup to it.
 */
#include "assistant/tools/ask_user.h"

#include <fmt/format.h>

#include <utility>

#include "assistant/services.h"
#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "config/text.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::assistant::tools::ask_user {

namespace {

void emit_resolved(const AppHandle& app, const AssistantSession& session,
                   const std::optional<std::string>& run_id, const std::string& pending_id) {
  store::events::emit_or_drop(app, session, run_id, ui_event::AskUserResolved{pending_id});
}

// Owned by the waiting call from registration on; see the header.
class PendingGuard {
 public:
  // Takes everything by value, so the destructor does not depend on the references execute was
  // given.
  PendingGuard(AppHandle app, std::string pending_id, AssistantSession session, std::string run_id,
               rt::CancellationToken token)
      : app_(std::move(app)),
        pending_id_(std::move(pending_id)),
        session_(std::move(session)),
        run_id_(std::move(run_id)),
        token_(std::move(token)) {}
  // A copy would cancel the run and remove the entry a second time from its own destructor.
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

  void disarm() { armed_ = false; }

  ~PendingGuard() {
    if (!armed_) return;
    // The run is cancelled first, then the entry goes, so the question stops counting as pending
    // even if the event is dropped.
    token_.cancel();
    if (auto services = app_.services()) services->waiting_questions().remove(pending_id_);
    // The task may run after the guard is gone, so it captures copies of the members and not
    // `this`.
    auto emit = [app = app_, session = session_, run_id = run_id_, id = pending_id_] {
      emit_resolved(app, session, run_id, id);
    };
    rt::spawn(std::function<void()>(std::move(emit)), "ask_user_resolved");
  }

 private:
  AppHandle app_;
  std::string pending_id_;
  AssistantSession session_;
  std::string run_id_;
  rt::CancellationToken token_;
  bool armed_ = true;
};

// The index keys appear only when the optionals are set. The optional is tested, not its value, so
// a chosen index 0 is still written.
Json answer_json(const AskUserAnswer& a) {
  Json out = Json::object();
  out["answer"] = a.answer;
  if (a.selected_option_index) out["selectedOptionIndex"] = *a.selected_option_index;
  if (a.selected_option_indexes) out["selectedOptionIndexes"] = *a.selected_option_indexes;
  return out;
}

}  // namespace

std::optional<std::vector<AskUserOption>> sanitize_options(
    std::optional<std::vector<AskUserOption>> options) {
  if (!options) return std::nullopt;
  std::vector<AskUserOption> kept;
  for (auto& o : *options) {
    std::string_view label = config::trim_white_space(o.label);
    // The trimmed label is compared without regard to case: " OTHER " is dropped, while "Others"
    // has six letters and stays. Kept options move over with their label untrimmed.
    bool other = label.size() == 5;
    for (std::size_t i = 0; other && i < 5; ++i)
      other = std::tolower(static_cast<unsigned char>(label[i])) == "other"[i];
    if (!other) kept.push_back(std::move(o));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::vector<std::string> take_for_session(const AppHandle& app, const std::string& session_id) {
  auto services = app.services();
  if (!services) return {};
  return services->waiting_questions().take_for_session(session_id);
}

bool session_has_pending_ask(const AppHandle& app, const std::string& session_id) {
  auto services = app.services();
  return services && services->waiting_questions().session_has_pending(session_id);
}

std::expected<void, std::string> submit_answer(const AppHandle& app, const std::string& pending_id,
                                               AskUserAnswer answer) {
  auto services = app.services();
  if (!services) return std::unexpected(std::string(kRequestsNeedState));
  return services->waiting_questions().submit(pending_id, std::move(answer));
}

// `deps` and `context` are references used again after the awaits, so the caller must keep both
// alive until the coroutine ends or is destroyed.
boost::asio::awaitable<std::expected<Json, std::string>> execute(
    const AssistantDeps& deps, const ToolExecutionContext& context, AskUserParams params) {
  std::string question(config::trim_white_space(params.question));
  if (question.empty()) co_return std::unexpected(std::string("ask_user: `question` is required."));

  if (!deps.db) co_return std::unexpected(fmt::format("Session not found: {}", context.session_id));
  auto pool = deps.db;
  std::string session_id = context.session_id;
  // Loading comes before anything is superseded, so a failure here leaves an older question
  // waiting.
  VELK_CO_TRY(auto loaded, co_await store::get_session(std::move(pool), std::move(session_id)));
  if (!loaded) co_return std::unexpected(fmt::format("Session not found: {}", context.session_id));
  AssistantSession session = std::move(*loaded);

  auto services = deps.app.services();
  if (!services) co_return std::unexpected(std::string(kRequestsNeedState));
  waits::PendingQuestions& questions = services->waiting_questions();
  for (const auto& old : questions.take_for_session(session.id))
    emit_resolved(deps.app, session, context.run_id, old);

  std::string pending_id = new_uuid();
  // A failed add returns before the guard exists, as there is nothing to undo yet.
  VELK_CO_TRY(auto receiver, questions.add(pending_id, session.id));

  PendingGuard guard(deps.app, pending_id, session, context.run_id, context.cancel_token);

  ui_event::AskUserRequested requested;
  requested.pending_id = pending_id;
  requested.question = question;
  if (auto shown = sanitize_options(params.options)) requested.options = std::move(*shown);
  requested.multi_select = params.multi_select.value_or(false);
  requested.extra_context = params.context;
  // Announced after registration, so an answer that comes back at once finds its entry.
  store::events::emit_or_drop(deps.app, session, context.run_id, std::move(requested));

  auto outcome = co_await receiver.recv();
  if (outcome) {
    // The question is settled and the run goes on; an armed guard would cancel it on return.
    guard.disarm();
    if (auto* answer = std::get_if<AskUserAnswer>(&*outcome)) {
      emit_resolved(deps.app, session, context.run_id, pending_id);
      co_return answer_json(*answer);
    }
    // No event is emitted here: take_for_session returned the id to whoever superseded the
    // question, as in the loop above.
    co_return std::unexpected(
        std::string("ask_user was superseded by a newer question before an answer arrived"));
  }
  // Closed without a value: nothing will answer. The run cannot go on
  // without the answer, so it is cancelled, and its caller drops this call.
  if (!context.cancel_token.is_cancelled()) {
    questions.remove(pending_id);
    emit_resolved(deps.app, session, context.run_id, pending_id);
    // Entry and event are dealt with, so the guard must not repeat them.
    guard.disarm();
    context.cancel_token.cancel();
  }
  // The token is cancelled on both paths by now. If it already was before the check, the guard is
  // still armed and its destructor does the cleanup.
  co_await context.cancel_token.async_wait();
  co_return std::unexpected(std::string("run cancelled"));
}

}  // namespace velk::assistant::tools::ask_user
