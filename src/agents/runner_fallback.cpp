// A scheduled turn on the agent's connections in order: a run that failed
// before the user could see anything of it is tried again on the next
// connection; one that showed output is not, since a second answer would
// repeat or contradict what is already on screen (and redo tool effects).
#include <fmt/format.h>

#include <utility>
#include <variant>

#include "agents/runner.h"
#include "assistant/engine/end.h"
#include "assistant/engine/run_registry.h"
#include "assistant/engine/run_tasks.h"
#include "assistant/engine/session_gate.h"
#include "assistant/engine/turn.h"
#include "assistant/store/repository.h"
#include "config/text.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::agents::runner {

namespace {

using assistant::AssistantRun;
using assistant::RunStatus;
using assistant::RunTrigger;
namespace engine = assistant::engine;
namespace store = assistant::store;
namespace cp = assistant::content_part;

constexpr std::string_view kRunnerFallbackTarget = "velk_lib::agents::runner";

RunnerError fallback_step_error(RunnerError::Kind kind, std::string text) {
  return RunnerError{kind, std::move(text)};
}

bool shows_something(const assistant::ContentPart& part) {
  if (const auto* text = std::get_if<cp::Text>(&part))
    return !config::trim_white_space(text->text).empty();
  // Thinking is not an answer; every other part is output or a tool effect.
  return !std::holds_alternative<cp::Thinking>(part);
}

// A turn that ended with an error before it could end its run (the
// connection removed meanwhile, a store failure) would leave the run active
// and the manager session busy for good: every later tick would be
// deferred. Such a run is failed with the engine's text.
boost::asio::awaitable<void> settle_abandoned_scheduled_run(const AppHandle& app,
                                                            const PoolPtr& pool,
                                                            const std::string& session_id,
                                                            const std::string& run_id,
                                                            std::string failure) {
  auto run = co_await store::get_run(pool, run_id);
  if (!run || !*run || !assistant::is_active((*run)->status)) co_return;
  auto session = co_await store::get_session(pool, session_id);
  if (!session || !*session) co_return;
  engine::AssistantDeps deps{pool, app};
  auto failed = co_await engine::fail_run(std::move(deps), std::move(**session), run_id,
                                          std::move(failure), std::nullopt);
  if (!failed)
    log::error(kRunnerFallbackTarget, "Failed to end an abandoned scheduled run",
               {log::kv("run_id", run_id), log::kv("error", failed.error().text())});
}

// The busy check and the run's creation in one decision of the session's
// gate, as every run start takes them: a message the user sends meanwhile
// queues behind this run rather than starting a second one.
// The attempt's run; none when another run is active.
boost::asio::awaitable<std::expected<std::optional<AssistantRun>, RunnerError>> start_attempt(
    const AppHandle& app, const PoolPtr& pool, const std::string& session_id,
    const ProviderConnection& connection, std::size_t fallback_index, RunTrigger trigger) {
  auto pass = co_await engine::session_gate(app).enter(session_id);
  auto busy = co_await store::session_has_active_run(pool, session_id);
  if (!busy)
    co_return std::unexpected(
        fallback_step_error(RunnerError::Kind::Persistence, std::move(busy.error())));
  std::optional<AssistantRun> created;
  if (*busy) co_return created;
  log::info(kRunnerFallbackTarget, "Starting scheduled assistant run",
            {log::kv("session_id", session_id), log::kv("connection_id", connection.id),
             log::kv("protocol_id", connection.protocol_id),
             log::kv("model_id", connection.model_id), log::kv("fallback_index", fallback_index)});
  auto run = co_await store::create_run(pool, session_id, RunStatus::Queued, trigger, connection.id,
                                        connection.protocol_id, connection.model_id, std::nullopt,
                                        std::nullopt);
  if (!run)
    co_return std::unexpected(
        fallback_step_error(RunnerError::Kind::Persistence, std::move(run.error())));
  created = std::move(*run);
  co_return created;
}

boost::asio::awaitable<void> start_followup(const AppHandle& app, const PoolPtr& pool,
                                            const std::string& session_id,
                                            std::string_view failure_message) {
  auto followup = co_await engine::run_tasks::start_queued_followup_if_idle(app, session_id, pool);
  if (!followup)
    log::error(kRunnerFallbackTarget, failure_message,
               {log::kv("session_id", session_id), log::kv("error", followup.error())});
}

}  // namespace

boost::asio::awaitable<std::expected<bool, std::string>> run_allows_fallback(PoolPtr pool,
                                                                             std::string session_id,
                                                                             AssistantRun run) {
  VELK_CO_TRY(auto calls, co_await store::list_tool_calls(pool, session_id, run.id));
  if (!calls.empty()) co_return false;
  VELK_CO_TRY(auto messages, co_await store::list_messages(pool, session_id));
  for (const auto& message : messages) {
    if (message.role != assistant::MessageRole::Assistant) continue;
    if (message.created_at < run.started_at) continue;
    if (run.completed_at && message.created_at > *run.completed_at) continue;
    for (const auto& part : message.content)
      if (shows_something(part)) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<std::expected<ScheduledRunOutcome, RunnerError>>
run_scheduled_agent_with_fallback(AppHandle app, PoolPtr pool, assistant::AssistantSession session,
                                  std::vector<ProviderConnection> connections, RunTrigger trigger) {
  std::optional<std::string> last_error;
  for (std::size_t index = 0; index < connections.size(); ++index) {
    const auto& connection = connections[index];
    VELK_CO_TRY(auto started,
                co_await start_attempt(app, pool, session.id, connection, index, trigger));
    if (!started) {
      if (index == 0) co_return ScheduledRunOutcome::SessionBusy;
      // The user's own run started after the failed attempt ended: a second
      // scheduled run would have to wait behind it, so the sequence ends.
      log::info(kRunnerFallbackTarget,
                "Workspace session is busy with an active run; no further scheduled attempt",
                {log::kv("session_id", session.id), log::kv("fallback_index", index)});
      break;
    }
    const AssistantRun run = std::move(*started);

    std::expected<void, engine::AssistantEngineError> ended;
    {
      // Registered for the engine call only, so the user can cancel it.
      auto registration = engine::run_registry::register_run(run.id);
      engine::AssistantDeps deps{pool, app};
      engine::RunTurnInput input{.session_id = session.id,
                                 .connection_id = connection.id,
                                 .run_id = run.id,
                                 .user_message_id = std::nullopt,
                                 .tool_context_value = std::nullopt,
                                 .cancel = registration.token(),
                                 .trigger = trigger};
      ended = co_await engine::run_session_turn(std::move(deps), std::move(input));
      if (!ended)
        co_await settle_abandoned_scheduled_run(app, pool, session.id, run.id,
                                                ended.error().text());
    }

    if (ended) {
      co_await start_followup(app, pool, session.id,
                              "Failed to start queued assistant follow-up after scheduled run");
      co_return ScheduledRunOutcome::Ran;
    }

    last_error = ended.error().text();
    auto allowed = co_await run_allows_fallback(pool, session.id, run);
    if (!allowed)
      co_return std::unexpected(
          fallback_step_error(RunnerError::Kind::Persistence, std::move(allowed.error())));
    log::warn(kRunnerFallbackTarget, "Scheduled assistant run failed",
              {log::kv("run_id", run.id), log::kv("connection_id", connection.id),
               log::kv("can_fallback", *allowed), log::kv("error", *last_error)});
    if (!*allowed) break;
  }

  co_await start_followup(app, pool, session.id,
                          "Failed to start queued assistant follow-up after failed scheduled run");
  co_return std::unexpected(fallback_step_error(
      RunnerError::Kind::Session, last_error.value_or(std::string("scheduled run failed"))));
}

}  // namespace velk::agents::runner
