// Bringing the scheduler in line with the workspaces' configurations: one
// workspace at a time when its schedule changes, and all of them at start-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/scheduler.h"
#include "config/workspace_config.h"

namespace velk::assistant {
class AssistantServices;
}

namespace velk::agents::init {

// Registers the workspace's manager agent (its default agent) with the
// scheduler, replacing whatever instance it had: with an enabled schedule
// the manager gets a definition, and while the manager is enabled also an
// instance, due at the schedule's next run and disabled while the schedule is
// paused. A configuration without agents, or whose default agent is not in
// its roster, leaves the scheduler as it is. Called with the scheduler's
// mutex held.
void apply_workspace_schedule(Scheduler& scheduler, const WorkspaceConfig& config);

inline constexpr std::string_view kNoManagerReason =
    "The schedule has no manager agent: designate one to run it.";
inline constexpr std::string_view kManagerDisabledReason =
    "The manager agent is disabled: enable it to run the schedule.";

// Why an enabled schedule cannot run its manager, judged from the
// configuration alone; nothing when it can.
std::optional<std::string> schedule_halted_reason(const WorkspaceConfig& config);

// Sets `schedule.haltedReason` from the configuration before it is saved. A
// disabled schedule is left as it is: its reason, if any, is the one it was
// stopped with.
void refresh_schedule_halted_reason(WorkspaceConfig& config);

// After a saved change of the roster or the schedule: the workspace's
// schedule applied again, and the instances of an agent the change removed
// from the roster dropped. Takes the scheduler's mutex; call it with no
// configuration lock held.
boost::asio::awaitable<void> follow_workspace_schedule(
    SharedScheduler scheduler, WorkspaceConfig saved,
    std::optional<std::string> removed_agent_id = std::nullopt);

// Start-up fill: every indexed workspace's schedule, in recency order
// (workspaces whose configuration does not load are skipped, and so are those
// that storage initialisation found open in another instance), then Paused
// "Paused by user" when the global configuration says schedulerPaused. Holds
// the scheduler's mutex throughout and, inside it, the configuration
// manager's lock once; the index's lock only to copy the locators.
boost::asio::awaitable<void> populate_scheduler_from_workspace_agents(
    std::shared_ptr<assistant::AssistantServices> services, SharedScheduler scheduler);

}  // namespace velk::agents::init
