/*
 * Answers schedule previews from the clock alone, and changes the global pause, a workspace's
 * schedule and immediate runs through the shared application state. The two workspace edits only
 * build a closure over the workspace configuration; `edit_schedule` resolves the id and passes the
 * closure on to be saved and applied to the scheduler. The global pause saves its flag through the
 * configuration manager and then sets the scheduler's state itself. An immediate run takes the
 * scheduler's lock twice, with the check of the manager's connections between the two.
 */
#include "commands/schedules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/runner.h"
#include "agents/schedule.h"
#include "agents/schedule_edit.h"
#include "agents/scheduler.h"
#include "app/app_state.h"
#include "config/config_manager.h"
#include "core/codec.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "core/try.h"
#include "workspaces/config.h"
#include "workspaces/workspace.h"

namespace velk::commands {

namespace {

constexpr std::uint64_t kDefaultPreviewCount = 3;
constexpr std::uint64_t kMaxPreviewCount = 10;
constexpr std::string_view kAllPaused =
    "All schedules are paused. Resume them to run the manager now.";

// Resolves the workspace, saves the edit, then brings the scheduler in line
// with what was saved. The configuration's locks are all released by then:
// the scheduler's mutex is never held together with them.
boost::asio::awaitable<CallResult> edit_schedule(AppHandle app, const std::string& requested,
                                                 workspaces::ConfigEdit edit) {
  // `requested` is a reference, so the caller must keep the text alive until this coroutine has
  // run: both callers hold it in their own frame and await the call directly. The edit goes to the
  // resolved id, not to the requested text.
  VELK_CO_TRY(auto id, workspaces::resolve_workspace_id(*app.state, requested));
  VELK_CO_TRY_VOID(co_await agents::update_workspace_and_schedule(app.state, app.state->scheduler,
                                                                  std::move(id), std::move(edit)));
  co_return Json(nullptr);
}

}  // namespace

CallResult workspace_host_timezone(const AppHandle&, const Args&) {
  return Json(agents::schedule::host_timezone());
}

boost::asio::awaitable<CallResult> workspace_preview_schedule(AppHandle, Args args) {
  VELK_CO_TRY(auto kind, args.req<ScheduleKind>("kind"));
  VELK_CO_TRY(auto count, args.opt<std::uint64_t>("count"));
  const std::int64_t now = now_ms();
  // An interval answers a single time, still inside an array, so both branches have the same
  // shape; `count` is not used here.
  if (std::holds_alternative<schedule_kind::Interval>(kind)) {
    VELK_CO_TRY(auto next, agents::schedule::compute_next_run_at(kind, now));
    co_return Json::array({next});
  }
  // With no count this gives 3; a count of 0 becomes 1 and 50 becomes 10, so an out-of-range count
  // is adjusted and not refused.
  const auto asked =
      std::clamp<std::uint64_t>(count.value_or(kDefaultPreviewCount), 1, kMaxPreviewCount);
  VELK_CO_TRY(auto runs, agents::schedule::upcoming_cron_runs(kind, now, asked));
  co_return json::to_value(runs);
}

// Reads the saved flag, not the scheduler's own state, which `set_scheduler_paused` changes only
// after its save.
CallResult get_scheduler_paused(const AppHandle& app, const Args&) {
  VELK_TRY(auto config, app.state->app_config());
  return Json(config.scheduler_paused);
}

boost::asio::awaitable<CallResult> set_scheduler_paused(AppHandle app, Args args) {
  VELK_CO_TRY(bool paused, args.req<bool>("paused"));
  auto state = app.state;
  // Written and saved whether or not the flag changes.
  auto save = [state, paused]() -> std::expected<void, std::string> {
    // Two results are nested here: a failure of `with` itself returns at once, while `saved` holds
    // the outcome of `update` and gets its own message below.
    VELK_TRY(auto saved, state->config_manager.with([&](ConfigManager& m) {
      return m.update([&](AppConfig& config) { config.scheduler_paused = paused; });
    }));
    VELK_TRY_VOID_FMT(saved, "Failed to persist scheduler pause state");
    return {};
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(save)));

  auto scheduler = co_await state->scheduler->lock();
  // Instances stay as they are: on resuming, those that fell due meanwhile
  // run one after another.
  if (paused) {
    // `workspace_run_now` looks for this alternative to refuse a run while everything is paused.
    scheduler->state = agents::scheduler_state::Paused{std::string(agents::kPausedByUser)};
  } else {
    scheduler->state = agents::scheduler_state::Running{};
  }
  co_return Json(nullptr);
}

boost::asio::awaitable<CallResult> workspace_set_schedule_paused(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(bool paused, args.req<bool>("paused"));
  const std::int64_t now = now_ms();
  // The kind and the next run stay: resuming makes the run due at the stored
  // time, at once when that passed meanwhile.
  workspaces::ConfigEdit edit = [paused,
                                 now](WorkspaceConfig& config) -> std::expected<void, std::string> {
    // Tested before any field is written, so a refused request leaves the record untouched.
    if (!config.schedule.enabled) return std::unexpected(std::string("Workspace is not periodic."));
    config.schedule.paused = paused;
    config.updated_at = now;
    return {};
  };
  co_return co_await edit_schedule(std::move(app), id, std::move(edit));
}

boost::asio::awaitable<CallResult> workspace_set_schedule(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto kind, args.opt<ScheduleKind>("kind"));
  const std::int64_t now = now_ms();
  workspaces::ConfigEdit edit = [kind = std::move(kind),
                                 now](WorkspaceConfig& config) -> std::expected<void, std::string> {
    auto& schedule = config.schedule;
    if (kind) {
      // Computed before the first assignment: a kind that yields no next run returns its error
      // with the old schedule intact.
      VELK_TRY(auto next, agents::schedule::compute_next_run_at(*kind, now));
      schedule.enabled = true;
      schedule.kind = *kind;
      schedule.next_run_at_unix_ms = next;
    } else {
      // The pause is cleared here because the enabling branch leaves `paused` alone; a flag kept
      // now would come back with the next schedule.
      schedule.enabled = false;
      schedule.paused = false;
      schedule.next_run_at_unix_ms.reset();
      schedule.halted_reason.reset();
    }
    config.updated_at = now;
    return {};
  };
  co_return co_await edit_schedule(std::move(app), id, std::move(edit));
}

boost::asio::awaitable<CallResult> workspace_run_now(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.req<std::string>("workspaceId"));
  auto state = app.state;
  VELK_CO_TRY(auto id, workspaces::resolve_workspace_id(*state, requested));
  auto load = [state, id] { return workspaces::load_workspace_config(*state, id); };
  VELK_CO_TRY(auto loaded, co_await rt::blocking(std::move(load)));
  const WorkspaceConfig& config = loaded.second;
  const WorkspaceAgent* manager = config.find_agent(config.default_agent_id);
  if (!manager) co_return std::unexpected(std::string("Manager agent not found."));
  if (!manager->enabled)
    co_return std::unexpected(std::string("Manager agent is disabled. Enable it first."));
  // Copied out of the loaded configuration, since the closure below takes the id by value to the
  // blocking pool.
  const std::string manager_id = manager->id;

  // A request that could not start would otherwise answer ok and do nothing.
  auto requestable =
      [&](agents::Scheduler& scheduler) -> std::expected<agents::AgentInstance*, std::string> {
    // Takes the first idle instance of the manager. The global pause is looked at only once one is
    // found, so a manager that is already running gets the message at the end even while all
    // schedules are paused. The returned pointer refers into `scheduler.instances` and may be used
    // only while the caller holds the lock.
    for (auto& [key, instance] : scheduler.instances)
      if (instance.agent_id == manager_id && !instance.running) {
        if (std::holds_alternative<agents::scheduler_state::Paused>(scheduler.state))
          return std::unexpected(std::string(kAllPaused));
        return &instance;
      }
    return std::unexpected(std::string("Agent is currently running or is not scheduled."));
  };
  {
    // The block ends the lock before the files are read. Only the verdict of this first check
    // counts; its pointer is dropped.
    auto scheduler = co_await state->scheduler->lock();
    VELK_CO_TRY_VOID(requestable(*scheduler));
  }
  auto usable = [app, manager_id]() -> std::expected<void, std::string> {
    VELK_TRY_MAP(auto agent, agents::runner::load_workspace_agent_as_config(app, manager_id),
                 error_text);
    if (!agent) return std::unexpected(std::string("Manager agent not found."));
    auto connections = agents::runner::resolve_agent_connections(app, *agent);
    if (connections) return {};
    if (connections.error().kind == agents::runner::RunnerError::Kind::NoProvider)
      return std::unexpected(std::string(agents::runner::kNoUsableConnection));
    return std::unexpected(connections.error().text());
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(usable)));

  // Looked up again: the scheduler may have changed while the files were read.
  auto scheduler = co_await state->scheduler->lock();
  VELK_CO_TRY(agents::AgentInstance * instance, requestable(*scheduler));
  // Set under the same lock as the second check, so the instance is still idle when it is marked.
  instance->next_run_at.reset();
  instance->run_requested = true;
  co_return Json(nullptr);
}

}  // namespace velk::commands
