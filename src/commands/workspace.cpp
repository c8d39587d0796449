/*
 * Answers the workspace commands: creating, forking, deleting and editing workspaces, listing
 * their agents, and keeping the manager's assistant session in step with the configuration.
 * Settings change through a `ConfigEdit` closure handed to `update_workspace_config`, while runs,
 * tasks and sessions go through the workspace's own database pool. File work runs in closures on
 * the blocking pool that own copies of what they need. Delete depends on its order: active runs
 * settle, the index entry goes, the scheduler forgets the agents, the directory is removed, and
 * the pending requests are purged last.
 */
#include "commands/workspace.h"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>
#include <utility>

#include "agents/schedule_edit.h"
#include "app/app_state.h"
#include "assistant/store/tasks.h"
#include "commands/workspace_files.h"
#include "config/text.h"
#include "config/workspace_agent.h"
#include "config/workspace_config.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "workspaces/config.h"
#include "workspaces/files.h"
#include "workspaces/roster.h"
#include "workspaces/workspace.h"

namespace velk::commands {

namespace {

constexpr std::string_view kCommandsWorkspaceTarget = "velk_lib::commands::workspace";

// How long a delete waits for the runs it cancelled to record their end.
constexpr auto kCancelledRunsWait = std::chrono::seconds(10);
// The pause between two looks at the table; 50 ms within 10 s means a delete asks about 200 times
// at most.
constexpr auto kCancelledRunsPoll = std::chrono::milliseconds(50);

// The double quotes belong to the stored values: a running run has `"running"` in the column,
// quotes included, so a plain 'running' would match nothing. The text is spliced into the SQL, so
// it must stay a constant and never hold input.
constexpr std::string_view kActiveStatuses = R"(('"queued"', '"running"', '"waiting_for_tool"'))";

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 means one per character. "é"
// is C3 A9: C3 counts, A9 masks to 80 and does not, so the result is 1 and not 2.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Serves both the first check of a delete and each later poll, so the two agree on what counts as
// active.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> active_run_ids(
    const std::shared_ptr<db::Pool>& pool) {
  auto query = [](SQLite::Database& db) {
    SQLite::Statement q(db,
                        fmt::format("SELECT id FROM assistant_runs WHERE status IN {} ORDER BY id",
                                    kActiveStatuses));
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    return ids;
  };
  auto ids = co_await pool->run(std::move(query));
  if (!ids)
    co_return std::unexpected(
        fmt::format("Failed to check workspace for active runs: {}", ids.error().text()));
  co_return std::move(*ids);
}

// A workspace with active runs is deleted only once they have ended: runs
// that this process runs are cancelled and given a moment to record their
// end; a run that nobody here runs, or one that does not end in time, keeps
// the workspace.
boost::asio::awaitable<std::expected<void, std::string>> settle_active_runs(
    AppState& state, const std::string& id, const std::shared_ptr<db::Pool>& pool) {
  // The table is asked and not the canceller, so a run still recorded as active by a process that
  // has ended is seen as well. Such a run is not registered here and leads to the refusal.
  VELK_CO_TRY(auto active, co_await active_run_ids(pool));
  if (active.empty()) co_return std::expected<void, std::string>{};
  const auto refused = fmt::format(
      "Workspace {} has an active run. Cancel or wait for it to finish before deleting the "
      "workspace.",
      id);
  // A refused delete cancels nothing: every run must be one this process
  // runs before any of them is cancelled.
  auto& runs = *state.run_canceller;
  for (const auto& run_id : active)
    if (!runs.is_registered(run_id)) co_return std::unexpected(refused);
  // The result is not looked at: a cancelled run counts as ended only when its row leaves the
  // active statuses, which the loop below waits for.
  for (const auto& run_id : active) runs.cancel_run(run_id);

  // Waiting on a timer of the coroutine's own executor suspends the coroutine, so no thread is
  // held between two polls.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kCancelledRunsWait;
  // The list is tested before the clock, so runs that ended during the last pause still count as
  // settled even when the deadline has passed by then.
  while (!active.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(refused);
    timer.expires_after(kCancelledRunsPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The whole list is read anew, so a run that became active in the meantime is waited for too.
    // A failed query ends the delete with that error.
    VELK_CO_TRY(active, co_await active_run_ids(pool));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<CallResult> workspace_create(AppHandle app, Args args) {
  VELK_CO_TRY(auto given, args.opt<std::string>("title"));
  // Only an absent title gets the default; an empty one is passed on as given.
  std::string title = given.value_or("New Workspace");
  VELK_CO_TRY(auto id, co_await workspaces::create_workspace(app.state, std::move(title)));
  co_return Json(std::move(id));
}

namespace {

// The fork's configuration: the source's with a new identity, fresh agent
// ids and times, and a schedule that is off until the user turns it on.
std::expected<WorkspaceConfig, std::string> fork_config(const WorkspaceConfig& source,
                                                        const std::optional<std::string>& title,
                                                        std::int64_t now) {
  // Built field by field and not copied, so whatever is not named here, such as the star and the
  // time of the last opening, starts at its default.
  WorkspaceConfig fork;
  fork.version = source.version;
  fork.id = new_uuid();
  // A missing title and a blank one are treated alike: with a source called "Notes", a title of "
  // " gives "Notes (Fork)".
  const std::string wanted(config::trim_white_space(title.value_or("")));
  fork.title = wanted.empty() ? fmt::format("{} (Fork)", source.title) : wanted;
  fork.created_at = now;
  fork.updated_at = now;
  fork.preferred_provider_connection_id = source.preferred_provider_connection_id;
  for (const auto& agent : source.agents) {
    // The agent is copied whole, so its settings come along; only its identity and times are
    // replaced.
    WorkspaceAgent copy = agent;
    copy.id = new_uuid();
    copy.created_at = now;
    copy.updated_at = now;
    // Compared by the source's id but stored as the copy's. Carrying the old id over would leave
    // the fork with a default agent that it does not have.
    if (agent.id == source.default_agent_id) fork.default_agent_id = copy.id;
    fork.agents.push_back(std::move(copy));
  }
  if (fork.agents.empty())
    return std::unexpected(std::string("Source workspace has no agents to fork"));
  // Reached when the source's default named none of its agents. The first agent steps in, and the
  // emptiness check above must come before this because `front()` needs an element.
  if (fork.default_agent_id.empty()) fork.default_agent_id = fork.agents.front().id;
  fork.schedule.kind = source.schedule.kind;
  return fork;
}

// The new id is stated beside the old one because copied notes may still mention the source. The
// prompt section is added only when the prompt holds more than white space.
std::string fork_marker_text(std::string_view source_id, std::string_view source_title,
                             std::string_view new_id, const std::optional<std::string>& prompt) {
  std::string text = fmt::format(
      "# Fork Context\n\nThis workspace was forked from `{}` (`{}`) at {}.\n\nThe new workspace id "
      "is "
      "`{}`. Copied memories and artifacts are historical context; if they mention the source "
      "workspace id or path, translate them to this workspace only when still applicable.\n",
      source_title, source_id, rfc3339_now(), new_id);
  if (const std::string wanted(config::trim_white_space(prompt.value_or(""))); !wanted.empty())
    text += fmt::format("\n## Fork Prompt\n\n{}\n", wanted);
  return text;
}

// `.velk/memory/fork.md` of the new root, replacing one the copy brought.
std::expected<void, std::string> write_fork_marker(const std::filesystem::path& root,
                                                   std::string_view source_id,
                                                   std::string_view source_title,
                                                   std::string_view new_id,
                                                   const std::optional<std::string>& prompt) {
  // The steps below work from this descriptor and not from the path, so they stay in the directory
  // that was opened. O_DIRECTORY makes the open fail when the root is something else.
  UniqueFd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // errno is read straight after the failed open, before another call can change it.
  auto memory =
      base ? files::open_dirs_creating_at(base.get(), std::filesystem::path(".velk") / "memory")
           : std::expected<UniqueFd, int>(std::unexpected(errno));
  if (!memory)
    return std::unexpected(
        fmt::format("Failed to create fork memory directory: {}", files::os_error(memory.error())));
  const std::string text = fork_marker_text(source_id, source_title, new_id, prompt);
  if (auto written = files::write_atomic_at_keeping_mode(memory->get(), "fork.md", text); !written)
    return std::unexpected(fmt::format("Failed to write fork marker: {}", written.error().text()));
  return {};
}

}  // namespace

// Loads the source, derives the new configuration, makes the new home, fills it and then enters
// it. Each step returns on failure, so a later one can rely on all before it.
boost::asio::awaitable<CallResult> workspace_fork(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceForkRequest>("request"));
  auto state = app.state;
  VELK_CO_TRY(auto source_id, workspaces::resolve_workspace_id(*state, request.workspace_id));
  auto load = [state, source_id] { return workspaces::load_workspace_config(*state, source_id); };
  VELK_CO_TRY(auto loaded, co_await rt::blocking(std::move(load)));
  const std::filesystem::path source_root = std::move(loaded.first);
  const WorkspaceConfig source = std::move(loaded.second);
  // A source without agents is refused here, before anything is made on disk.
  VELK_CO_TRY(auto fork, fork_config(source, request.title, now_ms()));

  VELK_CO_TRY(auto made, co_await workspaces::make_workspace_home(state, fork));
  // The marker is written after the copy; the other way round a fork.md among the copied files
  // could replace it. The closure holds its own copies, since it runs on the blocking pool.
  auto fill = [source_root, root = made.root, source_id, source_title = source.title, id = fork.id,
               prompt = request.prompt]() -> std::expected<void, std::string> {
    VELK_TRY_VOID(workspaces::copy_workspace_durable_files(source_root, root));
    return write_fork_marker(root, source_id, source_title, id, prompt);
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(fill)));
  // Comes after the files and the marker are in place, so a failed copy returns before the fork is
  // entered.
  VELK_CO_TRY_VOID(workspaces::enter_workspace(*state, made, fork));

  log::info(kCommandsWorkspaceTarget, "Forked workspace into a new workspace",
            {log::kv("source_workspace_id", source_id), log::kv("workspace_id", fork.id),
             log::kv("agents", fork.agents.size()), log::kv("title", fork.title)});
  co_return Json(fork.id);
}

boost::asio::awaitable<CallResult> workspace_delete(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.req<std::string>("workspaceId"));
  auto state = app.state;
  // A delete names the workspace it removes: the aliases of the other
  // commands ("default", a blank id) would pick whichever was used last.
  // With no workspace at all the answer stays the usual one.
  const std::string named(config::trim_white_space(requested));
  // Such an id still passes when `workspace_root` knows a workspace by that name. Otherwise the
  // resolve in this branch is called only for its error: if it succeeds, its answer is dropped and
  // the delete is refused.
  if ((named.empty() || named == "default") && !state->workspace_root(named)) {
    VELK_CO_TRY_VOID(workspaces::resolve_workspace_id(*state, requested));
    if (named.empty()) co_return std::unexpected(std::string("Workspace id cannot be empty."));
    co_return std::unexpected(fmt::format("Workspace {} not found", named));
  }
  VELK_CO_TRY(auto id, workspaces::resolve_workspace_id(*state, requested));

  {
    // Opened in a scope of its own so that `pool` is released before the directory is moved and
    // removed further down.
    VELK_CO_TRY(auto pool, co_await state->workspace_db(id));
    auto settled = co_await settle_active_runs(*state, id, pool);
    if (!settled) {
      // A directory removed by hand leaves no database to ask (no
      // connection opens there) and no run that could still record anything.
      auto database_gone = [root = state->workspace_root(id)]() {
        std::error_code ec;
        return !root || !std::filesystem::exists(db::workspace_db_file(*root), ec);
      };
      // Any other failure to settle ends the delete here, while the index entry and the files are
      // still in place.
      if (!co_await rt::blocking(std::move(database_gone)))
        co_return std::unexpected(std::move(settled).error());
    }
  }  // the command's own handle on the pool goes here

  // From here on the index no longer lists the workspace. Removal also decides between two deletes
  // of the same id: one gets the entry, the other gets nothing and stops with "not found".
  VELK_CO_TRY_MAP(auto removed, state->workspace_index->with([&](WorkspaceIndex& index) {
    return index.remove_workspace(id);
  }),
                  index_lock_error);
  if (!removed) co_return std::unexpected(fmt::format("Workspace {} not found.", id));
  // Taken from the removed entry, because the index can no longer be asked for it.
  const std::filesystem::path root = std::move(removed->root);

  // The agents are known only from the configuration file, so their ids must be read before the
  // tree goes. A configuration that does not load gives an empty list and does not stop the
  // delete.
  auto agent_ids_of = [root]() {
    std::vector<std::string> ids;
    if (auto loaded = config::workspace_config::load(root))
      for (const auto& agent : loaded->agents) ids.push_back(agent.id);
    return ids;
  };
  const auto agent_ids = co_await rt::blocking(std::move(agent_ids_of));
  // One lock covers all the agents, so nobody else holding it sees an agent's instances gone but
  // its definition still there. It ends with this block, before the slow removal of files.
  if (!agent_ids.empty()) {
    auto scheduler = co_await state->scheduler->lock();
    for (const auto& agent_id : agent_ids) {
      scheduler->remove_instances_for_agent(agent_id);
      scheduler->definitions.erase(agent_id);
    }
  }

  auto remove_root = [root]() -> std::expected<void, std::string> {
    // The status is that of the entry itself and does not follow a link, so a root that is a
    // dangling link still counts as present.
    std::error_code ec;
    (void)std::filesystem::symlink_status(root, ec);
    if (ec) return {};  // already gone
    // Moved aside under the lock that every edit of a workspace file holds
    // from its load to its save: an edit that loaded the file saves before
    // the move, a later one finds no file, so none writes the configuration
    // back into the tree while it is removed and brings the workspace back
    // at the next start. The name is not a workspace's, so a removal cut
    // short leaves nothing the index reads.
    auto doomed =
        root.parent_path() / fmt::format(".{}.deleted-{}", root.filename().string(), new_uuid());
    {
      // Held for the rename alone, so that edits of other workspaces do not wait while a large
      // tree is removed.
      std::lock_guard lock(config::workspace_config::UPDATE_LOCK);
      // The target is a sibling: /w/abc becomes /w/.abc.deleted-<uuid>. Staying in the same parent
      // keeps this a plain rename, and the uuid keeps it clear of leftovers from an earlier
      // delete.
      std::filesystem::rename(root, doomed, ec);
    }
    if (ec) doomed = root;  // removed where it is
    // This call sets `ec` anew, so a failed rename is not reported when the removal in place
    // succeeds. A path that no longer exists is not an error either.
    std::filesystem::remove_all(doomed, ec);
    if (ec)
      return std::unexpected(fmt::format("Failed to delete workspace directory {}: {}",
                                         root.string(), files::os_error(ec.value())));
    return {};
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(remove_root)));

  auto canceller = state->run_canceller;
  // Used by both purges below. The closure holds its own pointer to the canceller, so it does not
  // depend on `state`.
  PendingRequestPurger::CancelRun cancel = [canceller](std::string_view run_id) {
    return canceller->cancel_run(run_id);
  };
  auto approvals = co_await state->approvals_purger->purge_workspace_canceling_runs(id, cancel);
  auto grants = co_await state->path_grants_purger->purge_workspace_canceling_runs(id, cancel);
  // Both counts are taken before the lists are merged, since the move leaves `approvals` without
  // its entries.
  const auto approvals_purged = approvals.size();
  const auto grants_purged = grants.size();
  std::vector<std::string> runs = std::move(approvals);
  runs.insert(runs.end(), grants.begin(), grants.end());
  // One run can appear in both lists, and `unique` drops only neighbours, hence the sort.
  // Approvals {a, b} and grants {b} are logged as two cancelled runs, not three.
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());

  log::info(kCommandsWorkspaceTarget, "Deleted general workspace",
            {log::kv("workspace_id", id), log::kv("agents_cleared", agent_ids.size()),
             log::kv("approvals_purged", approvals_purged),
             log::kv("path_grants_purged", grants_purged), log::kv("runs_cancelled", runs.size())});
  co_return Json(nullptr);
}

namespace {

// The common end of the simple setters: resolve the id, apply the edit, answer null. The arguments
// are taken by value because the coroutine may outlive the caller's temporaries.
boost::asio::awaitable<CallResult> edit_resolved(AppHandle app, std::string requested,
                                                 workspaces::ConfigEdit edit) {
  VELK_CO_TRY(auto id, workspaces::resolve_workspace_id(*app.state, requested));
  VELK_CO_TRY_VOID(
      co_await workspaces::update_workspace_config(app.state, std::move(id), std::move(edit)));
  co_return Json(nullptr);
}

}  // namespace

boost::asio::awaitable<CallResult> workspace_set_title(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto requested, args.req<std::string>("title"));
  // Trimmed before both checks, and the trimmed text is what gets stored, so white space around a
  // name neither counts nor lasts.
  std::string title(config::trim_white_space(requested));
  if (title.empty()) co_return std::unexpected(std::string("Workspace name cannot be empty."));
  // The limit is in characters, not bytes: 100 times "é" is 200 bytes and passes, 101 plain
  // letters do not.
  if (scalar_count(title) > 100)
    co_return std::unexpected(std::string("Workspace name must be 100 characters or less."));
  workspaces::ConfigEdit edit =
      [title](WorkspaceConfig& config) -> std::expected<void, std::string> {
    config.title = title;
    config.updated_at = now_ms();
    return {};
  };
  co_return co_await edit_resolved(app, std::move(id), std::move(edit));
}

boost::asio::awaitable<CallResult> workspace_set_starred(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto starred, args.req<bool>("starred"));
  workspaces::ConfigEdit edit =
      [starred](WorkspaceConfig& config) -> std::expected<void, std::string> {
    // Zero stands for not starred. Starring again moves the time to now, and `updated_at` is left
    // alone.
    config.starred_at = starred ? now_ms() : 0;
    return {};
  };
  co_return co_await edit_resolved(app, std::move(id), std::move(edit));
}

boost::asio::awaitable<CallResult> workspace_mark_opened(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  workspaces::ConfigEdit edit = [](WorkspaceConfig& config) -> std::expected<void, std::string> {
    // `updated_at` stays as it was, so looking at a workspace does not count as changing it.
    config.last_opened_at = now_ms();
    return {};
  };
  co_return co_await edit_resolved(app, std::move(id), std::move(edit));
}

boost::asio::awaitable<CallResult> workspace_set_provider(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto connection, args.req<std::string>("providerConnectionId"));
  // Read once, so that the agent and the workspace carry the same time.
  const std::int64_t now = now_ms();
  workspaces::ConfigEdit edit = [connection,
                                 now](WorkspaceConfig& config) -> std::expected<void, std::string> {
    config.preferred_provider_connection_id = connection;
    // The default agent's list is replaced and not extended: afterwards it holds exactly this
    // connection. When the default id finds no agent, only the workspace's own preference changes.
    if (WorkspaceAgent* agent = config.find_agent(config.default_agent_id)) {
      agent->provider_connection_ids = {connection};
      agent->updated_at = now;
    }
    config.updated_at = now;
    return {};
  };
  VELK_CO_TRY_VOID(
      co_await workspaces::update_workspace_config(app.state, std::move(id), std::move(edit)));
  co_return Json(nullptr);
}

boost::asio::awaitable<CallResult> workspace_acknowledge_task(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceTaskActionRequest>("request"));
  VELK_CO_TRY(auto id, workspaces::resolve_workspace_id(*app.state, request.workspace_id));
  // Tasks live in the workspace's own database, so the id has to be resolved before there is a
  // pool to ask.
  VELK_CO_TRY(auto pool, co_await app.state->workspace_db(std::move(id)));
  const std::int64_t now = now_ms();
  VELK_CO_TRY_VOID(
      co_await assistant::store::tasks::acknowledge_task(pool, std::move(request.task_id), now));
  co_return Json(nullptr);
}

namespace {

// `disabledMcpServerIds` may be left out and is then empty; the other two must be present. A
// server named in both lists counts as disabled.
struct WorkspaceUpdateMcpRequest {
  std::string workspace_id;
  std::vector<std::string> mcp_server_ids;
  std::vector<std::string> disabled_mcp_server_ids;
  VELK_RECORD(WorkspaceUpdateMcpRequest, required("workspaceId", &T::workspace_id),
              required("mcpServerIds", &T::mcp_server_ids),
              defaulted("disabledMcpServerIds", &T::disabled_mcp_server_ids));
};

// What the manager's session needs besides its database: the workspace,
// its roster and its manager, read in one visit to the blocking pool.
struct SessionInputs {
  workspaces::WorkspaceDescriptor descriptor;
  std::vector<assistant::WorkspaceAgentSummary> summaries;
  // Empty when the roster names no manager; sessions are then made and updated without the
  // manager's fields.
  std::optional<AgentConfig> manager;
};

}  // namespace
}  // namespace velk::commands

namespace velk::commands {

boost::asio::awaitable<CallResult> workspace_list_agents(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.req<std::string>("workspaceId"));
  auto state = app.state;
  // Resolving the id and reading the roster both happen on the blocking pool, and an error of
  // either becomes the command's answer.
  auto read = [state, requested]() -> CallResult {
    VELK_TRY(auto id, workspaces::resolve_workspace_id(*state, requested));
    VELK_TRY(auto roster, workspaces::list_workspace_agent_responses(*state, id));
    return json::to_value(roster.agents);
  };
  co_return co_await rt::blocking(std::move(read));
}

boost::asio::awaitable<CallResult> workspace_set_default_agent(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto agent_id, args.req<std::string>("workspaceAgentId"));
  VELK_CO_TRY(auto id, workspaces::resolve_workspace_id(*app.state, requested));
  VELK_CO_TRY_VOID(co_await agents::set_workspace_default_agent_id(
      app.state, app.state->scheduler, std::move(id), std::move(agent_id)));
  co_return Json(nullptr);
}

namespace {

// Steps shared by binding the session and selecting its MCP servers, with
// the binding's own preparation of the agent directories when asked.
boost::asio::awaitable<std::expected<SessionInputs, std::string>> session_inputs(
    std::shared_ptr<AppState> state, std::optional<std::string> requested, bool prepare_root) {
  auto read = [state, requested, prepare_root]() -> std::expected<SessionInputs, std::string> {
    // Only the descriptor is filled here; the summaries and the manager stay empty until
    // `read_roster` has run.
    SessionInputs in;
    VELK_TRY(in.descriptor, workspaces::resolve_workspace_descriptor(*state, requested));
    // Asked for when a session is bound, not when its servers are selected. A descriptor without a
    // root has no directory to prepare.
    if (prepare_root && in.descriptor.root)
      VELK_TRY_VOID(workspaces::ensure_agent_workspace_root(*in.descriptor.root));
    return in;
  };
  co_return co_await rt::blocking(std::move(read));
}

// Completes what `session_inputs` began. `in` is the caller's and must live until this is awaited;
// the closure gets only a copy of the id, so the blocking thread never touches `in`, and the
// results are moved in after it has finished.
boost::asio::awaitable<std::expected<void, std::string>> read_roster(
    std::shared_ptr<AppState> state, SessionInputs& in) {
  const std::string id = in.descriptor.id;
  auto read = [state, id]()
      -> std::expected<
          std::pair<std::vector<assistant::WorkspaceAgentSummary>, std::optional<AgentConfig>>,
          std::string> {
    VELK_TRY(auto summaries, workspaces::workspace_agent_summaries(*state, id));
    VELK_TRY(auto manager, workspaces::resolve_workspace_manager_agent(*state, id));
    return std::pair{std::move(summaries), std::move(manager)};
  };
  VELK_CO_TRY(auto roster, co_await rt::blocking(std::move(read)));
  in.summaries = std::move(roster.first);
  in.manager = std::move(roster.second);
  co_return std::expected<void, std::string>{};
}

// The null pointer says that there is no earlier session whose context could be taken into
// account; the roster must have been read into `in` before.
boost::asio::awaitable<std::expected<assistant::AssistantSession, std::string>>
create_manager_session(std::shared_ptr<db::Pool> pool, const SessionInputs& in) {
  auto context =
      workspaces::desired_workspace_context(in.descriptor, nullptr, in.summaries, in.manager);
  std::optional<std::string> title = in.descriptor.title;
  co_return co_await assistant::store::create_session(
      std::move(pool), assistant::SessionKind::Interactive, std::move(title), std::move(context));
}

}  // namespace

// Looks for the workspace's session, brings it up to date or makes one, and answers with it.
// Calling it again without a change in between finds the same session and writes nothing.
boost::asio::awaitable<CallResult> workspace_get_or_create_session(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.opt<std::string>("workspaceId"));
  auto state = app.state;
  VELK_CO_TRY(auto in, co_await session_inputs(state, std::move(requested), true));
  VELK_CO_TRY(auto pool, co_await state->workspace_db(in.descriptor.id));
  VELK_CO_TRY(auto selection,
              workspaces::resolve_workspace_provider_selection(*state, in.descriptor));
  VELK_CO_TRY(auto found, co_await workspaces::find_workspace_session(pool, state, in.descriptor));
  VELK_CO_TRY_VOID(co_await read_roster(state, in));

  assistant::AssistantSession session;
  if (found) {
    // The context is worked out from the found session as well as the current roster, so comparing
    // it with the stored one shows whether anything has moved on.
    auto desired =
        workspaces::desired_workspace_context(in.descriptor, &*found, in.summaries, in.manager);
    // An unchanged session is not written, which also keeps its `updated_at`. After a rename of
    // the workspace the titles differ, and the session is saved with the new one.
    if (found->title && *found->title == in.descriptor.title && found->context == desired) {
      session = std::move(*found);
    } else {
      found->title = in.descriptor.title;
      found->context = std::move(desired);
      found->updated_at = now_ms();
      VELK_CO_TRY(session, co_await assistant::store::update_session(pool, std::move(*found)));
    }
  } else {
    VELK_CO_TRY(session, co_await create_manager_session(pool, in));
  }
  Json out = Json::object();
  out["session"] = json::to_value(session);
  // The key is left out when no connection is preselected; it is not sent as null.
  if (selection.preselected) out["providerConnectionId"] = *selection.preselected;
  co_return out;
}

// Stores one choice of servers in two places, the session's context and the manager's entry in the
// configuration. A session is made first when there is none.
boost::asio::awaitable<CallResult> workspace_update_session_mcp(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceUpdateMcpRequest>("request"));
  auto state = app.state;
  std::optional<std::string> requested = request.workspace_id;
  VELK_CO_TRY(auto in, co_await session_inputs(state, std::move(requested), false));
  VELK_CO_TRY(auto pool, co_await state->workspace_db(in.descriptor.id));
  VELK_CO_TRY(auto found, co_await workspaces::find_workspace_session(pool, state, in.descriptor));
  VELK_CO_TRY_VOID(co_await read_roster(state, in));

  assistant::AssistantSession session;
  if (found) {
    // Taken as it is, without the comparison that `workspace_get_or_create_session` makes; only
    // the fields set below change.
    session = std::move(*found);
  } else {
    VELK_CO_TRY(session, co_await create_manager_session(pool, in));
  }

  const auto& disabled = request.disabled_mcp_server_ids;
  std::vector<std::string> selection;
  // The order of the request is kept: servers {a, b, c} with {b} disabled leave {a, c}.
  for (const auto& id : request.mcp_server_ids)
    if (std::find(disabled.begin(), disabled.end(), id) == disabled.end()) selection.push_back(id);

  // A reference into `session`, so it must not be used after the session is moved into the last
  // call.
  auto& context = session.context;
  context.mcp_server_ids = selection;
  context.workspace_agents = in.summaries;
  // Without a manager these fields keep what the session had.
  if (in.manager) {
    context.execution = in.manager->execution;
    context.automation_id = in.manager->id;
    // The id is given only when the workspace has a directory; otherwise the field is cleared.
    context.agent_workspace_id = in.descriptor.root ? std::optional<std::string>(in.descriptor.id)
                                                    : std::optional<std::string>();
    context.automation_name = in.manager->name;
  }

  // Copied out so that the edit owns the id and holds no reference into `in`.
  std::optional<std::string> manager_id;
  if (in.manager) manager_id = in.manager->id;
  workspaces::ConfigEdit edit = [manager_id, selection, disabled](
                                    WorkspaceConfig& config) -> std::expected<void, std::string> {
    // With no manager, or one that the configuration no longer lists, the edit changes nothing and
    // still succeeds, so the session is updated all the same.
    if (!manager_id) return {};
    WorkspaceAgent* agent = config.find_agent(*manager_id);
    if (!agent) return {};
    std::vector<McpRef> refs;
    // Disabled servers are kept with their flag set and not dropped: {a, c} and disabled {b}
    // become a and c with false, then b with true.
    for (const auto& id : selection) refs.push_back({id, false});
    for (const auto& id : disabled) refs.push_back({id, true});
    const std::int64_t now = now_ms();
    agent->selected_mcp_servers = std::move(refs);
    agent->updated_at = now;
    config.updated_at = now;
    return {};
  };
  // Saved before the session's new context, so a failed save returns without the new selection
  // having reached the stored session.
  VELK_CO_TRY_VOID(
      co_await workspaces::update_workspace_config(state, in.descriptor.id, std::move(edit)));

  session.updated_at = now_ms();
  VELK_CO_TRY_VOID(co_await assistant::store::update_session(pool, std::move(session)));
  co_return Json(nullptr);
}

}  // namespace velk::commands
