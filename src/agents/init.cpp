#include "agents/init.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "assistant/services.h"
#include "core/log.h"
#include "core/runtime.h"
#include "db/workspace_db.h"
#include "workspaces/index.h"

namespace velk::agents::init {

namespace {

constexpr std::string_view kInitTarget = "velk_lib::agents::init";

}  // namespace

void apply_workspace_schedule(Scheduler& scheduler, const WorkspaceConfig& config) {
  if (config.agents.empty()) return;
  const WorkspaceAgent* manager = config.find_agent(config.default_agent_id);
  if (!manager) return;

  // Every agent of the roster, not only the manager: an agent that was the
  // manager until now must not keep running on the workspace's schedule.
  for (const auto& agent : config.agents) scheduler.remove_instances_for_agent(agent.id);
  const auto& schedule = config.schedule;
  if (!schedule.enabled) return;

  // The sessions a scheduled run starts get the manager's tool groups.
  AgentConfig agent;
  agent.execution = manager->execution;
  scheduler.definitions.insert_or_assign(
      manager->id,
      AgentDefinition::create(manager->id, manager->name).with_tools(agent.required_tools()));
  if (!manager->enabled) return;

  auto instance_id = scheduler.create_instance(manager->id, "", "");
  if (!instance_id) return;
  scheduler.set_instance_next_run_at(*instance_id, schedule.next_run_at_unix_ms);
  if (schedule.paused) scheduler.set_instance_enabled(*instance_id, false);
}

std::optional<std::string> schedule_halted_reason(const WorkspaceConfig& config) {
  const WorkspaceAgent* manager = config.find_agent(config.default_agent_id);
  if (!manager) return std::string(kNoManagerReason);
  if (!manager->enabled) return std::string(kManagerDisabledReason);
  return std::nullopt;
}

void refresh_schedule_halted_reason(WorkspaceConfig& config) {
  // A disabled schedule keeps the reason it was stopped with.
  if (!config.schedule.enabled) return;
  config.schedule.halted_reason = schedule_halted_reason(config);
}

boost::asio::awaitable<void> follow_workspace_schedule(
    SharedScheduler scheduler, WorkspaceConfig saved, std::optional<std::string> removed_agent_id) {
  auto locked = co_await scheduler->lock();
  if (removed_agent_id) locked->remove_instances_for_agent(*removed_agent_id);
  apply_workspace_schedule(*locked, saved);
}

boost::asio::awaitable<void> populate_scheduler_from_workspace_agents(
    std::shared_ptr<assistant::AssistantServices> services, SharedScheduler scheduler) {
  auto locators = services->known_workspaces();
  if (!locators) {
    log::warn(kInitTarget,
              fmt::format("Failed to read workspace index for scheduler population: {}",
                          locators.error()));
    co_return;
  }

  auto locked = co_await scheduler->lock();

  auto load_all = [locators = std::move(*locators)] {
    std::vector<std::optional<WorkspaceConfig>> configs;
    configs.reserve(locators.size());
    for (const auto& locator : locators) {
      // Its schedule runs in the instance that has it open.
      if (db::open_elsewhere(locator.root)) {
        log::info(kInitTarget, "Leaving out a workspace open in another VELK instance",
                  {log::kv("workspace_id", locator.id)});
        continue;
      }
      auto loaded = config::workspace_config::load(locator.root);
      // A workspace whose file does not read simply gets no schedule.
      configs.push_back(loaded ? std::optional(std::move(*loaded)) : std::nullopt);
    }
    return configs;
  };
  auto configs = co_await rt::blocking(std::move(load_all));
  for (const auto& config : configs)
    if (config) apply_workspace_schedule(*locked, *config);

  // A poisoned configuration lock leaves the scheduler running.
  auto paused = services->scheduler_paused();
  if (paused && *paused) locked->state = scheduler_state::Paused{std::string(kPausedByUser)};
}

}  // namespace velk::agents::init
