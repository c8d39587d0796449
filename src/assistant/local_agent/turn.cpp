/*
 * Takes one assistant turn through an agent CLI, from loading the session to a stored end state of
 * the run. A single TurnState is passed by reference through the steps: load, resolve the run,
 * choose the driver, compact if needed, bind the MCP server, then call the driver until its
 * outcome is final. Steps return early on error, and run_turn, which wraps them all, uses
 * run_ended to tell whether the run still has to be failed. The functions at the end keep the
 * CLI's session id in the stored session context, find the workspace root and add up usage.
 */
#include "assistant/local_agent/turn.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "assistant/engine/compaction.h"
#include "assistant/engine/end.h"
#include "assistant/local_agent/outcome.h"
#include "assistant/local_agent/prompt.h"
#include "assistant/services.h"
#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "config/provider_connection.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/try.h"

namespace velk::assistant::local_agent {
namespace {

constexpr std::string_view kLocalAgentTurnTarget = "velk_lib::assistant::local_agent";
constexpr std::string_view kUsageLimitTarget = "velk::usage_limit";

using Error = AssistantEngineError;
using Kind = CliProviderRuntime::Kind;
namespace compaction = engine::compaction;

// What is fixed for one CLI. provider_id is compared with the connection's protocol_id, and
// display_name is the name used in log lines and error texts.
struct RuntimeRow {
  Kind kind;
  std::string_view provider_id;
  std::string_view display_name;
  providers::CliKind cli_kind;
};

// A new Kind needs a row here: for_provider_id finds only what is listed, and the lookup below
// answers with the first row for a Kind it does not find.
constexpr std::array<RuntimeRow, 3> kRuntimes{{
    {Kind::ClaudeCode, "claude-code", "Claude Code", providers::CliKind::ClaudeCode},
    {Kind::Codex, "codex", "Codex", providers::CliKind::Codex},
    {Kind::OpenCode, "opencode", "OpenCode", providers::CliKind::OpenCode},
}};

const RuntimeRow& row(Kind kind) {
  for (const auto& r : kRuntimes)
    if (r.kind == kind) return r;
  return kRuntimes[0];
}

// Everything one turn owns, across its attempts.
struct TurnState {
  AssistantDeps deps;
  RunTurnInput input;
  // A reference, so the seams must outlive the whole turn, including its suspensions.
  const TurnSeams& seams;
  // Empty until load_turn has run, unless the engine handed a session on; emit dereferences it, so
  // no event can be sent before that.
  std::optional<AssistantSession> session;
  ProviderConnection connection;
  // Empty until resolve_run_id has found or created the run.
  std::string run_id;
  bool run_ended = false;  // an end state is stored
  std::optional<CliProviderRuntime> runtime;
  std::shared_ptr<CliDriver> driver;
  // Collects how compaction went during the turn; end_turn uses it to word a context-limit
  // failure.
  compaction::CompactionAttempt attempt;
  std::shared_ptr<local_mcp::LocalMcpRuntime> server;
  // Declared after the server, so it is destroyed before it. Resetting it earlier ends the binding
  // while the rest of the state is still in use.
  std::optional<local_mcp::BindingGuard> guard;
  // Shared with the tool binding; end_turn takes the notices from here to choose the run's final
  // status.
  tools::RunLists lists = tools::RunLists::create();
  std::optional<AssistantMessage> assistant_message;
  std::optional<AssistantMessage> trigger_message;
  // These two flags bound the loop in run_attempts: each recovery can restart the driver once per
  // turn.
  bool session_lost_retry_used = false;
  bool context_recovery_used = false;

  void emit(AssistantUiEvent event) const {
    store::events::emit_or_drop(deps.app, *session, run_id, std::move(event));
  }
};

// Saves a changed copy of the session and continues with the stored row.
template <class Change>
boost::asio::awaitable<std::expected<void, std::string>> save_session(const AssistantDeps& deps,
                                                                      AssistantSession& session,
                                                                      Change change) {
  // The change is made on a copy, so a failed write leaves the caller's session as it was.
  AssistantSession changed = session;
  change(changed.context);
  changed.updated_at = now_ms();
  VELK_CO_TRY(auto saved, co_await store::update_session(deps.db, std::move(changed)));
  session = std::move(saved);
  co_return std::expected<void, std::string>{};
}

// A given run must exist and belong to the connection of this turn. Without one, a queued run is
// created from the loaded connection, which is why load_turn has to come first.
boost::asio::awaitable<EngineResult<>> resolve_run_id(TurnState& t) {
  if (const auto& given = t.input.run_id) {
    VELK_CO_TRY_MAP(auto run, co_await store::get_run(t.deps.db, *given), Error::persistence);
    if (!run)
      co_return std::unexpected(Error::persistence(fmt::format("run not found: {}", *given)));
    t.run_id = *given;
    if (run->connection_id != t.input.connection_id)
      co_return std::unexpected(Error::run_connection_mismatch(*given));
    co_return EngineResult<>{};
  }
  VELK_CO_TRY_MAP(auto run,
                  co_await store::create_run(
                      t.deps.db, t.session->id, RunStatus::Queued, t.input.trigger, t.connection.id,
                      t.connection.protocol_id, t.connection.model_id, std::nullopt, std::nullopt),
                  Error::persistence);
  t.run_id = run.id;
  co_return EngineResult<>{};
}

// One driver call (the turn's step that may be repeated).
boost::asio::awaitable<EngineResult<DriverResult>> attempt(TurnState& t) {
  DriverCall call{.deps = t.deps,
                  .session = *t.session,
                  .connection = t.connection,
                  .run_id = t.run_id,
                  .cancel = t.input.cancel,
                  .trigger = t.input.trigger,
                  .assistant_message = t.assistant_message,
                  .trigger_message = t.trigger_message,
                  .mcp_base_url = t.server->base_url(),
                  .mcp_token = t.guard->token(),
                  .claude = std::nullopt};
  // Claude Code gets its session id along with the call. After a recovery has cleared the id, this
  // mints a new one; for the other CLIs the field stays empty.
  if (t.runtime->kind() == Kind::ClaudeCode) {
    VELK_CO_TRY(auto claude,
                co_await ensure_cli_session_id(t.deps, *t.session, t.connection.protocol_id));
    call.claude = std::move(claude);
  }
  co_return co_await t.driver->run(call);
}

// Tool calls the CLI reported without a result.
boost::asio::awaitable<EngineResult<>> fail_unfinished_tool_calls(TurnState& t) {
  std::string unfinished(kToolCallUnfinished);
  VELK_CO_TRY_MAP(
      auto failed,
      co_await store::fail_running_tool_calls_for_run(t.deps.db, t.run_id, std::move(unfinished)),
      Error::persistence);
  for (auto& call : failed) t.emit(ui_event::ToolCallFailed{std::move(call)});
  co_return EngineResult<>{};
}

// Stores the end state for one of three outcomes: success, cancellation or failure. run_ended is
// set only after the store call has succeeded; if that call fails, the flag stays false and
// run_turn still tries to fail the run.
boost::asio::awaitable<EngineResult<>> end_turn(TurnState& t, DriverResult outcome) {
  // The token stops working and tool calls still executing end first.
  t.guard.reset();
  if (outcome) {
    VELK_CO_TRY_VOID(co_await fail_unfinished_tool_calls(t));
    // The exchange takes the notices and leaves an empty list behind. If the list yields no value,
    // the run counts as having no notices.
    auto notices =
        t.lists.notices->with([](std::vector<RunNotice>& kept) { return std::exchange(kept, {}); })
            .value_or(std::vector<RunNotice>{});
    // A single notice is enough to turn Completed into CompletedWithWarnings.
    const auto status = notices.empty() ? RunStatus::Completed : RunStatus::CompletedWithWarnings;
    VELK_CO_TRY_MAP(auto run,
                    co_await store::complete_run(t.deps.db, t.run_id, status, std::move(*outcome),
                                                 std::nullopt, std::move(notices)),
                    Error::persistence);
    t.run_ended = true;
    t.emit(ui_event::RunCompleted{std::move(run)});
    co_return EngineResult<>{};
  }
  auto& error = outcome.error();
  if (error.kind == LocalAgentRunError::Kind::Cancelled) {
    // The usage reported up to the cancellation goes with the run.
    auto cancelled =
        co_await engine::cancel_run(t.deps, *t.session, t.run_id, std::move(error.usage));
    if (cancelled) t.run_ended = true;
    co_return cancelled;
  }
  const auto display = t.runtime->display_name();
  // A context-limit error is reworded with what compaction achieved in this turn; other errors
  // keep the CLI's own text.
  std::string text =
      compaction::is_context_limit_error(error.message)
          ? compaction::context_limit_failure_message(display, error.message, t.attempt)
          : error.message;
  if (is_usage_limit_error(text))
    log::warn(kUsageLimitTarget, fmt::format("{} reported a usage/rate limit: {}", display, text),
              {log::kv("provider", t.runtime->provider_id()), log::kv("run_id", t.run_id)});
  VELK_CO_TRY_VOID(co_await fail_unfinished_tool_calls(t));
  // The text is passed without a move because the returned error below still needs it.
  VELK_CO_TRY_VOID(
      co_await engine::fail_run(t.deps, *t.session, t.run_id, text, std::move(error.usage)));
  t.run_ended = true;
  co_await discard_if_unanswered(t.deps, *t.session, t.run_id, t.input, t.assistant_message);
  // The turn returns an error although the run is already stored as failed; run_ended keeps
  // run_turn from failing it a second time.
  co_return std::unexpected(
      Error::provider_error(providers::ProviderError::request(std::move(text))));
}

// The attempts and their recoveries, each at most once, lost session first.
// A compaction that succeeded: the attempt counts it, the CLI's own session
// starts afresh from the summary, and the page hears of it.
boost::asio::awaitable<EngineResult<>> adopt_compaction(TurnState& t,
                                                        compaction::CompactionOutcome done) {
  t.attempt.record_success();
  // The event follows only after the CLI session has been reset; if the reset fails, the turn ends
  // with a persistence error and the event is not sent.
  VELK_CO_TRY_VOID_MAP(co_await compaction::reset_cli_session_for_rotation(t.deps.db, *t.session),
                       Error::persistence);
  t.emit(ui_event::SessionCompacted{std::move(done.compaction), std::move(done.summary_message)});
  co_return EngineResult<>{};
}

// Makes at most three driver calls: the first, one after a lost session and one after a context
// limit. Every other path leaves the loop through end_turn or with an error from a step.
boost::asio::awaitable<EngineResult<>> run_attempts(TurnState& t) {
  const auto provider = t.runtime->provider_id();
  const auto display = t.runtime->display_name();
  for (;;) {
    VELK_CO_TRY(auto outcome, co_await attempt(t));
    // Only a Failed outcome can be recovered. A cancelled one goes straight to end_turn, so a
    // cancelled turn is not started again.
    const bool failed = !outcome && outcome.error().kind == LocalAgentRunError::Kind::Failed;
    if (failed && !t.session_lost_retry_used &&
        is_session_lost_error(*t.runtime, outcome.error().message)) {
      log::info(kCliSessionTarget,
                fmt::format("{} session was lost; restarting with a fresh session", display),
                {log::kv("provider", provider), log::kv("run_id", t.run_id)});
      // Without clearing the stored id, the next attempt would resume the same lost session.
      VELK_CO_TRY_VOID(co_await clear_cli_session_id(t.deps, *t.session));
      t.session_lost_retry_used = true;
      continue;
    }
    if (failed && !t.context_recovery_used &&
        compaction::is_context_limit_error(outcome.error().message)) {
      log::info(kCliSessionTarget,
                fmt::format("{} reported a context limit; compacting local history and restarting "
                            "with a fresh session",
                            display),
                {log::kv("provider", provider), log::kv("run_id", t.run_id)});
      auto root = workspace_root_for_session(t.deps, *t.session);
      auto compacted = co_await compaction::compact_for_context_limit_recovery(
          t.deps.db, *t.session, t.connection, t.run_id, root, t.input.cancel);
      // The result has two levels: an error means compaction failed, while a value that is empty
      // means there was nothing to compact. Only a real compaction is worth another attempt.
      if (compacted && *compacted) {
        VELK_CO_TRY_VOID(co_await adopt_compaction(t, std::move(**compacted)));
        t.context_recovery_used = true;
        continue;
      }
      if (compacted) {
        log::warn(kLocalAgentTurnTarget,
                  "Context-limit CLI recovery requested compaction but no compaction was produced",
                  {log::kv("session_id", t.session->id), log::kv("run_id", t.run_id)});
        // No retry follows in this case or the next. The reason is recorded so that end_turn can
        // put it into the failure message, and the original outcome is what ends the turn.
        t.attempt.record_nothing_to_compact();
      } else {
        log::warn(kLocalAgentTurnTarget, "Context-limit CLI recovery compaction failed",
                  {log::kv("session_id", t.session->id), log::kv("run_id", t.run_id),
                   log::kv("error", compacted.error())});
        t.attempt.record_failure(std::move(compacted.error()));
      }
    }
    co_return co_await end_turn(t, std::move(outcome));
  }
}

// The session and the connection, read here unless the engine handed them
// on (`run_loaded_turn`).
boost::asio::awaitable<EngineResult<>> load_turn(TurnState& t) {
  // A preset session means run_loaded_turn has set the connection too, so both lookups are
  // skipped.
  if (t.session) co_return EngineResult<>{};
  VELK_CO_TRY_MAP(auto session, co_await store::get_session(t.deps.db, t.input.session_id),
                  Error::persistence);
  if (!session) co_return std::unexpected(Error::session_not_found(t.input.session_id));
  t.session = std::move(*session);

  auto services = t.deps.app.services();
  // Missing services and an unknown connection give the same error, since in both cases there is
  // no connection to run with.
  if (!services) co_return std::unexpected(Error::provider_not_configured(t.input.connection_id));
  auto found = services->provider_connection(t.input.connection_id);
  if (!found) co_return std::unexpected(Error::provider_not_configured(t.input.connection_id));
  t.connection = std::move(*found);
  co_return EngineResult<>{};
}

// The turn up to its attempts. An error may be returned from any step without ending the run,
// because run_turn does that for those that leave run_ended false.
boost::asio::awaitable<EngineResult<>> turn_body(TurnState& t) {
  VELK_CO_TRY_VOID(co_await load_turn(t));

  VELK_CO_TRY_VOID(co_await resolve_run_id(t));
  VELK_CO_TRY_MAP(
      auto running,
      co_await store::update_run_status(t.deps.db, t.run_id, RunStatus::Running, std::nullopt),
      Error::persistence);
  t.emit(ui_event::RunStarted{std::move(running)});

  // Checked before the driver lookup, compaction and server binding, so a turn cancelled while it
  // was queued does none of that work. The run has already been announced as started and now ends
  // as cancelled.
  if (t.input.cancel.is_cancelled()) {
    auto cancelled = co_await engine::cancel_run(t.deps, *t.session, t.run_id, std::nullopt);
    if (cancelled) t.run_ended = true;
    co_return cancelled;
  }

  // Empty when the protocol id is not in the table; the driver then stays null and the branch
  // below reports it.
  t.runtime = CliProviderRuntime::for_provider_id(t.connection.protocol_id);
  if (t.runtime) {
    auto driver = t.seams.drivers.find(t.runtime->kind());
    if (driver != t.seams.drivers.end()) t.driver = driver->second;
  }
  if (!t.driver) {
    // The engine hands over only the three CLIs; one without a driver yet
    // says so on the run and keeps its input.
    auto sentence = t.runtime ? no_driver_sentence(*t.runtime)
                              : fmt::format("{} is not an agent CLI.", t.connection.protocol_id);
    VELK_CO_TRY_VOID(
        co_await engine::fail_run(t.deps, *t.session, t.run_id, sentence, std::nullopt));
    t.run_ended = true;
    co_return std::unexpected(
        Error::provider_error(providers::ProviderError::request(std::move(sentence))));
  }

  const auto& context = t.session->context;
  // An id stored for "codex" is dropped when the turn runs on "claude-code", so one CLI does not
  // get another's session. An id without a recorded provider is kept, and for Claude Code
  // ensure_cli_session_id then labels it.
  if (context.cli_session_provider && *context.cli_session_provider != t.connection.protocol_id &&
      context.cli_session_id)
    VELK_CO_TRY_VOID(co_await clear_cli_session_id(t.deps, *t.session));

  VELK_CO_TRY_MAP(auto messages, co_await store::list_messages(t.deps.db, t.session->id),
                  Error::persistence);
  VELK_CO_TRY_MAP(
      auto history,
      co_await compaction::provider_history_messages(t.deps.db, t.session->id, std::move(messages)),
      Error::persistence);
  // Compaction before the first attempt does not set context_recovery_used, so a context limit
  // reported later can still trigger one more.
  if (compaction::should_auto_compact(history, {})) {
    auto root = workspace_root_for_session(t.deps, *t.session);
    auto compacted = co_await compaction::compact_session_history(
        t.deps.db, *t.session, t.connection, t.run_id, root, CompactionTrigger::Automatic, false,
        t.input.cancel);
    // A failed automatic compaction does not stop the turn: the CLI is still called with the
    // history as it is, and the failure is kept for a later context-limit message.
    if (!compacted) {
      log::warn(kLocalAgentTurnTarget, "Automatic CLI session compaction failed",
                {log::kv("session_id", t.session->id), log::kv("run_id", t.run_id),
                 log::kv("error", compacted.error())});
      t.attempt.record_failure(std::move(compacted.error()));
    } else if (*compacted) {
      VELK_CO_TRY_VOID(co_await adopt_compaction(t, std::move(**compacted)));
    }
  }

  // The server factory may be unset, and calling an empty one would throw instead of giving an
  // error result.
  if (!t.seams.own_server)
    co_return std::unexpected(Error::persistence("Failed to bind local MCP server: no server"));
  VELK_CO_TRY_MAP(t.server, co_await t.seams.own_server(t.deps.app), Error::persistence);
  // One binding serves all attempts of the turn. It shares the turn's cancel token and lists with
  // the tools, and it ends when end_turn or run_turn resets the guard.
  t.guard.emplace(t.server->bind_run(local_mcp::ToolBinding{.session_id = t.session->id,
                                                            .run_id = t.run_id,
                                                            .pool = t.deps.db,
                                                            .cancel = t.input.cancel,
                                                            .lists = t.lists}));
  co_return co_await run_attempts(t);
}

// Owns the seams by value because the turn only refers to them, so the bridge must stay alive
// until the coroutine it returned has finished.
class Bridge final : public engine::cli_bridge::CliTurnBridge {
 public:
  explicit Bridge(TurnSeams seams) : seams_(std::move(seams)) {}
  boost::asio::awaitable<EngineResult<>> run_session_turn(
      AssistantDeps deps, RunTurnInput input, engine::cli_bridge::LoadedTurn loaded) override {
    co_return co_await local_agent::run_loaded_turn(std::move(deps), std::move(input), seams_,
                                                    std::move(loaded));
  }

 private:
  TurnSeams seams_;
};

}  // namespace

// The match is exact; an id outside the table gives none, which turn_body reports as not being an
// agent CLI.
std::optional<CliProviderRuntime> CliProviderRuntime::for_provider_id(
    std::string_view protocol_id) {
  for (const auto& r : kRuntimes)
    if (r.provider_id == protocol_id) return CliProviderRuntime(r.kind);
  return std::nullopt;
}

std::string_view CliProviderRuntime::provider_id() const { return row(kind_).provider_id; }
std::string_view CliProviderRuntime::display_name() const { return row(kind_).display_name; }
providers::CliKind CliProviderRuntime::cli_kind() const { return row(kind_).cli_kind; }

std::string no_driver_sentence(const CliProviderRuntime& runtime) {
  return fmt::format("{} sessions cannot run in this build yet.", runtime.display_name());
}

std::shared_ptr<engine::cli_bridge::CliTurnBridge> make_bridge(TurnSeams seams) {
  return std::make_shared<Bridge>(std::move(seams));
}

namespace {

// Catches errors that left the body before an end state was stored, such as a failed server start,
// so that the run does not stay active with nothing working on it.
boost::asio::awaitable<EngineResult<>> run_turn(TurnState& t) {
  auto result = co_await turn_body(t);
  if (result || t.run_ended) co_return result;

  // An early failure: the run it knows of ends failed with the turn's text.
  t.guard.reset();
  // A failure before resolve_run_id, for example an unknown session, leaves t.run_id empty; the id
  // from the input then still names the run to fail. With neither there is no run to end.
  const std::string run_id = !t.run_id.empty() ? t.run_id : t.input.run_id.value_or("");
  if (run_id.empty()) co_return result;
  auto run = co_await store::get_run(t.deps.db, run_id);
  // Only an active run is failed, so one that has already ended keeps its stored state. If the
  // lookup itself fails, the turn's first error is still what the caller gets.
  if (!run || !*run || !is_active((*run)->status)) co_return result;
  AssistantSession session;
  if (t.session) {
    session = *t.session;
  } else {
    // When loading the session was what failed, a session carrying only its id stands in for it.
    session.id = t.input.session_id;
  }
  auto failed = co_await engine::fail_run(t.deps, std::move(session), run_id, result.error().text(),
                                          std::nullopt);
  // A failure here is only logged; returning it would hide the error that ended the turn.
  if (!failed)
    log::error(kLocalAgentTurnTarget, "Failed to end a CLI run after an early failure",
               {log::kv("run_id", run_id), log::kv("error", failed.error().text())});
  co_return result;
}

}  // namespace

boost::asio::awaitable<EngineResult<>> run_session_turn(AssistantDeps deps, RunTurnInput input,
                                                        const TurnSeams& seams) {
  // The state lives in this coroutine's frame, so the references to it in the nested steps stay
  // valid until the turn is over.
  TurnState t{.deps = std::move(deps), .input = std::move(input), .seams = seams};
  co_return co_await run_turn(t);
}

boost::asio::awaitable<EngineResult<>> run_loaded_turn(AssistantDeps deps, RunTurnInput input,
                                                       const TurnSeams& seams,
                                                       engine::cli_bridge::LoadedTurn loaded) {
  TurnState t{.deps = std::move(deps), .input = std::move(input), .seams = seams};
  // Setting the session is what makes load_turn return at once, so the connection has to be set
  // with it.
  t.session = std::move(loaded.session);
  t.connection = std::move(loaded.connection);
  co_return co_await run_turn(t);
}

// Returns the stored id or mints one. The flag in the result is true only for an id minted by this
// call. The id is saved before it is returned, so the driver does not start with an id the session
// does not know.
boost::asio::awaitable<EngineResult<ClaudeSession>> ensure_cli_session_id(
    const AssistantDeps& deps, AssistantSession& session, std::string_view protocol_id) {
  const auto& context = session.context;
  if (!context.cli_session_id) {
    std::string id = new_uuid();
    // The id is copied into the context rather than moved, because it is returned after the save.
    auto mint = [&](SessionContext& c) {
      c.cli_session_id = id;
      c.cli_session_provider = std::string(protocol_id);
    };
    VELK_CO_TRY_VOID_MAP(co_await save_session(deps, session, mint), Error::persistence);
    co_return ClaudeSession{std::move(id), true};
  }
  std::string id = *context.cli_session_id;
  // An empty provider also differs from protocol_id, so an unlabelled id gets its label here while
  // the id itself stays the same.
  if (context.cli_session_provider != protocol_id) {
    auto relabel = [&](SessionContext& c) { c.cli_session_provider = std::string(protocol_id); };
    VELK_CO_TRY_VOID_MAP(co_await save_session(deps, session, relabel), Error::persistence);
  }
  co_return ClaudeSession{std::move(id), false};
}

boost::asio::awaitable<std::expected<void, LocalAgentRunError>> set_cli_session_id(
    const AssistantDeps& deps, AssistantSession& session, std::string cli_session_id,
    std::string_view protocol_id) {
  const auto& context = session.context;
  // An id already stored for this provider needs no write, so reporting it again leaves updated_at
  // alone.
  if (context.cli_session_id == cli_session_id && context.cli_session_provider == protocol_id)
    co_return std::expected<void, LocalAgentRunError>{};
  // Moves the id out, so it can run only once; save_session calls it exactly once.
  auto store_id = [&](SessionContext& c) {
    c.cli_session_id = std::move(cli_session_id);
    c.cli_session_provider = std::string(protocol_id);
  };
  VELK_CO_TRY_VOID_MAP(co_await save_session(deps, session, store_id), LocalAgentRunError::failed);
  co_return std::expected<void, LocalAgentRunError>{};
}

boost::asio::awaitable<EngineResult<>> clear_cli_session_id(const AssistantDeps& deps,
                                                            AssistantSession& session) {
  // Id and provider are cleared together, so no label is left behind without an id.
  auto forget = [](SessionContext& c) {
    c.cli_session_id.reset();
    c.cli_session_provider.reset();
  };
  VELK_CO_TRY_VOID_MAP(co_await save_session(deps, session, forget), Error::persistence);
  co_return EngineResult<>{};
}

// None when the session has no workspace or the services are gone; callers pass the result on to
// compaction as it is.
std::optional<std::filesystem::path> workspace_root_for_session(const AssistantDeps& deps,
                                                                const AssistantSession& session) {
  const auto& workspace_id = session.context.workspace_id;
  if (!workspace_id) return std::nullopt;
  auto services = deps.app.services();
  if (!services) return std::nullopt;
  return services->workspace_root(*workspace_id);
}

// Adds the usage of one report to a running total. A count missing on both sides stays missing,
// while a missing count plus 5 gives 5.
void merge_run_usage(std::optional<RunUsage>& total, const RunUsage& added) {
  if (!total) {
    total = added;
    return;
  }
  auto add = [](std::optional<std::uint64_t>& into, const std::optional<std::uint64_t>& more) {
    if (!more) return;
    const auto base = into.value_or(0);
    // The room left is compared before adding, so the sum cannot wrap: with a base 3 below the
    // maximum, adding 5 gives the maximum.
    into = *more > std::numeric_limits<std::uint64_t>::max() - base
               ? std::numeric_limits<std::uint64_t>::max()
               : base + *more;
  };
  add(total->input_tokens, added.input_tokens);
  add(total->output_tokens, added.output_tokens);
  add(total->reasoning_tokens, added.reasoning_tokens);
  // The total is added up from the reported totals, not recomputed from the counts above.
  add(total->total_tokens, added.total_tokens);
}

}  // namespace velk::assistant::local_agent
