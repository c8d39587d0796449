// The three workspace task tools a manager agent delegates with: their
// argument records, the workspace they act on, and their handlers. The
// roster, task rows and task sessions they work on come with the workspace
// task service; until it exists the tools read their arguments and answer
// that they are not available.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "assistant/tools/context.h"
#include "core/codec.h"

namespace velk::assistant::tools {

struct ListWorkspaceAgentsParams {
  bool include_disabled = false;
  VELK_RECORD(ListWorkspaceAgentsParams, defaulted("includeDisabled", &T::include_disabled));
};

struct AssignWorkspaceTaskParams {
  std::string workspace_agent_id;
  std::string title;
  std::string instructions;
  VELK_RECORD(AssignWorkspaceTaskParams, required("workspaceAgentId", &T::workspace_agent_id),
              required("title", &T::title), required("instructions", &T::instructions));
};

struct GetWorkspaceTaskResultParams {
  std::string task_id;
  VELK_RECORD(GetWorkspaceTaskResultParams, required("taskId", &T::task_id));
};

namespace workspace_tasks {

// The context's workspace id, else its agent workspace id.
std::expected<std::string, std::string> workspace_id_from_context(const ToolExecutionContext& context);

// The handlers of the three tools, each told the name it is called by.
boost::asio::awaitable<std::expected<Json, std::string>> list_agents(const ToolExecutionContext& context,
                                                                     std::string_view tool,
                                                                     ListWorkspaceAgentsParams params);
boost::asio::awaitable<std::expected<Json, std::string>> assign_task(const ToolExecutionContext& context,
                                                                     std::string_view tool,
                                                                     AssignWorkspaceTaskParams params);
boost::asio::awaitable<std::expected<Json, std::string>> get_task_result(const ToolExecutionContext& context,
                                                                         std::string_view tool,
                                                                         GetWorkspaceTaskResultParams params);

}  // namespace workspace_tasks

}  // namespace velk::assistant::tools
