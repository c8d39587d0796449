// The runner's view of a scheduled agent: its settings as its workspace file
// holds them at this moment, and the provider connections it may use. Both
// read the configuration afresh on every call; nothing is cached.
#include <fmt/format.h>

#include <utility>

#include "agents/runner.h"
#include "assistant/services.h"
#include "config/workspace_config.h"
#include "core/log.h"
#include "core/try.h"
#include "workspaces/index.h"
#include "workspaces/roster.h"

namespace velk::agents::runner {

namespace {

constexpr std::string_view kRunnerLookupTarget = "velk_lib::agents::runner";
constexpr std::string_view kLookupNeedsState = "The application's state is unavailable.";

RunnerError lookup_persistence(std::string text) {
  return RunnerError{RunnerError::Kind::Persistence, std::move(text)};
}

// Only the manager runs on the workspace's schedule: another agent gets an
// interval of 0 minutes, which no next run is computed from.
WorkspaceSchedule schedule_of_agent(const WorkspaceConfig& config, const WorkspaceAgent& agent) {
  if (agent.id == config.default_agent_id) return config.schedule;
  WorkspaceSchedule none;
  none.kind = schedule_kind::Interval{0};
  none.enabled = false;
  return none;
}

}  // namespace

std::expected<std::optional<AgentConfig>, RunnerError> load_workspace_agent_as_config(
    const AppHandle& app, std::string_view agent_id) {
  auto services = app.services();
  if (!app.state || !services)
    return std::unexpected(lookup_persistence(std::string(kLookupNeedsState)));
  // The global configuration is copied first and on its own: its lock is
  // never held together with the index's, nor while files are read.
  VELK_TRY_MAP(auto global, services->app_config(), lookup_persistence);
  auto locators = services->known_workspaces();
  if (!locators)
    return std::unexpected(
        lookup_persistence(fmt::format("Workspace index lock error: {}", locators.error())));

  for (const auto& locator : *locators) {
    auto loaded = config::workspace_config::load(locator.root);
    // A file that does not read could hold the agent: the search stops
    // rather than take the agent from a workspace further down.
    if (!loaded)
      return std::unexpected(lookup_persistence(
          fmt::format("Failed to load workspace config: {}", loaded.error().text())));
    for (const auto& agent : loaded->agents) {
      if (agent.id != agent_id) continue;
      auto row = workspaces::workspace_agent_row_from_config(global, *loaded, agent);
      return std::optional<AgentConfig>(
          workspaces::agent_config_from_row(row, schedule_of_agent(*loaded, agent)));
    }
  }
  return std::optional<AgentConfig>();
}

std::expected<std::vector<ProviderConnection>, RunnerError> resolve_agent_connections(
    const AppHandle& app, const AgentConfig& agent) {
  auto services = app.services();
  if (!app.state || !services)
    return std::unexpected(lookup_persistence(std::string(kLookupNeedsState)));
  VELK_TRY_MAP(auto global, services->app_config(), lookup_persistence);

  std::vector<ProviderConnection> usable;
  for (const auto& id : agent.provider_connection_ids) {
    const ProviderConnection* found = nullptr;
    for (const auto& connection : global.provider_connections) {
      if (connection.id == id) {
        found = &connection;
        break;
      }
    }
    if (!found) {
      log::warn(kRunnerLookupTarget, "Skipping missing provider connection",
                {log::kv("agent_id", agent.id), log::kv("connection_id", id)});
    } else if (!found->enabled) {
      log::warn(kRunnerLookupTarget, "Skipping disabled provider connection",
                {log::kv("agent_id", agent.id), log::kv("connection_id", id)});
    } else {
      usable.push_back(*found);
    }
  }
  if (usable.empty()) return std::unexpected(RunnerError{RunnerError::Kind::NoProvider, agent.id});
  return usable;
}

}  // namespace velk::agents::runner
