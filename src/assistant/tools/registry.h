// The built-in tool catalogue: the thirteen tools a model can call, each
// with the description it reads and the JSON Schema of its arguments; which
// of them one session is offered; and the compiled argument validators.
//
// Threads: the definition functions and available_tools are pure. The
// validator map is built once per process on first use and then read
// without locking.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/store/session.h"
#include "assistant/tools/definition.h"
#include "core/json.h"

namespace velk::assistant::tools {

ToolDefinition workspace_list_agents_def();
ToolDefinition workspace_assign_task_def();
ToolDefinition workspace_get_task_result_def();
ToolDefinition ask_user_def();
ToolDefinition fs_list_def();
ToolDefinition fs_glob_def();
ToolDefinition fs_read_def();
ToolDefinition fs_write_def();
ToolDefinition fs_request_grant_def();
ToolDefinition history_query_def();
ToolDefinition bash_exec_def();
ToolDefinition web_search_def();
ToolDefinition web_fetch_def();

// All thirteen, independent of any session, in the validator map's order.
std::vector<ToolDefinition> builtin_catalogue();

// What one session is offered, in order: the manager tools for the
// workspace's default agent, the filesystem tools (and the shell) with an
// agent workspace, the web tools, then `extra` as given.
std::vector<ToolDefinition> available_tools(const SessionContext& context,
                                            std::span<const ToolDefinition> extra);

// Whether the session's agent is the workspace's default agent: the only
// one offered the task tools and ask_user.
bool is_default_agent_session(const std::optional<std::string>& automation_id,
                              std::span<const WorkspaceAgentSummary> roster);

namespace registry {

struct BuiltinParamValidator;

// The compiled validator of a built-in tool, or null for any other name
// (and for a tool whose schema did not compile).
const BuiltinParamValidator* builtin_param_validator(std::string_view name);

// Every violation of `params` against the validator's schema, each as its
// JSON Pointer ("" for the arguments as a whole) and the validator's text.
struct Violation {
  std::string pointer;
  std::string message;
};
std::vector<Violation> violations(const BuiltinParamValidator& validator, const Json& params);
const Json& schema_of(const BuiltinParamValidator& validator);

}  // namespace registry

}  // namespace velk::assistant::tools
