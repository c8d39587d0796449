// External MCP tools as models see them: each tool record a server lists,
// the names it is offered and called under, and the one JSON object a call
// of it answers.
//
// A tool is offered as "mcp__{prefix}__{name}", the prefix being the first
// 8 bytes of its server's id (the whole id when shorter). Providers accept
// only [A-Za-z0-9_-] and at most 64 characters in a tool name (the agent
// CLIs put their own prefix before the tools of our own MCP server, which
// leaves 53), so a name that does not fit is offered in a safe form: the
// unsafe characters replaced, cut to length, and a short hash of the
// server's own name appended. The safe names of a server's tools depend on
// its id and on the set of its tool names only, never on their order, so
// whoever has the server's cached list (the engine, the stateless own
// server, the router mapping a call back) derives the same names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/tool_definition.h"
#include "core/json.h"

namespace velk::mcp {

// Longest name a provider takes; what our own MCP server offers.
inline constexpr std::size_t kMaxToolNameLength = 64;
inline constexpr std::size_t kMaxOwnServerToolNameLength = 53;

struct ExternalMcpToolDefinition {
  std::string server_id;
  std::string name;   // as the server gave it
  std::string title;  // the server's title, else the name
  std::string description;
  Json input_schema;  // an object

  bool operator==(const ExternalMcpToolDefinition&) const = default;

  // Nothing for a record without a text "name" (it could not be called).
  // A missing description reads "MCP tool `{name}`"; an empty one stays
  // empty. A missing or non-object input schema becomes the empty object
  // schema, which every provider accepts.
  static std::optional<ExternalMcpToolDefinition> from_mcp_tool(std::string server_id,
                                                                const Json& tool);

  // Under `offered_name` (see offered_tool_names), the schema's keys sorted.
  assistant::tools::ToolDefinition to_tool_definition(std::string offered_name) const;
};

// The first 8 bytes of the id when they end on a character boundary, else
// the whole id.
std::string server_id_prefix(std::string_view server_id);

// "mcp__{prefix}__{tool}", unchanged characters and length.
std::string qualified_tool_name(std::string_view server_id, std::string_view tool_name);

struct ParsedToolName {
  std::string server_id_prefix;  // may be empty
  std::string tool_name;         // may be empty or hold further "__"
};
// Nothing unless the name is "mcp__{prefix}__{tool}".
std::optional<ParsedToolName> parse_qualified_tool_name(std::string_view name);

// The names one server's tools are offered under, in the order of `tools`:
// the qualified name when it is safe and fits `max_length`, else (or when
// two tools would share a name) its safe form. Nothing for a tool that
// another of the list already stands for: the same name listed twice, or,
// against all odds, two safe forms with the same hash (the smaller name
// keeps it).
std::vector<std::optional<std::string>> offered_tool_names(
    std::string_view server_id, const std::vector<ExternalMcpToolDefinition>& tools,
    std::size_t max_length);

// Whether the prefix of a parsed name stands for this server (in a
// qualified name or a safe one).
bool prefix_names_server(std::string_view prefix, std::string_view server_id);

// The server's own name of the tool a model called as `called` (whose
// parsed tool part is `parsed_tool`): the tool offered under that name, at
// either length, else the tool named exactly `parsed_tool`.
std::optional<std::string> tool_of_offered_name(std::string_view server_id,
                                                const std::vector<ExternalMcpToolDefinition>& tools,
                                                std::string_view called,
                                                std::string_view parsed_tool);

// The texts of a call result's content: text parts and text resources,
// empty ones dropped.
std::vector<std::string> extract_text_from_contents(const Json& content);

// The call's answer for the model: "content", "isError", "qualifiedToolName",
// "serverId", "structuredContent", "text" (the texts joined by line feeds)
// and "toolName", in that order.
Json normalize_call_tool_result(const std::string& server_id, const std::string& tool_name,
                                const std::string& qualified_tool_name, const Json& result);

}  // namespace velk::mcp
