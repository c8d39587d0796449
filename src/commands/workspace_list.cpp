#include "commands/workspace_list.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include <fmt/format.h>

#include "app_state.h"
#include "assistant/store/repository.h"
#include "assistant/store/session.h"
#include "core/try.h"
#include "db/error.h"
#include "db/pool.h"
#include "workspaces/workspace.h"

namespace velk::commands {

namespace {

// A task waits for the user until it is acknowledged or answered.
constexpr std::string_view kWaiting =
    "attention_acknowledged_at IS NULL AND user_response_at IS NULL";

std::optional<std::string> text_or_none(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

}  // namespace

std::expected<TaskAttentionSummary, std::string> workspace_task_attention_summary(
    SQLite::Database& db) {
  TaskAttentionSummary out;
  try {
    SQLite::Statement counts(
        db, fmt::format("SELECT COALESCE(SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), 0), "
                        "COALESCE(SUM(CASE WHEN status = 'blocked' AND {0} THEN 1 ELSE 0 END), 0), "
                        "COALESCE(SUM(CASE WHEN status = 'failed' AND {0} THEN 1 ELSE 0 END), 0) "
                        "FROM workspace_tasks",
                        kWaiting));
    if (!counts.executeStep())
      return std::unexpected(std::string("Failed to count workspace task attention: no row"));
    out.running = counts.getColumn(0).getInt64();
    out.blocked = counts.getColumn(1).getInt64();
    out.failed = counts.getColumn(2).getInt64();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(
        fmt::format("Failed to count workspace task attention: {}", db::Error::from(e).message));
  }
  try {
    SQLite::Statement latest(
        db, fmt::format("SELECT id, title, status, result_summary, error, updated_at "
                        "FROM workspace_tasks WHERE status IN ('blocked', 'failed') AND {} "
                        "ORDER BY CASE status WHEN 'blocked' THEN 0 ELSE 1 END, updated_at DESC "
                        "LIMIT 1",
                        kWaiting));
    if (latest.executeStep()) {
      AttentionTask t;
      t.id = latest.getColumn(0).getString();
      t.title = latest.getColumn(1).getString();
      t.status = latest.getColumn(2).getString();
      auto summary = text_or_none(latest.getColumn(3));
      auto error = text_or_none(latest.getColumn(4));
      t.summary = error ? error : summary;
      t.updated_at = latest.getColumn(5).getInt64();
      out.latest = std::move(t);
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(fmt::format("Failed to load latest workspace attention task: {}",
                                       db::Error::from(e).message));
  }
  return out;
}

NextRunSeconds next_run_seconds(const agents::Scheduler& scheduler, agents::MonotonicInstant now) {
  NextRunSeconds out;
  for (const auto& [_, instance] : scheduler.instances) {
    std::uint64_t seconds = 0;
    if (instance.next_run_at && *instance.next_run_at > now)
      seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(*instance.next_run_at - now).count());
    out.insert_or_assign(instance.agent_id, seconds);
  }
  return out;
}

WorkspaceListEntry workspace_list_entry(const WorkspaceLocator& locator, std::int64_t message_count,
                                        const TaskAttentionSummary& tasks,
                                        const NextRunSeconds& next_runs) {
  WorkspaceListEntry e;
  e.id = locator.id;
  e.title = locator.title;
  e.message_count = message_count;
  e.running_task_count = tasks.running;
  e.blocked_task_count = tasks.blocked;
  e.failed_task_count = tasks.failed;
  e.attention_task_count = tasks.blocked + tasks.failed;
  if (tasks.latest) {
    e.latest_attention_task_id = tasks.latest->id;
    e.latest_attention_task_title = tasks.latest->title;
    e.latest_attention_task_status = tasks.latest->status;
    e.latest_attention_task_summary = tasks.latest->summary;
    e.latest_attention_task_updated_at = tasks.latest->updated_at;
  }
  e.schedule_enabled = locator.schedule_enabled;
  e.schedule_paused = locator.schedule_paused;
  e.schedule_kind = locator.schedule_kind;
  if (locator.schedule_enabled && !locator.schedule_paused)
    if (auto it = next_runs.find(locator.default_agent_id); it != next_runs.end())
      e.next_run_in_seconds = it->second;
  e.unread = locator.last_run_completed_at > 0 &&
             locator.last_run_completed_at > locator.last_opened_at;
  e.starred = locator.starred_at > 0;
  e.updated_at = locator.updated_at;
  return e;
}

void sort_workspace_list(std::vector<WorkspaceListEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
}

boost::asio::awaitable<std::int64_t> count_session_messages(std::shared_ptr<db::Pool> pool,
                                                            std::string workspace_id,
                                                            std::string default_agent_id) {
  auto sessions = co_await assistant::store::list_non_task_sessions(pool);
  auto session = workspaces::select_workspace_session(sessions ? std::move(*sessions)
                                                   : std::vector<assistant::AssistantSession>{},
                                          default_agent_id, workspace_id);
  if (!session) co_return 0;
  auto count = co_await assistant::store::count_session_chain_messages(pool, session->id, false);
  co_return count ? static_cast<std::int64_t>(*count) : 0;
}

boost::asio::awaitable<std::expected<std::vector<WorkspaceListEntry>, std::string>> list_workspaces(
    std::shared_ptr<AppState> state) {
  using Result = std::expected<std::vector<WorkspaceListEntry>, std::string>;
  auto locators = state->workspace_index->read(
      [](const WorkspaceIndex& index) { return index.locators_sorted(); });
  if (!locators) co_return Result(std::unexpect, index_lock_error(locators.error()));
  NextRunSeconds next_runs;
  {
    auto scheduler = co_await state->scheduler->lock();
    next_runs = next_run_seconds(*scheduler, std::chrono::steady_clock::now());
  }
  std::vector<WorkspaceListEntry> out;
  out.reserve(locators->size());
  for (const auto& locator : *locators) {
    VELK_CO_TRY(auto pool, co_await state->workspace_db(locator.id));
    std::int64_t messages = co_await count_session_messages(pool, locator.id, locator.default_agent_id);
    auto summarise = [](SQLite::Database& db) { return workspace_task_attention_summary(db); };
    auto summary = co_await pool->run(summarise);
    if (!summary)
      co_return Result(std::unexpect, fmt::format("Failed to count workspace task attention: {}",
                                                  summary.error().text()));
    VELK_CO_TRY(auto tasks, std::move(*summary));
    out.push_back(workspace_list_entry(locator, messages, tasks, next_runs));
  }
  sort_workspace_list(out);
  co_return out;
}

}  // namespace velk::commands

namespace velk::commands {

boost::asio::awaitable<CallResult> workspace_list(AppHandle app, Args) {
  VELK_CO_TRY(auto entries, co_await list_workspaces(app.state));
  co_return json::to_value(entries);
}

}  // namespace velk::commands
