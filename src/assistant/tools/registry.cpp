#include "assistant/tools/registry.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "assistant/tools/descriptions.h"
#include "core/log.h"

namespace velk::assistant::tools {

namespace {

constexpr std::string_view kTarget = "velk_lib::assistant::tools";

Json prop(std::string_view type) { return Json{{"type", type}}; }

Json prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json nullable(std::string_view type) { return Json::array({type, "null"}); }

// The hand-built form: exactly type, properties, required (when some are)
// and additionalProperties false.
Json object_schema(Json properties, std::vector<std::string> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = required;
  s["additionalProperties"] = false;
  return json::sorted(s);
}

ToolDefinition def(std::string name, const char* description, Json schema) {
  return ToolDefinition{std::move(name), description, std::move(schema)};
}

Json with_minimum(Json p, std::int64_t minimum) {
  p["minimum"] = minimum;
  return p;
}

Json with_range(Json p, std::int64_t minimum, std::int64_t maximum) {
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  return p;
}

}  // namespace

ToolDefinition workspace_list_agents_def() {
  Json include = Json{{"type", "boolean"}, {"default", false}};
  return def("workspace_listAgents", texts::kListAgents,
             object_schema(Json{{"includeDisabled", include}}, {}));
}

ToolDefinition workspace_assign_task_def() {
  return def("workspace_assignTask", texts::kAssignTask,
             object_schema(Json{{"workspaceAgentId", prop("string", texts::kWorkspaceAgentId)},
                                {"title", prop("string")},
                                {"instructions", prop("string")}},
                           {"workspaceAgentId", "title", "instructions"}));
}

ToolDefinition workspace_get_task_result_def() {
  return def("workspace_getTaskResult", texts::kGetTaskResult,
             object_schema(Json{{"taskId", prop("string")}}, {"taskId"}));
}

ToolDefinition ask_user_def() {
  Json option = Json::object();
  option["type"] = "object";
  option["properties"] = Json{{"label", prop("string")},
                              {"description", Json{{"type", nullable("string")}, {"default", nullptr}}}};
  option["required"] = Json::array({"label"});
  option["additionalProperties"] = false;

  Json props = Json::object();
  props["question"] = prop("string", texts::kAskQuestion);
  props["options"] = Json{{"type", nullable("array")},
                          {"items", Json{{"$ref", "#/$defs/AskUserOption"}}},
                          {"default", nullptr},
                          {"description", texts::kAskOptions}};
  props["multiSelect"] =
      Json{{"type", nullable("boolean")}, {"default", nullptr}, {"description", texts::kAskMultiSelect}};
  props["context"] =
      Json{{"type", nullable("string")}, {"default", nullptr}, {"description", texts::kAskContext}};

  Json s = Json::object();
  s["$defs"] = Json{{"AskUserOption", option}};
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["required"] = Json::array({"question"});
  s["additionalProperties"] = false;
  return def("ask_user", texts::kAskUser, json::sorted(s));
}

ToolDefinition fs_list_def() {
  return def("fs_list", texts::kFsList,
             object_schema(Json{{"path", prop("string")},
                                {"recursive", prop("boolean")},
                                {"limit", with_minimum(prop("integer"), 1)}},
                           {}));
}

ToolDefinition fs_glob_def() {
  return def("fs_glob", texts::kFsGlob,
             object_schema(Json{{"pattern", prop("string")}, {"limit", with_minimum(prop("integer"), 1)}},
                           {"pattern"}));
}

ToolDefinition fs_read_def() {
  return def("fs_read", texts::kFsRead,
             object_schema(Json{{"path", prop("string")},
                                {"offset", with_minimum(prop("integer"), 0)},
                                {"limit", with_minimum(prop("integer"), 1)}},
                           {"path"}));
}

ToolDefinition fs_write_def() {
  return def("fs_write", texts::kFsWrite,
             object_schema(Json{{"path", prop("string")},
                                {"content", prop("string")},
                                {"createParents", prop("boolean")}},
                           {"path", "content"}));
}

ToolDefinition fs_request_grant_def() {
  Json access = prop("string",
                     "Requested access level. Prefer read_only unless writes are genuinely needed.");
  access["enum"] = Json::array({"read_only", "read_write"});
  return def("fs_request_grant", texts::kFsRequestGrant,
             object_schema(Json{{"path", prop("string", "Absolute path or ~-prefixed path")},
                                {"access", access},
                                {"reason", prop("string",
                                                "Brief explanation shown to the user in the approval "
                                                "modal. Be specific about why you need this path for "
                                                "the current task.")}},
                           {"path", "access", "reason"}));
}

ToolDefinition history_query_def() {
  return def(
      "history_query", texts::kHistoryQuery,
      object_schema(
          Json{{"sql", prop("string",
                            "A single read-only SQL statement (SELECT/WITH/EXPLAIN/PRAGMA/VALUES) "
                            "against this workspace's data.sqlite.")},
               {"maxRows", with_range(prop("integer",
                                           "Maximum rows to return (default 100, max 1000). Page "
                                           "larger result sets with LIMIT/OFFSET."),
                                      1, 1000)}},
          {"sql"}));
}

ToolDefinition bash_exec_def() {
  return def("bash_exec", texts::kBashExec,
             object_schema(
                 Json{{"command", prop("string")},
                      {"cwd", prop("string")},
                      {"timeoutMs", with_range(prop("integer",
                                                    "Command timeout in milliseconds (default "
                                                    "300000, max 1800000)"),
                                               1, 1800000)},
                      {"maxOutputChars", with_minimum(prop("integer"), 1)}},
                 {"command"}));
}

ToolDefinition web_search_def() {
  return def("web_search", texts::kWebSearch,
             object_schema(Json{{"query", prop("string", "The search query")},
                                {"maxResults",
                                 with_range(prop("integer",
                                                 "Maximum number of results to return (default 10)"),
                                            1, 20)}},
                           {"query"}));
}

ToolDefinition web_fetch_def() {
  return def(
      "web_fetch", texts::kWebFetch,
      object_schema(
          Json{{"url", prop("string", "The URL to fetch")},
               {"maxContentChars",
                with_minimum(prop("integer", "Maximum characters of content to return (default 20000)"), 1)},
               {"timeoutMs",
                with_minimum(prop("integer", "Request timeout in milliseconds (default 15000)"), 1)}},
          {"url"}));
}

std::vector<ToolDefinition> builtin_catalogue() {
  std::vector<ToolDefinition> out;
  out.reserve(13);
  out.push_back(workspace_list_agents_def());
  out.push_back(workspace_assign_task_def());
  out.push_back(workspace_get_task_result_def());
  out.push_back(ask_user_def());
  out.push_back(fs_list_def());
  out.push_back(fs_glob_def());
  out.push_back(fs_read_def());
  out.push_back(fs_write_def());
  out.push_back(fs_request_grant_def());
  out.push_back(bash_exec_def());
  out.push_back(web_search_def());
  out.push_back(web_fetch_def());
  out.push_back(history_query_def());
  return out;
}

bool is_default_agent_session(const std::optional<std::string>& automation_id,
                              std::span<const WorkspaceAgentSummary> roster) {
  if (!automation_id) return false;
  for (const auto& entry : roster)
    if (entry.is_default && entry.agent_definition_id == *automation_id) return true;
  return false;
}

std::vector<ToolDefinition> available_tools(const SessionContext& context,
                                            std::span<const ToolDefinition> extra) {
  std::vector<ToolDefinition> out;
  if (is_default_agent_session(context.automation_id, context.workspace_agents)) {
    out.push_back(workspace_list_agents_def());
    out.push_back(workspace_assign_task_def());
    out.push_back(workspace_get_task_result_def());
    out.push_back(ask_user_def());
  }
  const bool filesystem = context.agent_workspace_id.has_value();
  if (filesystem) {
    out.push_back(fs_list_def());
    out.push_back(fs_glob_def());
    out.push_back(fs_read_def());
    out.push_back(fs_write_def());
    out.push_back(fs_request_grant_def());
    out.push_back(history_query_def());
    if (context.execution.shell.mode != ShellAccessMode::Off) out.push_back(bash_exec_def());
  }
  if (!filesystem || context.execution.web.enabled) {
    out.push_back(web_search_def());
    out.push_back(web_fetch_def());
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

namespace registry {

struct BuiltinParamValidator {
  Json input_schema;
  valijson::Schema schema;
};

namespace {

using Map = std::unordered_map<std::string, std::unique_ptr<BuiltinParamValidator>>;

// valijson reads nlohmann's default value type; ours keeps member order.
// Member order means nothing to validation, so a plain copy serves.
nlohmann::json plain(const Json& v) { return nlohmann::json::parse(json::dump(v)); }

const Map& validators() {
  static const Map map = [] {
    Map m;
    for (auto& d : builtin_catalogue()) {
      auto entry = std::make_unique<BuiltinParamValidator>();
      entry->input_schema = d.input_schema;
      try {
        nlohmann::json doc = plain(d.input_schema);
        valijson::SchemaParser parser;
        valijson::adapters::NlohmannJsonAdapter adapter(doc);
        parser.populateSchema(adapter, entry->schema);
        m.emplace(d.name, std::move(entry));
      } catch (const std::exception& e) {
        log::error(kTarget,
                   "Built-in tool input_schema failed to compile; dispatch-time validation "
                   "disabled for it",
                   {log::kv("tool", d.name), log::kv("error", std::string(e.what()))});
      }
    }
    return m;
  }();
  return map;
}

// valijson names a step "[key]" or "[index]" after "<root>".
std::string pointer_of(const std::vector<std::string>& context) {
  std::string out;
  for (const auto& step : context) {
    if (step == "<root>") continue;
    std::string_view s = step;
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    out += '/';
    for (char c : s) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
  }
  return out;
}

}  // namespace

const BuiltinParamValidator* builtin_param_validator(std::string_view name) {
  const auto& map = validators();
  auto it = map.find(std::string(name));
  return it == map.end() ? nullptr : it->second.get();
}

const Json& schema_of(const BuiltinParamValidator& validator) { return validator.input_schema; }

std::vector<Violation> violations(const BuiltinParamValidator& validator, const Json& params) {
  nlohmann::json doc = plain(params);
  valijson::adapters::NlohmannJsonAdapter adapter(doc);
  valijson::Validator v;
  valijson::ValidationResults results;
  std::vector<Violation> out;
  if (v.validate(validator.schema, adapter, &results)) return out;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) out.push_back({pointer_of(error.context), error.description});
  return out;
}

}  // namespace registry

}  // namespace velk::assistant::tools
