#include "workspaces/lookup.h"

#include <fmt/format.h>

#include "config/workspace_config.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::workspaces::lookup {

std::expected<std::vector<WorkspaceLocator>, std::string> locators_by_recency(AppState& state) {
  VELK_TRY_FMT(auto locators,
               state.workspace_index->read([](const WorkspaceIndex& index) { return index.locators_sorted(); }),
               "Workspace index lock error");
  return locators;
}

const std::optional<std::string>& session_workspace(const assistant::SessionContext& context) {
  return context.workspace_id ? context.workspace_id : context.agent_workspace_id;
}

boost::asio::awaitable<std::expected<SessionInPool, std::string>> session_pool(AppState& state,
                                                                               std::string session_id) {
  VELK_CO_TRY(auto locators, locators_by_recency(state));
  for (const auto& locator : locators) {
    VELK_CO_TRY(auto pool, co_await state.workspace_db(locator.id));
    VELK_CO_TRY(auto session, co_await assistant::store::get_session(pool, session_id));
    if (session) co_return SessionInPool{pool, std::move(*session)};
  }
  co_return std::unexpected(fmt::format("Assistant session not found: {}", session_id));
}

boost::asio::awaitable<std::expected<RunInPool, std::string>> run_pool(AppState& state, std::string run_id) {
  VELK_CO_TRY(auto locators, locators_by_recency(state));
  for (const auto& locator : locators) {
    VELK_CO_TRY(auto pool, co_await state.workspace_db(locator.id));
    VELK_CO_TRY(auto run, co_await assistant::store::get_run(pool, run_id));
    if (run) co_return RunInPool{pool, std::move(*run)};
  }
  co_return std::unexpected(fmt::format("Assistant run not found: {}", run_id));
}

std::expected<ProviderConnection, std::string> provider_connection(AppState& state,
                                                                   std::string_view connection_id) {
  VELK_TRY(auto found,
           state.config_manager.with([&](ConfigManager& m) { return m.get_provider_connection(connection_id); }));
  if (!found) return std::unexpected(fmt::format("Provider connection not found: {}", connection_id));
  return std::move(*found);
}

boost::asio::awaitable<std::expected<std::optional<ExecutionCapabilityConfig>, std::string>>
fresh_execution_for_session(AppState& state, const AssistantSession& session) {
  const auto& context = session.context;
  if (!context.automation_id) co_return std::nullopt;
  const auto& workspace_id = session_workspace(context);
  if (!workspace_id) co_return std::nullopt;
  auto root = state.workspace_root(*workspace_id);
  if (!root) co_return std::nullopt;
  auto load = [root = *root] { return config::workspace_config::load(root); };
  VELK_CO_TRY_MAP(auto loaded, co_await rt::blocking(std::move(load)), error_text);
  for (const auto& agent : loaded.agents) {
    if (agent.id != *context.automation_id) continue;
    if (agent.execution == context.execution) co_return std::nullopt;
    co_return agent.execution;
  }
  co_return std::nullopt;
}

std::vector<std::filesystem::path> resolve_session_image_files(const std::filesystem::path& workspace_root,
                                                               const std::set<std::string>& stored_paths) {
  std::vector<std::filesystem::path> files;
  files.reserve(stored_paths.size());
  for (const auto& path : stored_paths) files.push_back(workspace_root / path);
  return files;
}

}  // namespace velk::workspaces::lookup
