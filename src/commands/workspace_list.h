// The fleet view's list of workspaces: one entry per workspace of the
// index, with its manager session's message count, the delegated tasks
// that are running or wait for the user, its schedule and its flags.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/scheduler.h"
#include "app/app.h"
#include "commands/args.h"
#include "config/schedule_kind.h"
#include "core/codec.h"
#include "workspaces/index.h"

namespace SQLite {
class Database;
}

namespace velk::commands {

struct WorkspaceListEntry {
  std::string id;
  std::string kind = "general";
  std::string title;
  std::optional<std::string> agent_id;
  bool enabled = true;
  std::int64_t message_count = 0;
  std::int64_t running_task_count = 0;
  std::int64_t blocked_task_count = 0;
  std::int64_t failed_task_count = 0;
  std::int64_t attention_task_count = 0;
  std::optional<std::string> latest_attention_task_id;
  std::optional<std::string> latest_attention_task_title;
  std::optional<std::string> latest_attention_task_status;
  std::optional<std::string> latest_attention_task_summary;
  std::optional<std::int64_t> latest_attention_task_updated_at;
  bool schedule_enabled = false;
  bool schedule_paused = false;
  std::optional<ScheduleKind> schedule_kind;
  std::optional<std::uint64_t> next_run_in_seconds;
  bool unread = false;
  bool starred = false;
  std::int64_t updated_at = 0;
  VELK_RECORD(WorkspaceListEntry, required("id", &T::id), required("kind", &T::kind),
              required("title", &T::title), optional("agentId", &T::agent_id),
              required("enabled", &T::enabled), required("messageCount", &T::message_count),
              required("runningTaskCount", &T::running_task_count),
              required("blockedTaskCount", &T::blocked_task_count),
              required("failedTaskCount", &T::failed_task_count),
              required("attentionTaskCount", &T::attention_task_count),
              optional("latestAttentionTaskId", &T::latest_attention_task_id),
              optional("latestAttentionTaskTitle", &T::latest_attention_task_title),
              optional("latestAttentionTaskStatus", &T::latest_attention_task_status),
              optional("latestAttentionTaskSummary", &T::latest_attention_task_summary),
              optional("latestAttentionTaskUpdatedAt", &T::latest_attention_task_updated_at),
              required("scheduleEnabled", &T::schedule_enabled),
              required("schedulePaused", &T::schedule_paused),
              optional("scheduleKind", &T::schedule_kind),
              optional("nextRunInSeconds", &T::next_run_in_seconds), required("unread", &T::unread),
              required("starred", &T::starred), required("updatedAt", &T::updated_at));
};

// The newest task that waits for the user: blocked before failed, then the
// latest update.
struct AttentionTask {
  std::string id;
  std::string title;
  std::string status;
  std::optional<std::string> summary;  // the error, else the result summary
  std::int64_t updated_at = 0;
};

struct TaskAttentionSummary {
  std::int64_t running = 0;
  std::int64_t blocked = 0;  // neither acknowledged nor answered
  std::int64_t failed = 0;   // likewise
  std::optional<AttentionTask> latest;
};

// Two aggregate statements; no task row travels but the latest. Errors:
// "Failed to count workspace task attention: {}", "Failed to load latest
// workspace attention task: {}". Blocking.
std::expected<TaskAttentionSummary, std::string> workspace_task_attention_summary(
    SQLite::Database& db);

// Agent id to whole seconds until its instance's next run (0 when due or
// overdue, and for an instance without one). Read under the scheduler's
// mutex.
using NextRunSeconds = std::map<std::string, std::uint64_t, std::less<>>;
NextRunSeconds next_run_seconds(const agents::Scheduler& scheduler, agents::MonotonicInstant now);

// The entry of one locator; the schedule's next run only while it is
// enabled and not paused.
WorkspaceListEntry workspace_list_entry(const WorkspaceLocator& locator, std::int64_t message_count,
                                        const TaskAttentionSummary& tasks,
                                        const NextRunSeconds& next_runs);

// Newest `updatedAt` first; equal times keep their order.
void sort_workspace_list(std::vector<WorkspaceListEntry>& entries);

// The manager session's own messages; 0 when there is no session or
// anything fails on the way.
boost::asio::awaitable<std::int64_t> count_session_messages(std::shared_ptr<db::Pool> pool,
                                                            std::string workspace_id,
                                                            std::string default_agent_id);

// Every workspace of the index, newest `updatedAt` first. Errors: "Workspace
// index lock error: {}", a database open's text, the attention summary's.
boost::asio::awaitable<std::expected<std::vector<WorkspaceListEntry>, std::string>> list_workspaces(
    std::shared_ptr<AppState> state);

}  // namespace velk::commands

namespace velk::commands {
boost::asio::awaitable<CallResult> workspace_list(AppHandle app, Args args);
}  // namespace velk::commands
