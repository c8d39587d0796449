// Runs as tasks of their own, and the per-session follow-up queue: a stored
// run is registered, executed by the turn engine and, when it ends, the
// messages queued behind it get one follow-up run. Shared by the assistant
// commands (send, retry) and the background agent runner.
//
// One run per session: the follow-up decision ("is a run active? is there
// a backlog?") is taken inside the session's gate (session_gate.h), as the
// commands take theirs, so two runs never start in one session and a
// message queued while a run ended is always picked up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "assistant/engine/session_gate.h"
#include "assistant/records/run.h"
#include "assistant/store/repository.h"
#include "db/pool.h"

namespace velk::assistant::engine::run_tasks {

using PoolPtr = std::shared_ptr<db::Pool>;

// What the pass's session does next, decided inside its gate: a message
// arriving now waits behind the active run, joins the backlog queued for
// the next run (which then starts for all of them), or starts a run of its
// own. After a run ends the same decision starts the backlog's run, when
// there is a backlog. The send command and the follow-up step both take it.
struct NextStep {
  enum class Kind { BehindActiveRun, JoinBacklog, StartRun };
  Kind kind = Kind::StartRun;
  // The run it waits behind (BehindActiveRun).
  std::optional<AssistantRun> active;
  // The pending queued messages, oldest first (JoinBacklog); not read while
  // a run is active.
  std::vector<QueuedUserMessage> backlog;
};
boost::asio::awaitable<std::expected<NextStep, std::string>> next_step(
    const SessionGate::Pass& pass, PoolPtr pool);

// Registers the run of the pass's session (before the task exists, so an
// immediate cancel is not lost) and spawns its task: the turn, then the
// session's follow-up check; the registration is released only after both.
// Errors are logged. Starting a run is part of the gate's decision: the
// pass proves the caller is inside it.
void spawn_run_task(const SessionGate::Pass& pass, PoolPtr pool, AppHandle app, std::string run_id,
                    RunTrigger trigger, std::string connection_id,
                    std::optional<std::string> user_message_id);

// When the session has no active run but pending queued messages: one run
// for all of them (on the oldest message's connection), the messages marked
// delivered to it, `queued_messages_delivered` and `run_queued` emitted and
// its task spawned. None when there was nothing to do. Takes the session's
// gate for the decision.
boost::asio::awaitable<std::expected<std::optional<AssistantRun>, std::string>>
start_queued_followup_if_idle(AppHandle app, std::string session_id, PoolPtr pool);

// The same inside the gate: `pass` proves it and names the session.
boost::asio::awaitable<std::expected<std::optional<AssistantRun>, std::string>>
start_queued_followup_locked(const SessionGate::Pass& pass, AppHandle app, PoolPtr pool);

}  // namespace velk::assistant::engine::run_tasks
