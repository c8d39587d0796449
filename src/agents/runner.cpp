#include "agents/runner.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

#include "agents/init.h"
#include "agents/schedule.h"
#include "assistant/engine/end.h"
#include "assistant/engine/session_gate.h"
#include "assistant/store/repository.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "workspaces/config.h"

namespace velk::agents::runner {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kRunnerTarget = "velk_lib::agents::runner";

// Without a stop token the loop sleeps on a plain timer, which the run time's
// stop destroys together with the loop. A token's wait would keep the loop's
// frame alive past that (the token's callback holds the waiting handler, and
// the frame holds the token), so it is used only when someone will cancel.
asio::awaitable<void> run_loop(AppHandle app, SharedScheduler scheduler, rt::Duration period,
                               std::optional<rt::CancellationToken> stop, RunnerClock clock) {
  log::info(kRunnerTarget, "Agent runner background task started");
  for (;;) {
    // The next sleep starts only once the tick has ended: ticks never overlap.
    if (stop) {
      bool stopped = co_await rt::sleep(period, *stop);
      if (stopped) co_return;
    } else {
      co_await rt::sleep(period);
    }
    log::debug(kRunnerTarget, "Checking for ready agents...");
    std::string failure;
    try {
      // Built before the co_await (g++ 12 temporaries, see core/runtime.h).
      auto tick = run_next_agent(app, scheduler, clock);
      auto outcome = co_await std::move(tick);
      if (!outcome) failure = outcome.error().text();
    } catch (const std::exception& e) {
      // The runner outlives any one tick: a throw is logged like an error.
      failure = e.what();
    }
    if (!failure.empty())
      log::error(kRunnerTarget, "Agent runner error", {log::kv("error", failure)});
  }
}

void spawn_loop(AppHandle app, SharedScheduler scheduler, rt::Duration period,
                std::optional<rt::CancellationToken> stop, RunnerClock clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  log::info(kRunnerTarget, "Starting agent runner", {log::kv("check_interval_secs", secs)});
  rt::spawn(
      run_loop(std::move(app), std::move(scheduler), period, std::move(stop), std::move(clock)),
      "agent runner");
}

RunnerError runner_error(RunnerError::Kind kind, std::string detail) {
  return RunnerError{kind, std::move(detail)};
}

std::string debug_running(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

// The instance a tick took from the scheduler, and with it the scheduler's
// running mark: while the mark stands no other instance of any workspace is
// handed out. The tick settles it (completed, deferred, removed); on any
// other way out, an error or a throw, the destructor gives it back due at
// `retry_at_ms`: the agent's next scheduled run once that is known, else
// kRetryAfterFailure from now. Not deferring to the next tick is deliberate:
// an instance due at once would be handed out again first, every tick, and
// a permanently failing agent would starve all the others.
class InstanceHold {
 public:
  InstanceHold(SharedScheduler scheduler, std::string instance_id, RunnerClock clock)
      : scheduler_(std::move(scheduler)),
        instance_id_(std::move(instance_id)),
        clock_(std::move(clock)) {
    retry_at_ms_ = retry_later();
  }
  InstanceHold(const InstanceHold&) = delete;
  InstanceHold& operator=(const InstanceHold&) = delete;
  ~InstanceHold() {
    if (settled_) return;
    auto release = [id = instance_id_, at = retry_at_ms_, clock = clock_](Scheduler& s) {
      complete_at(s, id, at, clock);
    };
    // A destructor cannot wait for the mutex: when it is taken, the release
    // goes on as a task of its own.
    if (auto locked = scheduler_->try_lock()) {
      release(**locked);
      return;
    }
    rt::spawn(release_later(scheduler_, std::move(release)), "agent instance release");
  }

  const std::string& id() const { return instance_id_; }
  void retry_at(std::int64_t unix_ms) { retry_at_ms_ = unix_ms; }
  void settled() { settled_ = true; }

  // complete_agent against the tick's clocks: due `unix_ms` from the wall
  // clock's now, on the monotonic clock's now.
  static void complete_at(Scheduler& s, std::string_view id, std::int64_t unix_ms,
                          const RunnerClock& clock) {
    s.complete_agent(id, unix_ms);
    s.set_instance_next_run_at(id, unix_ms, clock.wall_now_ms(), clock.monotonic_now());
  }

 private:
  std::int64_t retry_later() const {
    return clock_.wall_now_ms() +
           std::chrono::duration_cast<std::chrono::milliseconds>(kRetryAfterFailure).count();
  }
  template <class F>
  static asio::awaitable<void> release_later(SharedScheduler scheduler, F release) {
    auto locked = co_await scheduler->lock();
    release(*locked);
  }

  SharedScheduler scheduler_;
  std::string instance_id_;
  RunnerClock clock_;
  std::int64_t retry_at_ms_ = 0;
  bool settled_ = false;
};

// The manager session has a run (the user's, say): the instance is due
// again at once and the next tick tries again.
asio::awaitable<void> defer_busy_instance(const SharedScheduler& scheduler, InstanceHold& hold,
                                          const std::string& session_id) {
  log::info(kRunnerTarget, "Workspace session is busy with an active run; deferring scheduled tick",
            {log::kv("instance_id", hold.id()), log::kv("session_id", session_id)});
  auto locked = co_await scheduler->lock();
  locked->defer_running_instance(hold.id());
  hold.settled();
}

// A scheduled run that cannot start is shown as a failed run of the
// manager's session, with `failure` as its error, as a failed turn is.
asio::awaitable<void> record_unstartable_run(const AppHandle& app, const PoolPtr& pool,
                                             const AgentConfig& agent, const std::string& space_id,
                                             const std::string& room_id, std::string failure,
                                             assistant::RunTrigger trigger) {
  namespace store = assistant::store;
  auto session = co_await ensure_workspace_manager_session(app, pool, agent, space_id, room_id);
  if (!session) {
    log::error(kRunnerTarget, "Failed to record a scheduled run that could not start",
               {log::kv("agent_id", agent.id), log::kv("error", session.error().text())});
    co_return;
  }
  std::optional<assistant::AssistantRun> created;
  {
    auto pass = co_await assistant::engine::session_gate(app).enter(session->id);
    auto run = co_await store::create_run(pool, session->id, assistant::RunStatus::Queued, trigger,
                                          "", "", "", std::nullopt, std::nullopt);
    if (!run) {
      log::error(kRunnerTarget, "Failed to record a scheduled run that could not start",
                 {log::kv("agent_id", agent.id), log::kv("error", run.error())});
      co_return;
    }
    created = std::move(*run);
  }
  assistant::engine::AssistantDeps deps{pool, app};
  auto failed = co_await assistant::engine::fail_run(std::move(deps), std::move(*session),
                                                     created->id, std::move(failure), std::nullopt);
  if (!failed)
    log::error(kRunnerTarget, "Failed to record a scheduled run that could not start",
               {log::kv("agent_id", agent.id), log::kv("error", failed.error().text())});
}

std::optional<std::int64_t> next_run_after(const AgentConfig& agent, std::int64_t now_ms_value) {
  auto next = schedule::compute_next_run_at(agent.schedule, now_ms_value);
  if (!next) return std::nullopt;
  return *next;
}

}  // namespace

std::string RunnerError::text() const {
  switch (kind) {
    case Kind::InstanceNotFound:
      return fmt::format("Agent instance not found: {}", detail);
    case Kind::ConfigNotFound:
      return fmt::format("Agent config not found: {}", detail);
    case Kind::Persistence:
      return fmt::format("Assistant persistence failed: {}", detail);
    case Kind::Session:
      return fmt::format("Assistant session failed: {}", detail);
    case Kind::NoProvider:
      return fmt::format("No provider configured: {}", detail);
  }
  return detail;
}

RunnerClock RunnerClock::system() {
  return RunnerClock{[] { return std::chrono::steady_clock::now(); }, [] { return now_ms(); }};
}

void start_agent_runner(AppHandle app, SharedScheduler scheduler) {
  // The loop ends when the run time stops.
  spawn_loop(std::move(app), std::move(scheduler), kCheckInterval, std::nullopt,
             RunnerClock::system());
}

void start_agent_runner(AppHandle app, SharedScheduler scheduler, rt::Duration period,
                        rt::CancellationToken stop, RunnerClock clock) {
  spawn_loop(std::move(app), std::move(scheduler), period, std::move(stop), std::move(clock));
}

asio::awaitable<std::expected<void, RunnerError>> run_next_agent(AppHandle app,
                                                                 SharedScheduler scheduler) {
  RunnerClock clock = RunnerClock::system();
  co_return co_await run_next_agent(std::move(app), std::move(scheduler), std::move(clock));
}

asio::awaitable<std::expected<void, RunnerError>> run_next_agent(AppHandle app,
                                                                 SharedScheduler scheduler,
                                                                 RunnerClock clock) {
  using Done = std::expected<void, RunnerError>;
  using Kind = RunnerError::Kind;
  namespace store = assistant::store;

  std::optional<std::string> handed;
  {
    auto locked = co_await scheduler->lock();
    log::debug(kRunnerTarget, "Scheduler status",
               {log::kv("instance_count", locked->instances.size()),
                log::kv("scheduler_state", to_string(locked->state)),
                log::kv("running_agent", debug_running(locked->running_instance_id))});
    if (std::holds_alternative<scheduler_state::Paused>(locked->state)) {
      log::debug(kRunnerTarget, "Scheduler is paused");
      co_return Done{};
    }
    handed = locked->next_ready(clock.monotonic_now());
  }
  if (!handed) {
    log::debug(kRunnerTarget, "No agents ready");
    co_return Done{};
  }
  InstanceHold hold(scheduler, *handed, clock);
  log::info(kRunnerTarget, "Running agent", {log::kv("instance_id", hold.id())});

  std::string agent_id, space_id, room_id;
  // A run the user asked for ("Run now") is marked as manual, not scheduled.
  auto trigger = assistant::RunTrigger::Scheduled;
  {
    auto locked = co_await scheduler->lock();
    const AgentInstance* instance = locked->find_instance(hold.id());
    if (!instance) co_return std::unexpected(runner_error(Kind::InstanceNotFound, hold.id()));
    agent_id = instance->agent_id;
    space_id = instance->space_id;
    room_id = instance->room_id;
    if (instance->run_requested) trigger = assistant::RunTrigger::ManualAutomation;
  }
  log::debug(
      kRunnerTarget, "Got agent instance",
      {log::kv("agent_id", agent_id), log::kv("space_id", space_id), log::kv("room_id", room_id)});

  auto load = [app, agent_id] { return load_workspace_agent_as_config(app, agent_id); };
  VELK_CO_TRY(auto loaded, co_await rt::blocking(std::move(load)));
  if (!loaded) co_return std::unexpected(runner_error(Kind::ConfigNotFound, agent_id));
  const AgentConfig agent = std::move(*loaded);
  // From here a failed tick leaves the agent for its next scheduled run.
  hold.retry_at(next_run_after(agent, clock.wall_now_ms()).value_or(kNeverUnixMs));

  auto workspace_services = app.workspace_services();
  if (!workspace_services)
    co_return std::unexpected(
        runner_error(Kind::Persistence, "The application's state is unavailable."));
  auto opened = co_await workspace_services->workspace_db(agent.workspace_id);
  if (!opened)
    co_return std::unexpected(runner_error(Kind::Persistence, std::move(opened.error())));
  PoolPtr pool = std::move(*opened);

  if (!agent.enabled) {
    log::info(kRunnerTarget, "Automation is no longer enabled, removing instance",
              {log::kv("agent_id", agent_id), log::kv("space_id", space_id),
               log::kv("room_id", room_id)});
    auto locked = co_await scheduler->lock();
    locked->remove_instance(hold.id());
    hold.settled();
    co_return Done{};
  }
  log::debug(kRunnerTarget, "Got agent config", {log::kv("agent_name", agent.name)});

  VELK_CO_TRY(auto existing, co_await find_manager_session(pool, agent));
  if (existing) {
    const std::string session_id = existing->id;
    bool busy = false;
    {
      auto pass = co_await assistant::engine::session_gate(app).enter(session_id);
      auto active = co_await store::session_has_active_run(pool, session_id);
      if (!active)
        co_return std::unexpected(runner_error(Kind::Persistence, std::move(active.error())));
      busy = *active;
    }
    if (busy) {
      co_await defer_busy_instance(scheduler, hold, session_id);
      co_return Done{};
    }
  }

  auto connections = resolve_agent_connections(app, agent);
  if (!connections && connections.error().kind == Kind::NoProvider) {
    // Not only a log line: the user sees the run that could not start.
    log::error(kRunnerTarget, "Agent runner error", {log::kv("error", connections.error().text())});
    co_await record_unstartable_run(app, pool, agent, space_id, room_id,
                                    std::string(kNoUsableConnection), trigger);
  } else {
    if (!connections) co_return std::unexpected(std::move(connections.error()));
    VELK_CO_TRY(auto session,
                co_await ensure_workspace_manager_session(app, pool, agent, space_id, room_id));
    const std::string session_id = session.id;

    auto ran = co_await run_scheduled_agent_with_fallback(app, pool, std::move(session),
                                                          std::move(*connections), trigger);
    if (ran && *ran == ScheduledRunOutcome::SessionBusy) {
      co_await defer_busy_instance(scheduler, hold, session_id);
      co_return Done{};
    }
    if (!ran) {
      log::error(kRunnerTarget, "Agent execution error",
                 {log::kv("instance_id", hold.id()), log::kv("error", ran.error().text())});
    } else {
      log::info(kRunnerTarget, "Agent completed successfully", {log::kv("instance_id", hold.id())});
    }
  }

  const std::int64_t now = clock.wall_now_ms();
  // The next run comes from the workspace's schedule as the file holds it
  // now, and only while the agent is still its manager.
  auto completion =
      co_await persist_workspace_run_completion(app, agent.workspace_id, agent_id, now);
  std::optional<std::int64_t> next_run;
  if (completion) {
    next_run = completion->next_run_at_unix_ms;
    if (completion->schedule_error)
      log::warn(kRunnerTarget, "Failed to compute next run time; agent will not be rescheduled",
                {log::kv("workspace_id", agent.workspace_id),
                 log::kv("error", *completion->schedule_error)});
  } else {
    log::warn(kRunnerTarget, "Failed to persist run completion to workspace config",
              {log::kv("workspace_id", agent.workspace_id), log::kv("error", completion.error())});
    next_run = next_run_after(agent, now);
  }

  {
    auto locked = co_await scheduler->lock();
    InstanceHold::complete_at(*locked, hold.id(), next_run.value_or(kNeverUnixMs), clock);
    hold.settled();
    // The manager changed or the schedule stopped meanwhile: the scheduler
    // takes the saved schedule, so no instance is left that never runs.
    if (completion &&
        (completion->saved.default_agent_id != agent_id || !completion->saved.schedule.enabled))
      init::apply_workspace_schedule(*locked, completion->saved);
    if (const AgentInstance* instance = locked->find_instance(hold.id())) {
      std::int64_t seconds = 0;
      const auto present = clock.monotonic_now();
      if (instance->next_run_at && *instance->next_run_at > present)
        seconds = std::chrono::duration_cast<std::chrono::seconds>(*instance->next_run_at - present)
                      .count();
      log::info(kRunnerTarget, "Scheduled next agent run",
                {log::kv("instance_id", hold.id()), log::kv("seconds_until_next", seconds),
                 log::kv("minutes_until_next", seconds / 60)});
    }
  }
  co_return Done{};
}

asio::awaitable<std::expected<RunCompletion, std::string>> persist_workspace_run_completion(
    AppHandle app, std::string workspace_id, std::string agent_id, std::int64_t run_ended_ms) {
  auto workspace_services = app.workspace_services();
  if (!workspace_services)
    co_return std::unexpected(fmt::format("Workspace not found: {}", workspace_id));
  const std::int64_t now = now_ms();
  auto outcome = std::make_shared<RunCompletion>();
  // One load-change-save of the file as it is now: a pause, a schedule
  // change or an agent edit made during the run is in it and stays.
  workspaces::ConfigEdit edit = [outcome, agent_id, run_ended_ms,
                                 now](WorkspaceConfig& config) -> std::expected<void, std::string> {
    config.updated_at = now;
    config.last_run_completed_at = now;
    auto& schedule = config.schedule;
    // Another agent's run (the manager was changed meanwhile) leaves the
    // manager's next run as it is.
    if (config.default_agent_id != agent_id || !schedule.enabled) {
      outcome->next_run_at_unix_ms = schedule.next_run_at_unix_ms;
      return {};
    }
    if (auto next = schedule::compute_next_run_at(schedule.kind, run_ended_ms)) {
      schedule.next_run_at_unix_ms = *next;
      outcome->next_run_at_unix_ms = *next;
    } else {
      // An enabled schedule without a next run would say it runs while it
      // never does: it is switched off, and says why.
      outcome->schedule_error = next.error();
      schedule.enabled = false;
      schedule.paused = false;
      schedule.next_run_at_unix_ms.reset();
      schedule.halted_reason = fmt::format("The schedule stopped: {}", next.error());
    }
    init::refresh_schedule_halted_reason(config);
    return {};
  };
  VELK_CO_TRY(auto saved,
              co_await workspaces::update_workspace_config(
                  std::move(workspace_services), std::move(workspace_id), std::move(edit)));
  outcome->saved = std::move(saved);
  co_return std::move(*outcome);
}

}  // namespace velk::agents::runner
