#include "commands/workspace_snapshot.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include "db/error.h"

namespace velk::commands::workspace {

namespace {

std::optional<std::string> text_or_none(SQLite::Statement& q, const char* column) {
  SQLite::Column c = q.getColumn(column);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

std::optional<std::int64_t> integer_or_none(SQLite::Statement& q, const char* column) {
  SQLite::Column c = q.getColumn(column);
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

WorkspaceTaskResponse task_from_row(SQLite::Statement& q, const AgentNames& names,
                                    std::string_view workspace_id) {
  WorkspaceTaskResponse t;
  t.id = q.getColumn("id").getString();
  t.workspace_id = std::string(workspace_id);
  t.created_by_workspace_agent_id = text_or_none(q, "created_by_workspace_agent_id");
  if (t.created_by_workspace_agent_id)
    if (auto it = names.find(*t.created_by_workspace_agent_id); it != names.end())
      t.created_by_display_name = it->second;
  t.assigned_to_workspace_agent_id = q.getColumn("assigned_to_workspace_agent_id").getString();
  t.assigned_agent_definition_id = q.getColumn("assigned_agent_definition_id").getString();
  auto assigned = names.find(t.assigned_to_workspace_agent_id);
  t.assigned_agent_display_name =
      assigned != names.end() ? assigned->second : t.assigned_agent_definition_id;
  t.title = q.getColumn("title").getString();
  t.instructions = q.getColumn("instructions").getString();
  t.status = q.getColumn("status").getString();
  t.result_summary = text_or_none(q, "result_summary");
  t.error = text_or_none(q, "error");
  t.session_id = text_or_none(q, "session_id");
  t.run_id = text_or_none(q, "run_id");
  t.created_at = q.getColumn("created_at").getInt64();
  t.updated_at = q.getColumn("updated_at").getInt64();
  t.completed_at = integer_or_none(q, "completed_at");
  t.attention_acknowledged_at = integer_or_none(q, "attention_acknowledged_at");
  t.user_response = text_or_none(q, "user_response");
  t.user_response_at = integer_or_none(q, "user_response_at");
  return t;
}

}  // namespace

AgentNames agent_display_names(const std::vector<WorkspaceAgentRow>& rows) {
  AgentNames names;
  for (const auto& row : rows) names.emplace(row.agent_id, row.name);
  return names;
}

std::expected<std::vector<WorkspaceTaskResponse>, std::string> list_workspace_task_responses(
    SQLite::Database& db, const AgentNames& names, std::string_view workspace_id) {
  try {
    SQLite::Statement q(
        db,
        "SELECT id, created_by_workspace_agent_id, assigned_to_workspace_agent_id, "
        "assigned_agent_definition_id, title, instructions, status, result_summary, error, "
        "session_id, run_id, created_at, updated_at, completed_at, attention_acknowledged_at, "
        "user_response, user_response_at FROM workspace_tasks "
        "ORDER BY updated_at DESC, created_at DESC LIMIT ?");
    q.bind(1, kSnapshotTaskLimit);
    std::vector<WorkspaceTaskResponse> out;
    while (q.executeStep()) out.push_back(task_from_row(q, names, workspace_id));
    return out;
  } catch (const SQLite::Exception& e) {
    return std::unexpected(
        fmt::format("Failed to load workspace tasks: {}", db::Error::from(e).message));
  }
}

}  // namespace velk::commands::workspace
