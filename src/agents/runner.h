// The background agent runner: one long-lived task that, 5 seconds after
// start-up and again 5 seconds after each tick has ended, performs one tick.
// Ticks never overlap, so scheduled agents of all workspaces run one at a
// time. A tick takes the next due instance from the scheduler, finds its
// agent and usable connections, brings the workspace's manager session up
// to date, runs the agent's scheduled turn there (trying the next
// connection while a failed run showed nothing) and records the completion.
//
// The loop lives until the run time stops: rt::shutdown destroys it while it
// sleeps. The loop of the overload with a stop token ends when the token is
// cancelled, and only then.
//
// Locks: the scheduler's mutex is held only for single scheduler steps,
// never across a database, file or engine call. Every path of a tick that
// took an instance gives it back (completed, deferred or removed), so one
// failing agent never stalls the schedules of all workspaces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/scheduler.h"
#include "app/app.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "config/provider_connection.h"
#include "config/workspace_agent.h"
#include "config/workspace_config.h"
#include "core/cancel.h"

namespace velk::db {
class Pool;
}

namespace velk::agents::runner {

inline constexpr std::chrono::seconds kCheckInterval{5};

// What the user is told, by run-now and by the failed run a scheduled tick
// leaves in the manager's session, when no connection of the manager is
// there and enabled.
inline constexpr std::string_view kNoUsableConnection =
    "The manager agent has no enabled provider connection: the scheduled run could not start.";

// Why a tick ended early; `text()` is what the runner logs.
struct RunnerError {
  enum class Kind { InstanceNotFound, ConfigNotFound, Persistence, Session, NoProvider };

  Kind kind;
  std::string detail;  // the instance id, the agent id or the failure text

  // "Agent instance not found: {}", "Agent config not found: {}", "Assistant
  // persistence failed: {}", "Assistant session failed: {}", "No provider
  // configured: {}".
  std::string text() const;
};

using PoolPtr = std::shared_ptr<db::Pool>;

// The clocks a tick reads: the monotonic one for what is due and the wall
// clock (Unix milliseconds) for the next run it computes. Tests move them
// ahead so that a schedule falls due without waiting.
struct RunnerClock {
  std::function<MonotonicInstant()> monotonic_now;
  std::function<std::int64_t()> wall_now_ms;

  static RunnerClock system();
};

// A tick that failed after taking an instance before its agent's schedule
// was known tries it again this much later.
inline constexpr std::chrono::minutes kRetryAfterFailure{1};

// Logs "Starting agent runner", spawns the loop and returns at once.
void start_agent_runner(AppHandle app, SharedScheduler scheduler);
// The same with another period, a token that ends the loop and the tick's
// clocks; for tests.
void start_agent_runner(AppHandle app, SharedScheduler scheduler, rt::Duration period,
                        rt::CancellationToken stop, RunnerClock clock = RunnerClock::system());

// One tick. Only the loop (and tests) call it.
boost::asio::awaitable<std::expected<void, RunnerError>> run_next_agent(AppHandle app,
                                                                        SharedScheduler scheduler);
boost::asio::awaitable<std::expected<void, RunnerError>> run_next_agent(AppHandle app,
                                                                        SharedScheduler scheduler,
                                                                        RunnerClock clock);

// Records a run's end in the workspace's configuration in one locked
// load-change-save of the file as it is now, so whatever the user changed
// during the run stays: updatedAt and lastRunCompletedAt, and, when the
// agent is still the manager of an enabled schedule, the next run computed
// from the schedule after `run_ended_ms`. A schedule that yields none is
// switched off with a halted reason that names the error. Then the index
// entry. Errors: "Workspace not found: {}", the file's load or save text,
// "Workspace index lock error: {}".
struct RunCompletion {
  WorkspaceConfig saved;
  std::optional<std::int64_t> next_run_at_unix_ms;  // the manager's next run
  std::optional<std::string> schedule_error;        // why none was computed
};
boost::asio::awaitable<std::expected<RunCompletion, std::string>> persist_workspace_run_completion(
    AppHandle app, std::string workspace_id, std::string agent_id, std::int64_t run_ended_ms);

// ---- the agent and its connections ------------------------------------------

// The agent as its workspace file holds it now, searched in every known
// workspace, most recently updated first; nothing when none has it. Only
// the workspace's default agent carries the workspace's schedule; any other
// gets a 0-minute interval, which no next run is computed from. Errors
// (Persistence): "Lock error: {}", "Workspace index lock error: {}",
// "Failed to load workspace config: {}" (the search stops at the first file
// that does not load). Reads files: call it off the workers.
std::expected<std::optional<AgentConfig>, RunnerError> load_workspace_agent_as_config(
    const AppHandle& app, std::string_view agent_id);

// The agent's enabled connections in its own order (an id listed twice
// counts twice); missing and disabled ones are skipped with a warning.
// Errors: Persistence "Lock error: {}", NoProvider when none is left.
std::expected<std::vector<ProviderConnection>, RunnerError> resolve_agent_connections(
    const AppHandle& app, const AgentConfig& agent);

// ---- the manager session ----------------------------------------------------

// The most recently updated session that is not a task session and whose
// context's automationId is the agent's id.
boost::asio::awaitable<std::expected<std::optional<assistant::AssistantSession>, RunnerError>>
find_manager_session(PoolPtr pool, const AgentConfig& agent);

// The manager session found or created, with the agent's name as title and
// a context built from the agent's settings and the workspace's roster (the
// agent CLI's session and an inter-agent binding kept), stored only when it
// changed and announced as session_created in every case. Errors:
// Persistence for a failed listing or update, Session for a failed creation
// or event.
boost::asio::awaitable<std::expected<assistant::AssistantSession, RunnerError>>
ensure_workspace_manager_session(AppHandle app, PoolPtr pool, AgentConfig agent,
                                 std::string space_id, std::string room_id);

// ---- the scheduled run --------------------------------------------------------

enum class ScheduledRunOutcome {
  Ran,
  // Another run was active when the first scheduled run was to be created:
  // nothing was created, and the tick is to be tried again.
  SessionBusy,
};

// Runs the scheduled turn on each connection in order, one run with
// `trigger` per attempt (scheduled, or manual automation when the user
// asked for the run), until one succeeds or a failed one may not fall
// back (it showed text, a tool call, a tool result or an image); then
// starts the messages the user queued meanwhile. Each run is created under
// the session's gate after a check that no other run is active. Errors:
// Persistence when a run cannot be created or the fallback decision cannot
// be read (no follow-up then), Session with the last engine error when no
// attempt succeeded.
boost::asio::awaitable<std::expected<ScheduledRunOutcome, RunnerError>>
run_scheduled_agent_with_fallback(AppHandle app, PoolPtr pool, assistant::AssistantSession session,
                                  std::vector<ProviderConnection> connections,
                                  assistant::RunTrigger trigger);

// Whether a failed run may be tried again on the next connection: it made
// no tool call and no assistant message of its time holds a non-blank
// text, a tool use, a tool result or an image. Errors: the listings' texts.
boost::asio::awaitable<std::expected<bool, std::string>> run_allows_fallback(
    PoolPtr pool, std::string session_id, assistant::AssistantRun run);

}  // namespace velk::agents::runner
