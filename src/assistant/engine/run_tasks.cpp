/*
 * Runs assistant turns in spawned tasks and turns messages queued in the meantime into the next
 * run. A spawned task takes its run through one turn, settles the run if the turn returned an
 * error, then looks at the session's backlog. If messages are waiting, they are joined into a
 * single new run that is spawned the same way, so a session works through its backlog as a chain
 * of tasks. The choice between starting, joining and waiting is made under a session gate pass,
 * which the follow-up path holds from the check until the new task is spawned.
 */
#include "assistant/engine/run_tasks.h"

#include <fmt/format.h>

#include "assistant/engine/end.h"
#include "assistant/engine/run_registry.h"
#include "assistant/engine/session_gate.h"
#include "assistant/engine/turn.h"
#include "assistant/services.h"
#include "assistant/store/events.h"
#include "assistant/store/queue.h"
#include "assistant/store/repository.h"
#include "config/provider_connection.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"

namespace velk::assistant::engine::run_tasks {
namespace {

constexpr std::string_view kRunTasksTarget = "velk_lib::assistant::engine::run_tasks";

// Everything a run's task needs, held for its whole life. Owning the registration ties the
// registry entry to this object: destroying it removes the entry, unless a newer registration has
// taken over the same id.
struct RunTask {
  engine::run_registry::RunRegistration registration;
  PoolPtr pool;
  AppHandle app;
  std::string session_id;
  std::string connection_id;
  // Empty for a run started from the backlog, whose messages are tied to it in the store instead.
  std::optional<std::string> user_message_id;
  RunTrigger trigger;
};

// A turn that ended with an error before it could end its run (its
// connection or session gone, no adapter for the protocol, a store failure)
// would leave the run active with no task, and the session busy until a
// restart: the run is failed with the engine's text instead.
boost::asio::awaitable<void> settle_abandoned_run(const RunTask& task, std::string failure) {
  const std::string& run_id = task.registration.run_id();
  auto run = co_await store::get_run(task.pool, run_id);
  // The run is read again because the turn may have ended it before returning its error; a run
  // already ended keeps the status it has.
  if (!run || !*run || !is_active((*run)->status)) co_return;
  auto session = co_await store::get_session(task.pool, task.session_id);
  // Ending the run through the engine needs the session. When that cannot be loaded, only the
  // run's status is written, below.
  if (session && *session) {
    engine::AssistantDeps deps{task.pool, task.app};
    auto failed = co_await engine::fail_run(std::move(deps), std::move(**session), run_id,
                                            std::move(failure), std::nullopt);
    if (!failed)
      log::error(kRunTasksTarget, "Failed to end an abandoned assistant run",
                 {log::kv("run_id", run_id), log::kv("error", failed.error().text())});
    co_return;
  }
  (void)co_await store::update_run_status(task.pool, run_id, RunStatus::Failed, std::move(failure));
}

// Taking the shared pointer by value keeps the task's data alive in the coroutine frame across
// every suspension.
boost::asio::awaitable<void> run_task(std::shared_ptr<RunTask> task) {
  {
    engine::AssistantDeps deps{task->pool, task->app};
    // The token copied here shares its state with the registry's entry, so cancel_run() reaches
    // the turn through it.
    engine::RunTurnInput input{.session_id = task->session_id,
                               .connection_id = task->connection_id,
                               .run_id = task->registration.run_id(),
                               .user_message_id = task->user_message_id,
                               .tool_context_value = std::nullopt,
                               .cancel = task->registration.token(),
                               .trigger = task->trigger};
    auto ended = co_await engine::run_session_turn(std::move(deps), std::move(input));
    if (!ended) {
      log::error(kRunTasksTarget, fmt::format("Assistant engine error for run {}: {}",
                                              task->registration.run_id(), ended.error().text()));
      // Must come before the follow-up check: a run still active would make next_step() answer
      // BehindActiveRun, and the queued messages would stay where they are.
      co_await settle_abandoned_run(*task, ended.error().text());
    }
  }
  auto followup = co_await start_queued_followup_if_idle(task->app, task->session_id, task->pool);
  if (!followup)
    log::error(kRunTasksTarget, "Failed to start queued assistant follow-up",
               {log::kv("session_id", task->session_id), log::kv("error", followup.error())});
  // The registration goes with the task, after the follow-up check.
}

}  // namespace

// The active run is looked up first, and the backlog is read only when there is none. With two
// messages queued, the answer is BehindActiveRun with the backlog not loaded while a run is
// active, and JoinBacklog with both messages once it has ended. With neither, it is StartRun. The
// pass is held by reference, so it must outlive the await.
boost::asio::awaitable<std::expected<NextStep, std::string>> next_step(
    const SessionGate::Pass& pass, PoolPtr pool) {
  const std::string& session_id = pass.session_id();
  NextStep step;
  VELK_CO_TRY(step.active, co_await store::load_active_run(pool, session_id));
  if (step.active) {
    step.kind = NextStep::Kind::BehindActiveRun;
    co_return step;
  }
  VELK_CO_TRY(step.backlog, co_await store::list_pending_queued_messages(pool, session_id));
  step.kind = step.backlog.empty() ? NextStep::Kind::StartRun : NextStep::Kind::JoinBacklog;
  co_return step;
}

void spawn_run_task(const SessionGate::Pass& pass, PoolPtr pool, AppHandle app, std::string run_id,
                    RunTrigger trigger, std::string connection_id,
                    std::optional<std::string> user_message_id) {
  // Registering before the spawn means cancel_run() can find the run even if its task has not
  // begun; the turn then receives a token that is already cancelled.
  auto task = std::make_shared<RunTask>(
      RunTask{engine::run_registry::register_run(run_id), std::move(pool), std::move(app),
              pass.session_id(), std::move(connection_id), std::move(user_message_id), trigger});
  rt::spawn(run_task(std::move(task)), "assistant run");
}

boost::asio::awaitable<std::expected<std::optional<AssistantRun>, std::string>>
start_queued_followup_if_idle(AppHandle app, std::string session_id, PoolPtr pool) {
  // The pass lives in this frame until the inner await completes, so it covers the whole start.
  auto pass = co_await session_gate(app).enter(std::move(session_id));
  co_return co_await start_queued_followup_locked(pass, std::move(app), std::move(pool));
}

// For callers that already hold the session's pass. An empty result means that no run was started,
// which is not an error.
boost::asio::awaitable<std::expected<std::optional<AssistantRun>, std::string>>
start_queued_followup_locked(const SessionGate::Pass& pass, AppHandle app, PoolPtr pool) {
  using Result = std::optional<AssistantRun>;
  const std::string& session_id = pass.session_id();
  VELK_CO_TRY(auto step, co_await next_step(pass, pool));
  // Without a message of its own, only a backlog starts a run.
  if (step.kind != NextStep::Kind::JoinBacklog) co_return Result{};
  auto pending = std::move(step.backlog);
  VELK_CO_TRY(auto found, co_await store::get_session(pool, session_id));
  if (!found) co_return std::unexpected(fmt::format("Assistant session not found: {}", session_id));
  auto session = std::move(*found);

  auto services = app.services();
  if (!services) co_return std::unexpected(std::string("The application's state is unavailable."));
  VELK_CO_TRY(auto fresh, co_await services->fresh_execution(session));
  // Without a fresh execution the session is left unwritten; otherwise it is stored before the run
  // is created.
  if (fresh) {
    session.context.execution = std::move(*fresh);
    session.updated_at = now_ms();
    VELK_CO_TRY(session, co_await store::update_session(pool, session));
  }

  // The first message chooses the connection for the whole batch: if the first was queued on A and
  // the second on B, one run on A takes both.
  const std::string connection_id = pending.front().connection_id;
  VELK_CO_TRY(auto connection, services->provider_connection(connection_id));
  VELK_CO_TRY(auto run, co_await store::create_run(pool, session_id, RunStatus::Queued,
                                                   RunTrigger::UserMessage, connection_id,
                                                   connection.protocol_id, connection.model_id,
                                                   std::nullopt, std::nullopt));
  std::vector<std::string> ids;
  ids.reserve(pending.size());
  for (const auto& queued : pending) ids.push_back(queued.message.id);
  auto marked = co_await store::mark_queued_messages_delivered(pool, session_id, run.id, ids);
  // The new run has no task yet, so nothing else would end it; it is failed here before the error
  // is returned.
  if (!marked) {
    (void)co_await store::update_run_status(pool, run.id, RunStatus::Failed, marked.error());
    co_return std::unexpected(std::move(marked.error()));
  }
  // The ids are moved away here, so this has to follow the marking that reads them.
  store::events::emit_or_drop(app, session, run.id,
                              ui_event::QueuedMessagesDelivered{std::move(ids)});
  VELK_CO_TRY_VOID(store::events::emit_event(app, session, run.id, ui_event::RunQueued{run}));
  spawn_run_task(pass, pool, app, run.id, RunTrigger::UserMessage, connection_id, std::nullopt);
  co_return Result{std::move(run)};
}

}  // namespace velk::assistant::engine::run_tasks
