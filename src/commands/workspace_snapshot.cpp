/*
 * Builds the workspace page's snapshot in one coroutine. It resolves the workspace, opens its
 * database, looks up the manager session, then makes one blocking trip for files, roster, names
 * and schedule, and last queries the tasks and the scheduler. The order matters: the session and
 * task queries need the pool, and the tasks need the agent names gathered in the blocking trip. A
 * failed step mostly ends the build with its error, but an unreadable schedule or name list only
 * leaves its part empty.
 */
#include "commands/workspace_snapshot.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "app/app_state.h"
#include "assistant/store/repository.h"
#include "config/text.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/error.h"
#include "db/pool.h"
#include "workspaces/config.h"
#include "workspaces/roster.h"
#include "workspaces/workspace.h"

namespace velk::commands {

namespace {

// Keeps NULL apart from empty text, so an optional field is absent only when the column is NULL.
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

// Turns the current row into the UI's record. The workspace id comes from the caller because the
// query does not select one, and agent names are looked up in the map.
WorkspaceTaskForUi task_from_row(SQLite::Statement& q, const AgentNames& names,
                                 std::string_view workspace_id) {
  WorkspaceTaskForUi t;
  t.id = q.getColumn("id").getString();
  t.workspace_id = std::string(workspace_id);
  t.created_by_workspace_agent_id = text_or_none(q, "created_by_workspace_agent_id");
  // A creator missing from the map keeps its id and gets no display name, as that field is
  // optional.
  if (t.created_by_workspace_agent_id)
    if (auto it = names.find(*t.created_by_workspace_agent_id); it != names.end())
      t.created_by_display_name = it->second;
  t.assigned_to_workspace_agent_id = q.getColumn("assigned_to_workspace_agent_id").getString();
  t.assigned_agent_definition_id = q.getColumn("assigned_agent_definition_id").getString();
  auto assigned = names.find(t.assigned_to_workspace_agent_id);
  // The assignee's name is required, so a missing entry falls back to the definition id. A blank
  // stored name counts as found and is shown blank.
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

AgentNames agent_display_names(const std::vector<workspaces::WorkspaceAgentRow>& rows) {
  AgentNames names;
  // emplace keeps the first name if an agent id occurs twice.
  for (const auto& row : rows) names.emplace(row.agent_id, row.name);
  return names;
}

std::expected<std::vector<WorkspaceTaskForUi>, std::string> list_workspace_task_responses(
    SQLite::Database& db, const AgentNames& names, std::string_view workspace_id) {
  // SQLiteCpp reports failures by throwing; they are turned into the error text here, so the
  // caller receives a finished message.
  try {
    SQLite::Statement q(
        db,
        "SELECT id, created_by_workspace_agent_id, assigned_to_workspace_agent_id, "
        "assigned_agent_definition_id, title, instructions, status, result_summary, error, "
        "session_id, run_id, created_at, updated_at, completed_at, attention_acknowledged_at, "
        "user_response, user_response_at FROM workspace_tasks "
        "ORDER BY updated_at DESC, created_at DESC LIMIT ?");
    q.bind(1, kSnapshotTaskLimit);
    std::vector<WorkspaceTaskForUi> out;
    while (q.executeStep()) out.push_back(task_from_row(q, names, workspace_id));
    return out;
  } catch (const SQLite::Exception& e) {
    return std::unexpected(
        fmt::format("Failed to load workspace tasks: {}", db::Error::from(e).message));
  }
}

std::expected<void, std::string> snapshot_files(const std::filesystem::path& root,
                                                WorkspaceSnapshot& out) {
  const std::filesystem::path memory = root / ".velk" / "memory";
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in place of the directory fails the test.
  // A missing directory is no error either: memories stays empty and the statistics below are
  // still taken.
  if (::lstat(memory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    VELK_TRY_VOID(collect_files(memory, root, out.memories, false));
    workspaces::sort_workspace_entries(out.memories);
  }
  workspaces::ArtifactTreeStats stats = workspaces::artifact_tree_stats(root);
  out.artifact_count = stats.count;
  out.artifact_count_capped = stats.capped;
  out.artifact_latest_modified_at = stats.latest_modified_at;
  return {};
}

namespace {

namespace store = assistant::store;

// The schedule as the workspace's file says it; a file that cannot be read
// is no schedule.
struct ScheduleView {
  bool enabled = false;
  bool paused = false;
  std::optional<ScheduleKind> kind;
  std::optional<std::string> halted_reason;
};

// Each failure yields the default view, off and without a reason, so a broken config file cannot
// fail the snapshot.
ScheduleView read_schedule(AppState& state, const std::string& id) {
  if (!state.workspace_root(id)) return {};
  auto loaded = workspaces::load_workspace_config(state, id);
  if (!loaded) return {};
  const auto& schedule = loaded->second.schedule;
  // A schedule the runner stopped is off, and still says why.
  if (!schedule.enabled) return ScheduleView{false, false, std::nullopt, schedule.halted_reason};
  return ScheduleView{true, schedule.paused, schedule.kind, schedule.halted_reason};
}

}  // namespace

boost::asio::awaitable<std::expected<WorkspaceSnapshot, std::string>> build_workspace_snapshot(
    std::shared_ptr<AppState> state, std::optional<std::string> workspace_id,
    WorkspaceSnapshotOptions options) {
  using Result = std::expected<WorkspaceSnapshot, std::string>;
  // An absent option counts as true, so a caller who sends no options gets everything.
  const bool payload = options.include_session_payload.value_or(true);
  const bool with_files = options.include_files.value_or(true);

  // Runs on the blocking pool since it touches the disk. The root is prepared before anything
  // below reads from it, and a descriptor without a root skips that step.
  auto resolve = [state,
                  workspace_id]() -> std::expected<workspaces::WorkspaceDescriptor, std::string> {
    VELK_TRY(auto d, workspaces::resolve_workspace_descriptor(*state, workspace_id));
    if (d.root) VELK_TRY_VOID(workspaces::ensure_agent_workspace_root(*d.root));
    return d;
  };
  VELK_CO_TRY(workspaces::WorkspaceDescriptor descriptor,
              co_await rt::blocking(std::move(resolve)));
  const std::string id = descriptor.id;
  VELK_CO_TRY(auto pool, co_await state->workspace_db(id));
  VELK_CO_TRY(auto selection, workspaces::resolve_workspace_provider_selection(*state, descriptor));
  VELK_CO_TRY(auto found, co_await workspaces::find_workspace_session(pool, state, descriptor));

  WorkspaceSnapshot out;
  out.workspace_id = id;
  out.kind = descriptor.kind;
  out.title = descriptor.title;
  if (descriptor.root) out.root_path = config::path_text(*descriptor.root);
  out.provider_connection_ids = std::move(selection.ids);
  out.provider_connection_names = std::move(selection.names);
  out.selected_mcp_server_ids = descriptor.selected_mcp_server_ids;
  out.disabled_mcp_server_ids = descriptor.disabled_mcp_server_ids;

  // Without a manager session the session stays absent and its lists stay empty; the rest of the
  // page is still built.
  if (found) {
    VELK_CO_TRY(out.session, co_await store::get_session(pool, found->id));
    VELK_CO_TRY(out.runs, co_await store::list_runs(pool, found->id));
    // Only messages and tool calls depend on the option; runs and queued message ids are loaded
    // either way.
    if (payload) {
      VELK_CO_TRY(out.messages, co_await store::list_messages(pool, found->id));
      VELK_CO_TRY(out.tool_calls, co_await store::list_tool_calls(pool, found->id, std::nullopt));
    }
    VELK_CO_TRY(out.queued_message_ids,
                co_await store::list_pending_queued_message_ids(pool, found->id));
  }

  // Files, roster, the task name map and the schedule's file are blocking
  // reads; one trip to the blocking pool takes them all.
  struct Reads {
    workspaces::AgentRoster roster;
    AgentNames names;
    ScheduleView schedule;
  };
  // No root, or files left out, gives nullopt, and then the memory list and artifact statistics
  // keep their defaults.
  std::optional<std::filesystem::path> root = with_files ? descriptor.root : std::nullopt;
  // out is captured by reference and filled from the blocking pool. That holds because it lives in
  // this coroutine's frame, which stays suspended on the await below and does not touch out
  // meanwhile.
  auto read = [state, id, root, &out]() -> std::expected<Reads, std::string> {
    if (root) VELK_TRY_VOID(snapshot_files(*root, out));
    Reads r;
    VELK_TRY(r.roster, workspaces::list_workspace_agent_responses(*state, id));
    // A failure here is dropped on purpose of the fallback: with an empty map the tasks show
    // definition ids instead of names.
    if (auto rows = workspaces::load_workspace_agent_rows(*state, id))
      r.names = agent_display_names(*rows);
    r.schedule = read_schedule(*state, id);
    return r;
  };
  VELK_CO_TRY(Reads reads, co_await rt::blocking(std::move(read)));
  out.assigned_agents = std::move(reads.roster.agents);
  out.default_workspace_agent_id = std::move(reads.roster.default_agent_id);

  // Named before the await: g++ 12 destroys a lambda temporary of an
  // awaited full-expression twice.
  auto select_tasks = [names = std::move(reads.names), id](SQLite::Database& db) {
    return list_workspace_task_responses(db, names, id);
  };
  auto tasks = co_await pool->run(std::move(select_tasks));
  // This is the pool's own failure. The query's error already carries the same prefix, so the next
  // step passes it on unchanged.
  if (!tasks)
    co_return Result(std::unexpect,
                     fmt::format("Failed to load workspace tasks: {}", tasks.error().text()));
  VELK_CO_TRY(out.tasks, std::move(*tasks));

  out.schedule_enabled = reads.schedule.enabled;
  out.schedule_paused = reads.schedule.paused;
  out.schedule_kind = std::move(reads.schedule.kind);
  out.schedule_halted_reason = std::move(reads.schedule.halted_reason);
  if (out.schedule_enabled && !out.schedule_paused && out.default_workspace_agent_id) {
    // The manager's scheduler instance is keyed by agent id followed by two colons, so agent "a1"
    // is looked up as "a1::".
    const std::string instance_id = fmt::format("{}::", *out.default_workspace_agent_id);
    auto now = std::chrono::steady_clock::now();
    // The outer level says whether the instance exists, the inner one whether it has a next run.
    // No instance leaves the field absent, while an instance without a next run reports 0.
    std::optional<std::optional<agents::MonotonicInstant>> next;
    {
      // The inner block limits the lock to the lookup. The time is copied out, because the
      // instance pointer must not be used once the lock is released.
      auto scheduler = co_await state->scheduler->lock();
      if (const auto* instance = scheduler->find_instance(instance_id))
        next = instance->next_run_at;
    }
    if (next) {
      std::uint64_t seconds = 0;
      // Subtract only when the run lies ahead, as a negative count would wrap to a huge unsigned
      // number. The cast truncates: 90.7 seconds ahead gives 90, 0.4 gives 0, and an overdue run
      // stays 0.
      if (*next && **next > now)
        seconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(**next - now).count());
      out.next_run_in_seconds = seconds;
    }
  }
  co_return out;
}

}  // namespace velk::commands

namespace velk::commands {

// Parses both arguments before any work starts; missing options become a default record, which
// includes every part.
boost::asio::awaitable<CallResult> workspace_get_snapshot(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.opt<std::string>("workspaceId"));
  VELK_CO_TRY(auto options, args.opt<WorkspaceSnapshotOptions>("options"));
  VELK_CO_TRY(auto snapshot,
              co_await build_workspace_snapshot(app.state, std::move(requested),
                                                options.value_or(WorkspaceSnapshotOptions{})));
  co_return json::to_value(snapshot);
}

}  // namespace velk::commands
