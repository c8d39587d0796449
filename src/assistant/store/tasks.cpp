/*
 * Reads and writes rows of `workspace_tasks` through jobs that run against a SQLite database. Each
 * function keeps its arguments in its coroutine frame, hands a lambda that refers to them to a
 * `jobs` helper, and awaits the result before returning, so the references stay valid while the
 * job runs. JSON values are turned into text before the job starts, so an encoding error returns
 * with the database untouched. A missing row becomes an error only in the load and the
 * acknowledgement.
 */
#include "assistant/store/tasks.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "assistant/store/jobs.h"
#include "core/ids.h"
#include "core/try.h"

namespace velk::assistant::store::tasks {

namespace {

using SQLite::Statement;

// Columns are fetched by name in map_task_row, so their order here is free, but a column dropped
// or renamed here makes that lookup throw.
constexpr const char* kLoadTaskSql =
    "SELECT id, created_by_workspace_agent_id, assigned_to_workspace_agent_id,\n"
    "assigned_agent_definition_id, title, instructions, status, result_summary,\n"
    "result_json, error, session_id, run_id, created_at, updated_at, completed_at\n"
    "FROM workspace_tasks\n"
    "WHERE id = ?";

std::string task_text(const Statement& row, const char* name) {
  return row.getColumn(name).getString();
}

// NULL has to be tested first: getString() gives an empty text for it, which would make an absent
// value look like a stored empty one.
std::optional<std::string> task_opt_text(const Statement& row, const char* name) {
  auto column = row.getColumn(name);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

std::optional<std::int64_t> task_opt_int(const Statement& row, const char* name) {
  auto column = row.getColumn(name);
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

}  // namespace

WorkspaceTaskRow map_task_row(const SQLite::Statement& row, std::string workspace_id) {
  WorkspaceTaskRow t;
  t.id = task_text(row, "id");
  t.workspace_id = std::move(workspace_id);
  t.created_by_workspace_agent_id = task_opt_text(row, "created_by_workspace_agent_id");
  t.assigned_to_workspace_agent_id = task_text(row, "assigned_to_workspace_agent_id");
  t.assigned_agent_definition_id = task_text(row, "assigned_agent_definition_id");
  t.title = task_text(row, "title");
  t.instructions = task_text(row, "instructions");
  t.status = task_text(row, "status");
  t.result_summary = task_opt_text(row, "result_summary");
  t.result_json = task_opt_text(row, "result_json");
  t.error = task_opt_text(row, "error");
  t.session_id = task_opt_text(row, "session_id");
  t.run_id = task_opt_text(row, "run_id");
  t.created_at = row.getColumn("created_at").getInt64();
  t.updated_at = row.getColumn("updated_at").getInt64();
  t.completed_at = task_opt_int(row, "completed_at");
  return t;
}

Task<WorkspaceTaskRow> load_task(PoolPtr pool, std::string workspace_id, std::string task_id) {
  auto job =
      [&](SQLite::Database& db) -> std::expected<std::optional<WorkspaceTaskRow>, std::string> {
    Statement s(db, kLoadTaskSql);
    s.bind(1, task_id);
    // No row is a successful read with an empty optional, which lets the caller word it as "not
    // found" instead of as a failed load.
    if (!s.executeStep()) return std::optional<WorkspaceTaskRow>();
    return map_task_row(s, workspace_id);
  };
  VELK_CO_TRY(auto found,
              co_await jobs::read_here(pool, "Failed to load workspace task", std::move(job)));
  if (!found) co_return std::unexpected(fmt::format("Workspace task not found: {}", task_id));
  co_return std::move(*found);
}

namespace {

// The insert's columns and values, placeholders 1 to 8.
void bind_new_task(Statement& s, const NewTask& task) {
  s.bind(1, task.id);
  jobs::bind_opt(s, 2, task.created_by_workspace_agent_id);
  s.bind(3, task.assigned_to_workspace_agent_id);
  s.bind(4, task.assigned_agent_definition_id);
  s.bind(5, task.title);
  s.bind(6, task.instructions);
  s.bind(7, task.now);
  s.bind(8, task.now);
}

}  // namespace

Task<void> insert_task(PoolPtr pool, NewTask task) {
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    Statement s(
        db,
        "INSERT INTO workspace_tasks (\n"
        "id, created_by_workspace_agent_id, assigned_to_workspace_agent_id,\n"
        "assigned_agent_definition_id, title, instructions, status, created_at, updated_at\n"
        ")\n"
        "VALUES (?, ?, ?, ?, ?, ?, 'queued', ?, ?)");
    bind_new_task(s, task);
    s.exec();
    return {};
  };
  co_return co_await jobs::on_pool(pool, "Failed to create workspace task", std::move(job));
}

Task<bool> insert_task_within(PoolPtr pool, NewTask task, std::int64_t since, std::int64_t limit) {
  auto job = [&](SQLite::Database& db) -> std::expected<bool, std::string> {
    // The SELECT has no FROM, so it yields one row when the WHERE holds and none otherwise. With a
    // limit of 3, two tasks counted gives 2 < 3 and the row goes in; three counted gives 3 < 3,
    // nothing is inserted, exec() returns 0 and the answer is false. A task created exactly at
    // `since` is not counted, and a limit of zero or less admits nothing.
    Statement s(
        db,
        "INSERT INTO workspace_tasks (\n"
        "id, created_by_workspace_agent_id, assigned_to_workspace_agent_id,\n"
        "assigned_agent_definition_id, title, instructions, status, created_at, updated_at\n"
        ")\n"
        "SELECT ?, ?, ?, ?, ?, ?, 'queued', ?, ?\n"
        "WHERE (SELECT COUNT(*) FROM workspace_tasks WHERE created_at > ?) < ?");
    bind_new_task(s, task);
    s.bind(9, since);
    s.bind(10, limit);
    return s.exec() > 0;
  };
  co_return co_await jobs::on_pool(pool, "Failed to create workspace task", std::move(job));
}

Task<void> update_task_status(PoolPtr pool, std::string task_id, TaskUpdate update) {
  std::optional<std::string> result_text;
  if (update.result_json) {
    VELK_CO_TRY(result_text, to_json_string(*update.result_json));
  }
  // Read once, so a completing update stores the same value in updated_at and completed_at.
  const std::int64_t now = now_ms();
  // An update that does not complete the task binds NULL here, so COALESCE keeps a completion time
  // stored earlier, even if the status moves on.
  const std::optional<std::int64_t> completed_at =
      update.completed ? std::optional<std::int64_t>(now) : std::nullopt;
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    // COALESCE takes its first argument that is not NULL: with "r1" stored, an absent run_id
    // leaves "r1", while "r2" replaces it. An empty text is not NULL and so overwrites. These
    // optional fields can therefore be replaced but not cleared by this statement; only `error` is
    // assigned directly.
    Statement s(db,
                "UPDATE workspace_tasks\n"
                "SET status = ?,\n"
                "session_id = COALESCE(?, session_id),\n"
                "run_id = COALESCE(?, run_id),\n"
                "error = ?,\n"
                "result_summary = COALESCE(?, result_summary),\n"
                "result_json = COALESCE(?, result_json),\n"
                "updated_at = ?,\n"
                "completed_at = COALESCE(?, completed_at)\n"
                "WHERE id = ?");
    s.bind(1, update.status);
    jobs::bind_opt(s, 2, update.session_id);
    jobs::bind_opt(s, 3, update.run_id);
    jobs::bind_opt(s, 4, update.error);
    jobs::bind_opt(s, 5, update.result_summary);
    jobs::bind_opt(s, 6, result_text);
    s.bind(7, now);
    jobs::bind_opt(s, 8, completed_at);
    s.bind(9, task_id);
    s.exec();
    return {};
  };
  co_return co_await jobs::on_pool(pool, "Failed to update workspace task", std::move(job));
}

Task<AssistantSession> create_session_and_link_task(PoolPtr pool, AssistantSession session,
                                                    std::string task_id) {
  VELK_CO_TRY(auto kind_text, to_json_string(session.kind));
  VELK_CO_TRY(auto context_text, to_json_string(session.context));
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    // Held in an optional so that BEGIN, run by the constructor, happens inside a step with its
    // own error text, while the transaction outlives that step and spans the two writes below.
    std::optional<SQLite::Transaction> tx;
    VELK_TRY_VOID(
        jobs::step("Failed to start session+task link transaction", [&] { tx.emplace(db); }));
    // Runs on the same connection as the open transaction, so the session row is undone with it if
    // a later step returns early.
    VELK_TRY_VOID(jobs::step("Failed to create assistant session", [&] {
      jobs::insert_session_row(db, session, kind_text, context_text);
    }));
    VELK_TRY_VOID(jobs::step("Failed to link session to workspace task", [&] {
      Statement s(db, "UPDATE workspace_tasks SET session_id = ? WHERE id = ?");
      s.bind(1, session.id);
      s.bind(2, task_id);
      s.exec();
    }));
    // Dropping an uncommitted transaction rolls it back.
    VELK_TRY_VOID(
        jobs::step("Failed to commit session+task link transaction", [&] { tx->commit(); }));
    return {};
  };
  VELK_CO_TRY_VOID(co_await jobs::on_pool(pool, "Failed to start session+task link transaction",
                                          std::move(job)));
  // Moved out only after the job has finished, since the job reads the session through a
  // reference.
  co_return std::move(session);
}

Task<void> acknowledge_task(PoolPtr pool, std::string task_id, std::int64_t now) {
  // Gives back the number of rows matched by the id. SQLite counts a matched row even when its
  // values do not change, so acknowledging twice with the same `now` still yields 1 and is not
  // taken for a missing task.
  auto job = [&](SQLite::Database& db) -> std::expected<int, std::string> {
    Statement s(
        db,
        "UPDATE workspace_tasks SET attention_acknowledged_at = ?, updated_at = ? WHERE id = ?");
    s.bind(1, now);
    s.bind(2, now);
    s.bind(3, task_id);
    return s.exec();
  };
  VELK_CO_TRY(int changed,
              co_await jobs::on_pool(pool, "Failed to acknowledge workspace task", std::move(job)));
  if (changed == 0) co_return std::unexpected(fmt::format("Workspace task not found: {}", task_id));
  co_return std::expected<void, std::string>{};
}

}  // namespace velk::assistant::store::tasks
