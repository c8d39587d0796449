#include "assistant/tools/workspace_tasks.h"

#include <fmt/format.h>

namespace velk::assistant::tools::workspace_tasks {

namespace {

template <class P>
std::expected<P, std::string> read(const std::string& tool, const Json& params) {
  auto r = json::from_value<P>(params);
  if (!r) return std::unexpected(fmt::format("Invalid {} params: {}", tool, r.error()));
  return r;
}

std::string not_available(const std::string& tool) {
  return fmt::format("{} is not available yet: workspace task delegation is not built.", tool);
}

}  // namespace

std::expected<std::string, std::string> workspace_id_from_context(const ToolExecutionContext& context) {
  if (context.workspace_id) return *context.workspace_id;
  if (context.agent_workspace_id) return *context.agent_workspace_id;
  return std::unexpected(std::string("Workspace task tools require a workspace context."));
}

boost::asio::awaitable<std::expected<Json, std::string>> execute(const AssistantDeps&,
                                                                 const ToolExecutionContext& context,
                                                                 std::string canonical, Json params) {
  if (canonical == "workspace_listAgents") {
    VELK_CO_TRY(auto p, read<ListWorkspaceAgentsParams>(canonical, params));
    (void)p;
    VELK_CO_TRY(auto workspace, workspace_id_from_context(context));
    (void)workspace;
  } else if (canonical == "workspace_assignTask") {
    VELK_CO_TRY(auto p, read<AssignWorkspaceTaskParams>(canonical, params));
    (void)p;
  } else {
    VELK_CO_TRY(auto p, read<GetWorkspaceTaskResultParams>(canonical, params));
    (void)p;
    VELK_CO_TRY(auto workspace, workspace_id_from_context(context));
    (void)workspace;
  }
  co_return std::unexpected(not_available(canonical));
}

}  // namespace velk::assistant::tools::workspace_tasks
