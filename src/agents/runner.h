// The background agent runner: one long-lived task that, 5 seconds after
// start-up and again 5 seconds after each tick has ended, performs one tick.
// Ticks never overlap, so scheduled agents of all workspaces run one at a
// time.
//
// The loop lives until the run time stops: rt::shutdown destroys it while it
// sleeps. The loop of the overload with a stop token ends when the token is
// cancelled, and only then.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "agents/scheduler.h"
#include "app.h"
#include "core/cancel.h"

namespace velk::agents::runner {

inline constexpr std::chrono::seconds kCheckInterval{5};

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

// Logs "Starting agent runner", spawns the loop and returns at once.
void start_agent_runner(AppHandle app, SharedScheduler scheduler);
// The same with another period and a token that ends the loop; for tests.
void start_agent_runner(AppHandle app, SharedScheduler scheduler, rt::Duration period,
                        rt::CancellationToken stop);

// One tick. Only the loop calls it.
boost::asio::awaitable<std::expected<void, RunnerError>> run_next_agent(AppHandle app,
                                                                        SharedScheduler scheduler);

}  // namespace velk::agents::runner
