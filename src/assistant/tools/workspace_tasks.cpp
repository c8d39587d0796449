/*
 * Lets one workspace agent hand work to another and follows that work to its end. assign_task
 * checks the request, stores a task row, builds a session, first message and run for it, then
 * spawns run_task, which drives the turn and writes the outcome back to the row. Answers to the
 * model are read back from the store, so they show what was saved. The installed turns and the
 * count of runs per workspace are process-wide, each behind its own mutex. A run's place in that
 * count travels with its TaskRunInput.
 */
#include "assistant/tools/workspace_tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "assistant/services.h"
#include "assistant/store/repository.h"
#include "config/app_config.h"
#include "config/provider_connection.h"
#include "config/text.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::assistant::tools::workspace_tasks {

namespace {

namespace wc = config::workspace_config;

// Has to agree with the wording in task_first_message, which tells the agent to begin with this
// marker. run_task compares it case by case, so "blocked:" does not match.
constexpr std::string_view kTaskBlockMarker = "BLOCKED:";
constexpr std::string_view kTaskNoState = "The application's state is unavailable.";

// Process-wide: the task turns are code, not state. Start-up installs the
// engine's (the engine sits above the tools); tests install their own.
std::mutex task_turns_mu;
// Callers hold task_turns_mu while they use the reference, since the function itself takes no
// lock.
std::shared_ptr<TaskTurns>& task_turns_slot() {
  static std::shared_ptr<TaskTurns> slot;
  return slot;
}

// Task runs in flight per workspace id. Process-wide, like the run registry:
// task runs are detached and belong to no caller that could hold the count.
std::mutex task_slots_mu;
// Holds entries for workspaces with runs in flight; the last slot of a workspace erases its entry.
// std::less<> permits lookups by string_view without building a string.
std::map<std::string, int, std::less<>>& task_slots() {
  static std::map<std::string, int, std::less<>> slots;
  return slots;
}

// Gives one place back when destroyed. It does not take the place itself: reserve_task_run has
// already raised the count when it builds one. Copying is deleted because two copies would give
// the same place back twice.
class TaskRunSlot {
 public:
  explicit TaskRunSlot(std::string workspace_id) : workspace_id_(std::move(workspace_id)) {}
  TaskRunSlot(const TaskRunSlot&) = delete;
  TaskRunSlot& operator=(const TaskRunSlot&) = delete;
  ~TaskRunSlot() {
    std::lock_guard lock(task_slots_mu);
    auto it = task_slots().find(workspace_id_);
    if (it != task_slots().end() && --it->second <= 0) task_slots().erase(it);
  }

 private:
  std::string workspace_id_;
};

// A place among the workspace's task runs in flight; none when all are taken.
std::shared_ptr<void> reserve_task_run(const std::string& workspace_id) {
  {
    // Comparing and counting happen under one lock, so two assignments at the same moment cannot
    // both take the last place. A workspace not yet in the map starts at zero through operator[].
    std::lock_guard lock(task_slots_mu);
    int& taken = task_slots()[workspace_id];
    if (taken >= kMaxTaskRunsAtOnce) return nullptr;
    ++taken;
  }
  // As a shared_ptr<void> the slot hides its type from the holder, yet still runs the TaskRunSlot
  // destructor when the last copy goes.
  return std::make_shared<TaskRunSlot>(workspace_id);
}

// The tasks above a session: how many, and the agents they were given to.
struct TaskChain {
  int depth = 0;
  std::set<std::string, std::less<>> agents;
};

// Walks up from the session through the task that started it, the session
// that assigned that task, and so on. A walk longer than the bound, or one
// that comes back to a session it saw, stops: either is refused as too deep.
boost::asio::awaitable<std::expected<TaskChain, std::string>> task_chain_above(
    store::PoolPtr pool, std::string session_id) {
  // For a session working on a task for C, assigned from a session working on a task for B,
  // assigned from an ordinary session, the walk ends with depth 2 and agents {B, C}. An ordinary
  // session gives depth 0 and no agents.
  TaskChain chain;
  std::set<std::string, std::less<>> seen;
  // The bound is inclusive, so the depth can reach one above the maximum before the walk ends.
  // That is enough for assign_task to refuse, and it limits the number of store reads on a long
  // chain.
  while (chain.depth <= kMaxTaskChainDepth) {
    if (!seen.insert(session_id).second) {
      chain.depth = kMaxTaskChainDepth + 1;
      break;
    }
    // A failed read ends the walk with an error, while a session that does not exist ends it
    // normally, like one that no task started.
    VELK_CO_TRY(auto session, co_await store::get_session(pool, session_id));
    if (!session || !session->context.inter_agent_call) break;
    const InterAgentCallContext& call = *session->context.inter_agent_call;
    ++chain.depth;
    chain.agents.insert(call.callee_agent_id);
    session_id = call.caller_session_id;
  }
  co_return chain;
}

std::string task_chain_cycle_error(const WorkspaceAgentRow& target) {
  return fmt::format(
      "Task not assigned: {} ({}) already works on a task of this chain of delegation, and "
      "assigning it "
      "another would go round in a circle. Do the work in this session, or report back with what "
      "you have.",
      target.name, target.agent_id);
}

std::string task_chain_depth_error() {
  return fmt::format(
      "Task not assigned: tasks may be delegated at most {} levels deep, and this session already "
      "works on a "
      "task at that depth. Do the work in this session, or report back with what you have.",
      kMaxTaskChainDepth);
}

std::string task_runs_at_once_error() {
  return fmt::format(
      "Task not assigned: this workspace already runs {} delegated tasks at once, the most it "
      "allows. Wait "
      "for one to end (workspace_getTaskResult shows its status) before assigning another.",
      kMaxTaskRunsAtOnce);
}

std::string tasks_per_hour_error() {
  return fmt::format(
      "Task not assigned: this workspace was given {} tasks in the last hour, the most it allows. "
      "Do the "
      "work in this session, or assign it later.",
      kMaxTasksPerHour);
}

std::expected<std::shared_ptr<AssistantServices>, std::string> task_services(const AppHandle& app) {
  auto services = app.services();
  if (!services) return std::unexpected(std::string(kTaskNoState));
  return services;
}

std::string task_trimmed(std::string_view text) {
  return std::string(config::trim_white_space(text));
}

// Gives, for example, "a1 (Writer), a2 (Editor, disabled)" with disabled agents included and "a1
// (Writer)" without them. The result is empty when no row qualifies, which
// disabled_workspace_agent_error relies on.
std::string task_agent_list(const std::vector<WorkspaceAgentRow>& rows, bool with_disabled) {
  std::string out;
  for (const auto& row : rows) {
    if (!with_disabled && !row.enabled) continue;
    if (!out.empty()) out += ", ";
    out += row.enabled ? fmt::format("{} ({})", row.agent_id, row.name)
                       : fmt::format("{} ({}, disabled)", row.agent_id, row.name);
  }
  return out;
}

AgentConfig task_agent_config(const WorkspaceAgentRow& row) {
  AgentConfig a;
  a.id = row.agent_id;
  a.workspace_id = row.workspace_id;
  a.name = row.name;
  a.description = row.description;
  a.skill_ids = row.skill_ids;
  a.mcp_server_ids = row.selected_mcp_server_ids;
  a.provider_connection_ids = row.provider_connection_ids;
  a.execution = row.execution;
  a.enabled = row.enabled;
  return a;
}

Json task_roster_entry(const WorkspaceAgentRow& row) {
  Json e = Json::object();
  e["agentDefinitionId"] = row.agent_definition_id;
  auto description = wc::concise_agent_description(row.description);
  // An agent without a concise description gets an explicit null, so the key is present in every
  // entry.
  e["description"] = description ? Json(*description) : Json(nullptr);
  e["displayName"] = row.name;
  e["enabled"] = row.enabled;
  e["id"] = row.agent_id;
  e["providerConnectionIds"] = row.provider_connection_ids;
  e["role"] = row.role;
  e["workspaceId"] = row.workspace_id;
  return e;
}

// The agent's first listed connection that is configured and switched on,
// else the reason the task cannot run.
std::expected<ProviderConnection, std::string> choose_task_connection(const AppHandle& app,
                                                                      const AgentConfig& agent) {
  VELK_TRY(auto services, task_services(app));
  VELK_TRY(auto config, services->app_config());
  // The agent's list is the outer loop, so its order decides and not that of the configuration.
  // With a list of p2, p1 and both enabled, p2 is chosen; with p2 disabled or not configured, p1
  // is. The connection is returned by value because config ends with this call.
  for (const auto& wanted : agent.provider_connection_ids)
    for (const auto& connection : config.provider_connections)
      if (connection.id == wanted && connection.enabled) return connection;
  return std::unexpected(fmt::format("Agent '{}' has no active provider connection.", agent.name));
}

// Shared ending of assign_task and get_task_result. "ok" means that the row could be read and
// converted, not that the task went well: a blocked or failed task is answered with ok true and
// its own status.
boost::asio::awaitable<std::expected<Json, std::string>> answer_with_task(store::PoolPtr pool,
                                                                          std::string workspace_id,
                                                                          std::string task_id) {
  VELK_CO_TRY(auto row,
              co_await load_task(std::move(pool), std::move(workspace_id), std::move(task_id)));
  VELK_CO_TRY(auto response, task_to_response(std::move(row)));
  Json answer = Json::object();
  answer["ok"] = true;
  answer["task"] = task_response_json(response);
  co_return answer;
}

// Every write of a task run goes through here: its failures are dropped, the
// row keeps what the last successful write left.
boost::asio::awaitable<void> write_task_run_state(const TaskRunInput& input, TaskUpdate update) {
  // Session and run ids are stamped on each update, so callers name only what changes. input is a
  // reference and must outlive the await; run_task keeps it in its own coroutine frame.
  update.session_id = input.session_id;
  update.run_id = input.run_id;
  (void)co_await update_task_status(input.deps.db, input.task_id, std::move(update));
}

// A turn that failed before ending its run would leave the task session
// busy until a restart.
boost::asio::awaitable<void> settle_task_run_record(const TaskRunInput& input,
                                                    const std::string& error) {
  // Only a run that is still active is marked as failed. If the turn had already ended it, the
  // status and error recorded then are kept. When the run cannot be read, nothing is written.
  auto run = co_await store::get_run(input.deps.db, input.run_id);
  if (run && *run && is_active((*run)->status)) {
    std::optional<std::string> failure = error;
    (void)co_await store::update_run_status(input.deps.db, input.run_id, RunStatus::Failed,
                                            std::move(failure));
  }
}

}  // namespace

// Takes the row by value so that its strings can be moved out. A row without result JSON converts
// with an empty result, whereas JSON that does not parse fails the whole conversion.
std::expected<WorkspaceTaskForModel, std::string> task_to_response(WorkspaceTaskRow row) {
  std::optional<Json> result;
  if (row.result_json) {
    auto parsed = json::parse(*row.result_json);
    if (!parsed)
      return std::unexpected(
          fmt::format("Failed to parse task result JSON: {}", error_text(parsed.error())));
    result = std::move(*parsed);
  }
  // The values are matched to the fields by position. Several neighbours are strings, so swapping
  // two of them could compile and still mix up the answer; keep this order in step with the
  // struct.
  return WorkspaceTaskForModel{std::move(row.id),
                               std::move(row.workspace_id),
                               std::move(row.created_by_workspace_agent_id),
                               std::move(row.assigned_to_workspace_agent_id),
                               std::move(row.assigned_agent_definition_id),
                               std::move(row.title),
                               std::move(row.instructions),
                               std::move(row.status),
                               std::move(row.result_summary),
                               std::move(result),
                               std::move(row.error),
                               std::move(row.session_id),
                               std::move(row.run_id),
                               row.created_at,
                               row.updated_at,
                               row.completed_at};
}

Json task_response_json(const WorkspaceTaskForModel& response) {
  return json::sorted(json::to_value(response));
}

std::expected<std::string, std::string> workspace_id_from_context(
    const ToolExecutionContext& context) {
  // The workspace of the context comes first and the agent's own is the fallback; with neither the
  // tools refuse to work.
  if (context.workspace_id) return *context.workspace_id;
  if (context.agent_workspace_id) return *context.agent_workspace_id;
  return std::unexpected(std::string("Workspace task tools require a workspace context."));
}

std::expected<std::vector<WorkspaceAgentRow>, std::string> load_workspace_agent_rows(
    const AppHandle& app, std::string_view workspace_id) {
  // Loads both the application's and the workspace's configuration synchronously. The coroutines
  // here therefore call it through rt::blocking instead of directly.
  VELK_TRY(auto services, task_services(app));
  VELK_TRY(auto global, services->app_config());
  auto root = services->workspace_root(workspace_id);
  if (!root) return std::unexpected(fmt::format("Workspace not found: {}", workspace_id));
  VELK_TRY_MAP(auto config, wc::load(*root), error_text);
  return workspace_agent_rows(global, config, AgentRowOrder::ById);
}

std::string unknown_workspace_agent_error(std::string_view requested,
                                          const std::vector<WorkspaceAgentRow>& rows) {
  if (rows.empty())
    return fmt::format(
        "Workspace agent assignment not found in this workspace: {}. This workspace has no "
        "assigned agents.",
        requested);
  // Disabled agents are listed too, marked as such, so that a known but switched-off id is not
  // mistaken for a missing one.
  return fmt::format(
      "Workspace agent assignment not found in this workspace: {}. `workspaceAgentId` must be one "
      "of the "
      "workspace agent ids, not a display name. Known ids: {}",
      requested, task_agent_list(rows, true));
}

std::string disabled_workspace_agent_error(std::string_view requested,
                                           const std::vector<WorkspaceAgentRow>& rows) {
  const std::string enabled = task_agent_list(rows, false);
  if (enabled.empty())
    return fmt::format(
        "Workspace agent assignment is disabled: {}. No other workspace agent is enabled \u2014 "
        "enable one in "
        "the workspace's agent settings.",
        requested);
  return fmt::format(
      "Workspace agent assignment is disabled: {}. Enable it in the workspace's agent settings, or "
      "assign to "
      "one of: {}",
      requested, enabled);
}

// Accepts either form of id and answers with the workspace agent's id; the first matching row
// wins. No id, or an id that no row carries, gives an empty optional and not an error. Errors come
// only from loading the rows.
std::expected<std::optional<std::string>, std::string> find_workspace_agent_for_definition(
    const AppHandle& app, std::string_view workspace_id,
    const std::optional<std::string>& agent_id) {
  if (!agent_id) return std::optional<std::string>();
  VELK_TRY(auto rows, load_workspace_agent_rows(app, workspace_id));
  for (const auto& row : rows)
    if (row.agent_id == *agent_id || row.agent_definition_id == *agent_id)
      return std::optional<std::string>(row.agent_id);
  return std::optional<std::string>();
}

// Mixes two sources: tools, servers, execution settings and identity come from the agent that gets
// the task, while the workspace agents, space and room are carried over from the caller. The link
// back to the assigning session is not set here; assign_task adds it.
SessionContext task_session_context(const ToolExecutionContext& context,
                                    std::string_view workspace_id, const AgentConfig& agent) {
  SessionContext c;
  c.tool_scopes = agent.required_tools();
  c.mcp_server_ids = agent.mcp_server_ids;
  c.execution = agent.execution;
  c.workspace_agents = context.workspace_agents;
  c.space_id = context.space_id;
  c.room_id = context.room_id;
  c.workspace_id = std::string(workspace_id);
  c.automation_id = agent.id;
  c.agent_workspace_id = std::string(workspace_id);
  c.automation_name = agent.name;
  return c;
}

std::string task_first_message(std::string_view task_id, std::string_view title,
                               std::string_view instructions) {
  return fmt::format(
      "You have been assigned a workspace-local task by the manager.\n"
      "\n"
      "Task ID: {}\n"
      "Task title: {}\n"
      "\n"
      "Instructions:\n"
      "{}\n"
      "\n"
      "Work only with the current workspace context and available tools. Return a concise result "
      "summary. If "
      "blocked by missing capability, context, permission, or runtime failure, start your response "
      "with "
      "`BLOCKED:` and describe the blocker. If you need a human decision, call the `ask_user` tool "
      "directly "
      "\u2014 do not surface the question via your text response.",
      task_id, title, instructions);
}

boost::asio::awaitable<std::expected<Json, std::string>> list_agents(
    const AssistantDeps& deps, const ToolExecutionContext& context,
    ListWorkspaceAgentsParams params) {
  VELK_CO_TRY(auto workspace_id, workspace_id_from_context(context));
  AppHandle app = deps.app;
  // The job owns copies of the handle and the id, as it runs apart from this coroutine.
  // workspace_id is copied and not moved because the answer below still needs it.
  auto load = [app, workspace_id] { return load_workspace_agent_rows(app, workspace_id); };
  VELK_CO_TRY(auto rows, co_await rt::blocking(std::move(load)));
  Json agents = Json::array();
  for (const auto& row : rows)
    if (params.include_disabled || row.enabled) agents.push_back(task_roster_entry(row));
  Json answer = Json::object();
  answer["agents"] = std::move(agents);
  answer["ok"] = true;
  answer["workspaceId"] = workspace_id;
  co_return answer;
}

boost::asio::awaitable<std::expected<Json, std::string>> get_task_result(
    const AssistantDeps& deps, const ToolExecutionContext& context,
    GetWorkspaceTaskResultParams params) {
  VELK_CO_TRY(auto workspace_id, workspace_id_from_context(context));
  co_return co_await answer_with_task(deps.db, std::move(workspace_id), std::move(params.task_id));
}

// Refusals are ordered so that they leave no row: input, target, chain of delegation, free place
// and hourly limit are all settled before or by the insert. From there on the task exists, and a
// missing connection is recorded on it as blocked instead of being returned as an error.
boost::asio::awaitable<std::expected<Json, std::string>> assign_task(
    const AssistantDeps& deps, const ToolExecutionContext& context,
    AssignWorkspaceTaskParams params) {
  VELK_CO_TRY(auto workspace_id, workspace_id_from_context(context));
  const std::string title = task_trimmed(params.title);
  const std::string instructions = task_trimmed(params.instructions);
  if (title.empty()) co_return std::unexpected(std::string("Task title is required."));
  if (instructions.empty())
    co_return std::unexpected(std::string("Task instructions are required."));

  AppHandle app = deps.app;
  const std::optional<std::string> caller = context.automation_id;
  auto read_roster = [app, workspace_id] { return load_workspace_agent_rows(app, workspace_id); };
  VELK_CO_TRY(auto rows, co_await rt::blocking(std::move(read_roster)));
  // target points into rows and is used until the session context is built, so rows must stay
  // alive and unchanged until then. Only the exact agent id matches here; a definition id or a
  // display name does not.
  auto target = std::find_if(rows.begin(), rows.end(), [&](const WorkspaceAgentRow& row) {
    return row.agent_id == params.workspace_agent_id;
  });
  if (target == rows.end())
    co_return std::unexpected(unknown_workspace_agent_error(params.workspace_agent_id, rows));
  if (!target->enabled)
    co_return std::unexpected(disabled_workspace_agent_error(params.workspace_agent_id, rows));
  const AgentConfig agent = task_agent_config(*target);
  // Turns the caller's id into its workspace agent id for the row. creator stays empty when the
  // context names no agent or names one that this workspace does not have.
  auto find_creator = [app, workspace_id, caller] {
    return find_workspace_agent_for_definition(app, workspace_id, caller);
  };
  VELK_CO_TRY(auto creator, co_await rt::blocking(std::move(find_creator)));

  const auto pool = deps.db;
  VELK_CO_TRY(auto chain, co_await task_chain_above(pool, context.session_id));
  // If B passed work on to C, C's session has both in its chain and can assign to neither. The
  // cycle is tested before the depth, so the model gets the more specific reason when both apply.
  if (chain.agents.contains(target->agent_id))
    co_return std::unexpected(task_chain_cycle_error(*target));
  if (chain.depth >= kMaxTaskChainDepth) co_return std::unexpected(task_chain_depth_error());
  // Taken before the row is stored, so that a refusal leaves nothing behind;
  // a task that ends up blocked gives it back when this call returns.
  auto slot = reserve_task_run(workspace_id);
  if (!slot) co_return std::unexpected(task_runs_at_once_error());

  // One reading of the clock serves as the row's creation time and as the end of the hourly
  // window, which begins 3,600,000 ms earlier.
  const std::int64_t created_at = now_ms();
  store::tasks::NewTask row{new_uuid(), creator,      target->agent_id, target->agent_definition_id,
                            title,      instructions, created_at};
  // Copied before the row is moved into the insert, as everything after it refers to the task by
  // this id.
  const std::string task_id = row.id;
  constexpr std::int64_t kHourMs = 3'600'000;
  VELK_CO_TRY(const bool stored, co_await store::tasks::insert_task_within(
                                     pool, std::move(row), created_at - kHourMs, kMaxTasksPerHour));
  if (!stored) co_return std::unexpected(tasks_per_hour_error());

  auto connection = choose_task_connection(app, agent);
  if (!connection) {
    TaskUpdate blocked{.status = "blocked", .error = connection.error(), .completed = true};
    // A failed status write ends the call with its error, but the attention event is a notice only
    // and its failure is ignored. The event has to come second because it reads the status back
    // from the store.
    VELK_CO_TRY_VOID(co_await update_task_status(pool, task_id, std::move(blocked)));
    (void)co_await emit_task_attention_event(app, pool, workspace_id, task_id);
    co_return co_await answer_with_task(pool, workspace_id, task_id);
  }

  const auto now = now_ms();
  SessionContext task_context = task_session_context(context, workspace_id, agent);
  // Where the session came from: the next assignment walks up from here.
  task_context.inter_agent_call = InterAgentCallContext{task_id,
                                                        creator,
                                                        context.session_id,
                                                        context.run_id,
                                                        context.tool_call_id,
                                                        target->agent_id,
                                                        std::string(kAssignTaskToolName)};
  AssistantSession session{
      new_uuid(), SessionKind::BackgroundJob, "Task: " + title, std::move(task_context), now, now};
  // The stored session replaces the local one that was moved into the call, and the steps below
  // use the id from it.
  VELK_CO_TRY(session, co_await store::tasks::create_session_and_link_task(pool, std::move(session),
                                                                           task_id));
  std::vector<ContentPart> first{
      content_part::Text{task_first_message(task_id, title, instructions)}};
  VELK_CO_TRY_VOID(co_await store::create_message(pool, session.id, MessageRole::User,
                                                  std::move(first), std::nullopt));
  VELK_CO_TRY(auto run, co_await store::create_run(pool, session.id, RunStatus::Queued,
                                                   RunTrigger::WorkspaceTask, connection->id,
                                                   connection->protocol_id, connection->model_id,
                                                   std::nullopt, std::nullopt));
  // Written and awaited before the spawn. If the run started first, its "running" or even its
  // final status could be overwritten by this late "queued".
  TaskUpdate queued{.status = "queued", .run_id = run.id};
  VELK_CO_TRY_VOID(co_await update_task_status(pool, task_id, std::move(queued)));
  // The input takes copies of deps and the ids because the run outlives this call. The slot moves
  // in as well, so the place stays taken until the run lets go of its input; an earlier return
  // frees it at once.
  spawn_task_run(TaskRunInput{deps, task_id, session.id, run.id, connection->id, workspace_id,
                              std::move(slot)});
  co_return co_await answer_with_task(pool, workspace_id, task_id);
}

// ---- task runs ----------------------------------------------------------

boost::asio::awaitable<std::optional<std::string>> latest_assistant_text(store::PoolPtr pool,
                                                                         std::string session_id) {
  auto messages = co_await store::list_messages(std::move(pool), std::move(session_id));
  if (!messages) co_return std::nullopt;
  // Searches backwards through messages and then through their parts, so the last text with more
  // than white space wins. If the final assistant message holds only other kinds of part, an
  // earlier one supplies the text. A failed read and a session without text both give nothing.
  for (auto m = messages->rbegin(); m != messages->rend(); ++m) {
    if (m->role != MessageRole::Assistant) continue;
    for (auto p = m->content.rbegin(); p != m->content.rend(); ++p) {
      const auto* text = std::get_if<content_part::Text>(&*p);
      if (!text) continue;
      std::string t = task_trimmed(text->text);
      if (!t.empty()) co_return t;
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<void, std::string>> emit_task_attention_event(
    const AppHandle& app, store::PoolPtr pool, std::string workspace_id, std::string task_id) {
  // Reads the row again instead of trusting the caller, so the event carries the stored values. If
  // the status is neither failed nor blocked, for instance because the write before it was
  // dropped, nothing is emitted and the call succeeds.
  VELK_CO_TRY(auto row, co_await load_task(std::move(pool), workspace_id, std::move(task_id)));
  if (row.status != "failed" && row.status != "blocked")
    co_return std::expected<void, std::string>{};
  WorkspaceTaskAttentionEvent event{
      std::move(row.id),     std::move(workspace_id),       std::move(row.title),
      std::move(row.status), std::move(row.result_summary), std::move(row.error),
      row.updated_at};
  // Turns an exception into an error value. The callers here discard that value, so a failed
  // notice does not stop the coroutine that sent it.
  try {
    app.emit(kTaskAttentionEvent, json::to_value(event));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        fmt::format("Failed to emit workspace task attention event: {}", e.what()));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> run_task(TaskRunInput input) {
  // Updates are named before they are awaited (g++ 12, docs/ARCHITECTURE.md).
  TaskUpdate running{.status = "running"};
  // A failed write here does not stop the run, as write_task_run_state drops its errors.
  co_await write_task_run_state(input, std::move(running));

  // This shared_ptr keeps the turns alive for the whole run, even if set_task_turns installs
  // others meanwhile. With none installed, the error prepared below stands and the task ends as
  // failed.
  auto turns = task_turns();
  std::expected<void, std::string> turn =
      std::unexpected(std::string("persistence error: workspace task runs are not available"));
  if (turns)
    turn =
        co_await turns->run_turn(input.deps, input.session_id, input.connection_id, input.run_id);

  if (!turn) {
    // The run record is settled first, then the task row, and the event goes last since it reports
    // what the row says.
    co_await settle_task_run_record(input, turn.error());
    TaskUpdate failed{.status = "failed", .error = turn.error(), .completed = true};
    co_await write_task_run_state(input, std::move(failed));
    (void)co_await emit_task_attention_event(input.deps.app, input.deps.db, input.workspace_id,
                                             input.task_id);
    co_return;
  }

  // A run record that cannot be found or read says nothing about success.
  std::string status = "failed";
  std::optional<std::string> error;
  auto run = co_await store::get_run(input.deps.db, input.run_id);
  if (!run) {
    error = run.error();
  } else if (!*run) {
    error = fmt::format("Task run not found: {}", input.run_id);
  } else {
    // Only Failed and Cancelled make the task fail; every other status counts as completed. The
    // run's error text is carried over in either case.
    const RunStatus s = (*run)->status;
    status = (s == RunStatus::Failed || s == RunStatus::Cancelled) ? "failed" : "completed";
    error = (*run)->error;
  }

  auto summary = co_await latest_assistant_text(input.deps.db, input.session_id);
  // The marker overrides whatever the run record said: a run that ended normally with "BLOCKED: no
  // access" makes the task blocked, and so does a failed run whose last text starts that way.
  if (summary && std::string_view(*summary).starts_with(kTaskBlockMarker)) status = "blocked";

  TaskUpdate done{.status = status, .error = std::move(error), .completed = true};
  if (summary) {
    // The text is copied into the JSON before the next line moves it into the summary; the other
    // way round the JSON would be built from a moved-from string.
    done.result_json = Json{{"summary", *summary}};
    done.result_summary = std::move(summary);
  }
  co_await write_task_run_state(input, std::move(done));
  if (status != "completed")
    (void)co_await emit_task_attention_event(input.deps.app, input.deps.db, input.workspace_id,
                                             input.task_id);
}

// An absent entry means zero, because a workspace's entry is erased when its last run ends.
int task_runs_in_flight(std::string_view workspace_id) {
  std::lock_guard lock(task_slots_mu);
  auto it = task_slots().find(workspace_id);
  return it == task_slots().end() ? 0 : it->second;
}

void spawn_task_run(TaskRunInput input) {
  // run_task takes its input by value, so the input lives in the coroutine's own frame and needs
  // nothing from the caller after this returns.
  rt::spawn(run_task(std::move(input)), "workspace task run");
}

// Applies to runs that fetch the turns afterwards; a run already under way keeps those it has.
// Passing null leaves none installed, and later runs then fail with the message prepared in
// run_task.
void set_task_turns(std::shared_ptr<TaskTurns> turns) {
  std::lock_guard lock(task_turns_mu);
  task_turns_slot() = std::move(turns);
}

std::shared_ptr<TaskTurns> task_turns() {
  std::lock_guard lock(task_turns_mu);
  return task_turns_slot();
}

}  // namespace velk::assistant::tools::workspace_tasks
