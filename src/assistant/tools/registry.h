// The built-in tool table: one row per tool a model can call, with its
// canonical name, the description it reads, the JSON Schema of its
// arguments, the rule that decides which sessions are offered it and its
// handler (which reads the arguments into the tool's record and runs it).
// The catalogue, the offered lists, the compiled argument validators and
// the router's dispatch are all read from it; a tool's name is written only
// in its row.
//
// Threads: the table and the catalogue are immutable; available_tools is
// pure. The catalogue and the validator map are built once per process on
// first use and then read without locking.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/session.h"
#include "assistant/records/tool_definition.h"
#include "assistant/tools/context.h"
#include "core/json.h"

namespace velk::assistant::tools {

using ToolResult = boost::asio::awaitable<std::expected<Json, std::string>>;

// Where a call goes: `name` is the tool's name as that destination knows it
// (the canonical name for a built-in tool, the server's own name for an
// external one).
using ToolHandler = ToolResult (*)(const AssistantDeps& deps, const ToolExecutionContext& context,
                                   std::string_view name, Json params);

// Which sessions are offered a tool, in the order a session's tools are
// listed: the manager tools for the workspace's default agent, the
// filesystem tools with an agent workspace, the shell with an agent
// workspace and the shell on, the web tools without an agent workspace or
// with the web on.
enum class ToolOffer { Manager, Filesystem, Shell, Web };

// A member of a tool's argument record, as its codec reads it.
struct RecordField {
  std::string_view key;
  bool required = false;
  bool operator==(const RecordField&) const = default;
};

struct BuiltinTool {
  std::string_view name;  // canonical
  const char* description;
  Json (*schema)();  // keys sorted
  ToolOffer offer;
  ToolHandler handler;
  std::vector<RecordField> (*record_fields)();
  // It may wait for the user's answer, so a session offered it is told how
  // such a wait ends.
  bool waits_for_user = false;
};

// The rows, in catalogue order.
std::span<const BuiltinTool> builtin_tools();
// The row of a canonical name, or null.
const BuiltinTool* builtin_tool(std::string_view name);

// All built-in tools as models see them, in catalogue order, independent of
// any session.
const std::vector<ToolDefinition>& builtin_catalogue();
// The definition of a canonical name, or null.
const ToolDefinition* builtin_definition(std::string_view name);

// What one session is offered, in order: the built-in tools grouped by their
// offer rules in the rules' order (catalogue order within a rule), then
// `extra` as given.
std::vector<ToolDefinition> available_tools(const SessionContext& context,
                                            std::span<const ToolDefinition> extra);

// Whether the session's agent is the workspace's default agent: the only
// one offered the task tools and ask_user.
bool is_default_agent_session(const std::optional<std::string>& automation_id,
                              std::span<const WorkspaceAgentSummary> roster);

// Whether the router refuses the call: the tool is not offered to the
// call's session and its rule is one that the tool's own code does not
// check again (the manager and web rules; the filesystem tools and the shell
// answer with their own sentence).
bool refused_to_session(const BuiltinTool& tool, const ToolExecutionContext& context);

// Whether `name` is a built-in tool that may wait for the user.
bool waits_for_user(std::string_view name);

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
