#include "assistant/tools/workspace_tasks.h"

#include <fmt/format.h>

#include "core/try.h"

namespace velk::assistant::tools::workspace_tasks {

namespace {

std::string not_available(std::string_view tool) {
  return fmt::format("{} is not available yet: workspace task delegation is not built.", tool);
}

}  // namespace

std::expected<std::string, std::string> workspace_id_from_context(const ToolExecutionContext& context) {
  if (context.workspace_id) return *context.workspace_id;
  if (context.agent_workspace_id) return *context.agent_workspace_id;
  return std::unexpected(std::string("Workspace task tools require a workspace context."));
}

boost::asio::awaitable<std::expected<Json, std::string>> list_agents(const ToolExecutionContext& context,
                                                                     std::string_view tool,
                                                                     ListWorkspaceAgentsParams) {
  VELK_CO_TRY(auto workspace, workspace_id_from_context(context));
  (void)workspace;
  co_return std::unexpected(not_available(tool));
}

boost::asio::awaitable<std::expected<Json, std::string>> assign_task(const ToolExecutionContext&,
                                                                     std::string_view tool,
                                                                     AssignWorkspaceTaskParams) {
  co_return std::unexpected(not_available(tool));
}

boost::asio::awaitable<std::expected<Json, std::string>> get_task_result(const ToolExecutionContext& context,
                                                                         std::string_view tool,
                                                                         GetWorkspaceTaskResultParams) {
  VELK_CO_TRY(auto workspace, workspace_id_from_context(context));
  (void)workspace;
  co_return std::unexpected(not_available(tool));
}

}  // namespace velk::assistant::tools::workspace_tasks
