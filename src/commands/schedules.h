// The schedule commands: the host's zone and schedule previews, the global
// pause of all schedules, and (with the workspace services) a workspace's
// schedule, its pause and an immediate run. Each change is saved first and
// the scheduler is brought in line with what was saved afterwards, never
// holding the scheduler's mutex together with a configuration lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

// The IANA name of the host's zone; cannot fail.
CallResult workspace_host_timezone(const AppHandle& app, const Args& args);
// `kind` and the optional `count`: one time for an interval, 1 to 10 cron
// fire times (3 when no count is given), from the clock read once.
boost::asio::awaitable<CallResult> workspace_preview_schedule(AppHandle app, Args args);

// The global configuration's `schedulerPaused`.
CallResult get_scheduler_paused(const AppHandle& app, const Args& args);
// Saves `paused`, then pauses ("Paused by user") or resumes the scheduler;
// a failed save leaves the scheduler as it was.
boost::asio::awaitable<CallResult> set_scheduler_paused(AppHandle app, Args args);

// Pauses or resumes the schedule of the workspace `workspaceId` (resolved,
// so "" and "default" name the most recent one); "Workspace is not
// periodic." when it has no enabled schedule.
boost::asio::awaitable<CallResult> workspace_set_schedule_paused(AppHandle app, Args args);
// Sets the schedule to `kind` with its first run computed from now (a paused
// schedule stays paused), or, with no kind, disables and unpauses it and
// drops the next run while keeping the stored kind.
boost::asio::awaitable<CallResult> workspace_set_schedule(AppHandle app, Args args);
// Marks the manager's idle instance due at once and requested, even while
// its schedule is paused; nothing is saved.
boost::asio::awaitable<CallResult> workspace_run_now(AppHandle app, Args args);

}  // namespace velk::commands
