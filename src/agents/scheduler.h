// The in-memory registry of scheduled agents: a definition per scheduled
// agent, an instance per run slot with the instant it is next due, the state
// of the whole scheduler, and the one instance being run right now. Never
// saved; filled at start-up from the workspaces' configurations and kept in
// step by the schedule commands.
//
// Locking: the scheduler has no lock of its own. The process holds exactly
// one, behind the asynchronous mutex of a SharedScheduler; every operation
// here is called by a holder of that mutex. Nothing here waits, locks or
// logs, so the mutex is held only for the few operations a holder performs,
// never across database, file or engine work.
//
// Clocks: due times are instants of the monotonic clock, so moving the wall
// clock does not move them; wall-clock epoch milliseconds are converted once,
// when they are handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/runtime.h"

namespace velk::agents {

namespace scheduler_state {
struct Running {
  bool operator==(const Running&) const = default;
};
struct Paused {
  std::string reason;
  bool operator==(const Paused&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
}  // namespace scheduler_state

// Only Running hands instances out. Nothing here enters Stopped.
using SchedulerState =
    std::variant<scheduler_state::Running, scheduler_state::Paused, scheduler_state::Stopped>;

// The only reason ever given for a pause.
inline constexpr std::string_view kPausedByUser = "Paused by user";

// The state as log lines show it: "Running", "Stopped", or
// `Paused { reason: "..." }`.
std::string to_string(const SchedulerState& state);

struct AgentDefinition {
  std::string id;
  std::string name;
  std::vector<std::string> tools;  // tool groups of the sessions it starts

  static AgentDefinition create(std::string id, std::string name);
  AgentDefinition with_tools(std::vector<std::string> tools) &&;

  bool operator==(const AgentDefinition&) const = default;
};

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct AgentInstance {
  std::string agent_id;
  std::string id;  // "{agent_id}:{space_id}:{room_id}"
  std::string space_id;
  std::string room_id;
  std::optional<MonotonicInstant> next_run_at;  // absent: due at once
  bool running = false;
  bool enabled = true;         // a disabled instance runs only on request
  bool run_requested = false;  // the user asked for a run now

  static AgentInstance create(std::string agent_id, std::string space_id, std::string room_id);

  bool operator==(const AgentInstance&) const = default;
};

// What the runner passes to `complete_agent` when it cannot compute a next
// run: the instance then stays idle and is never due in practice.
inline constexpr std::int64_t kNeverUnixMs = std::numeric_limits<std::int64_t>::max();

struct Scheduler {
  SchedulerState state = scheduler_state::Running{};
  std::unordered_map<std::string, AgentDefinition> definitions;
  // Keyed by the instance's own id.
  std::unordered_map<std::string, AgentInstance> instances;
  // Handed out by next_ready and not yet completed, deferred or removed:
  // while set, nothing else is handed out.
  std::optional<std::string> running_instance_id;

  // The instance id; nothing when no definition has `agent_id`. An instance
  // that exists already is kept as it is.
  std::optional<std::string> create_instance(std::string_view agent_id, std::string_view space_id,
                                             std::string_view room_id);

  // Marks the first eligible instance (in the map's own order, which means
  // nothing) running and answers its id. Eligible: enabled or run requested,
  // not running, and due at `now` (a due time equal to `now` counts).
  std::optional<std::string> next_ready();
  std::optional<std::string> next_ready(MonotonicInstant now);

  // The run ended: idle, no run request, due at `next_run_at_unix_ms`.
  void complete_agent(std::string_view instance_id, std::int64_t next_run_at_unix_ms);
  // The run could not start: idle and due at once; a run request stays.
  void defer_running_instance(std::string_view instance_id);
  void remove_instance(std::string_view instance_id);
  // Every instance whose id begins with "{agent_id}:".
  void remove_instances_for_agent(std::string_view agent_id);
  void set_instance_enabled(std::string_view instance_id, bool enabled);
  // Absent, now or past: due at once. Later: that far from the monotonic now;
  // a time too far out for the monotonic clock is the clock's end of time.
  void set_instance_next_run_at(std::string_view instance_id,
                                std::optional<std::int64_t> next_run_at_unix_ms);
  // The same against given readings of both clocks.
  void set_instance_next_run_at(std::string_view instance_id,
                                std::optional<std::int64_t> next_run_at_unix_ms,
                                std::int64_t wall_now_ms, MonotonicInstant monotonic_now);

  AgentInstance* find_instance(std::string_view instance_id);
  const AgentInstance* find_instance(std::string_view instance_id) const;
};

using SharedScheduler = std::shared_ptr<rt::AsyncGuarded<Scheduler>>;

// A new scheduler: Running, nothing running, no definitions or instances.
// Copies of the handle share it.
SharedScheduler create_shared_scheduler();

namespace scheduler {
using agents::create_shared_scheduler;
}  // namespace scheduler

}  // namespace velk::agents
