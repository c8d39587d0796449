/*
 * Keeps one constexpr table of tools, in which each row pairs a schema function with a handler
 * generated from a record type. Everything else is derived from it by position: a name resolves to
 * a row index, and that index also serves the catalogue, which is built in the same order.
 * Arguments meet two separate checks, the schema compiled by valijson and then the typed read
 * inside the handler, so a row's schema and record have to agree. Listing and refusal evaluate the
 * same offer rules, fed by facts taken from a session or from a call. The index map, catalogue and
 * validators are function-local statics, and building the validators builds the catalogue first.
 */
#include "assistant/tools/registry.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "assistant/tools/ask_user.h"
#include "assistant/tools/descriptions.h"
#include "assistant/tools/history_query.h"
#include "assistant/tools/local.h"
#include "assistant/tools/local_files.h"
#include "assistant/tools/local_grant.h"
#include "assistant/tools/local_shell.h"
#include "assistant/tools/web_fetch.h"
#include "assistant/tools/web_search.h"
#include "assistant/tools/workspace_tasks.h"
#include "core/log.h"
#include "core/try.h"

namespace velk::assistant::tools {

namespace {

constexpr std::string_view kRegistryTarget = "velk_lib::assistant::tools";

Json prop(std::string_view type) { return Json{{"type", type}}; }

Json prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// The type written as a list, so nullable("string") gives ["string","null"] and an explicit null
// passes as well as a string.
Json nullable(std::string_view type) { return Json::array({type, "null"}); }

// The hand-built form: exactly type, properties, required (when some are)
// and additionalProperties false.
Json object_schema(Json properties, std::vector<std::string> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = required;
  // A misspelled or invented argument becomes a violation instead of being silently ignored.
  s["additionalProperties"] = false;
  // Json keeps members in insertion order, so sorting makes the schema's text independent of the
  // order in which the properties are written here.
  return json::sorted(s);
}

// Takes the property by value and returns the changed copy, so it can wrap a prop() call in place.
// The bound is inclusive: a minimum of 1 accepts 1 and rejects 0.
Json with_minimum(Json p, std::int64_t minimum) {
  p["minimum"] = minimum;
  return p;
}

Json with_range(Json p, std::int64_t minimum, std::int64_t maximum) {
  p["minimum"] = minimum;
  p["maximum"] = maximum;
  return p;
}

Json workspace_list_agents_schema() {
  // The default only informs the reader of the schema. Validation runs on a copy of the arguments
  // and fills nothing in, so an omitted member is still absent when the record is read.
  Json include = Json{{"type", "boolean"}, {"default", false}};
  return object_schema(Json{{"includeDisabled", include}}, {});
}

Json workspace_assign_task_schema() {
  return object_schema(Json{{"workspaceAgentId", prop("string", texts::kWorkspaceAgentId)},
                            {"title", prop("string")},
                            {"instructions", prop("string")}},
                       {"workspaceAgentId", "title", "instructions"});
}

Json workspace_get_task_result_schema() {
  return object_schema(Json{{"taskId", prop("string")}}, {"taskId"});
}

// Assembled by hand because it needs a $defs section, which object_schema has no place for; it
// must therefore set additionalProperties and sort its keys itself.
Json ask_user_schema() {
  Json option = Json::object();
  option["type"] = "object";
  option["properties"] =
      Json{{"label", prop("string")},
           {"description", Json{{"type", nullable("string")}, {"default", nullptr}}}};
  option["required"] = Json::array({"label"});
  option["additionalProperties"] = false;

  Json props = Json::object();
  props["question"] = prop("string", texts::kAskQuestion);
  // The $ref resolves against the key stored in $defs further down, so the two spellings have to
  // change together. The items rule applies only to an array, which leaves null valid as a way to
  // offer no options.
  props["options"] = Json{{"type", nullable("array")},
                          {"items", Json{{"$ref", "#/$defs/AskUserOption"}}},
                          {"default", nullptr},
                          {"description", texts::kAskOptions}};
  props["multiSelect"] = Json{
      {"type", nullable("boolean")}, {"default", nullptr}, {"description", texts::kAskMultiSelect}};
  props["context"] =
      Json{{"type", nullable("string")}, {"default", nullptr}, {"description", texts::kAskContext}};

  Json s = Json::object();
  s["$defs"] = Json{{"AskUserOption", option}};
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["required"] = Json::array({"question"});
  s["additionalProperties"] = false;
  return json::sorted(s);
}

// Nothing is required, so an empty argument object is valid.
Json fs_list_schema() {
  return object_schema(Json{{"path", prop("string")},
                            {"recursive", prop("boolean")},
                            {"limit", with_minimum(prop("integer"), 1)}},
                       {});
}

Json fs_glob_schema() {
  return object_schema(
      Json{{"pattern", prop("string")}, {"limit", with_minimum(prop("integer"), 1)}}, {"pattern"});
}

// The two bounds differ on purpose of meaning: offset 0 is accepted as a position, while limit 0
// is rejected.
Json fs_read_schema() {
  return object_schema(Json{{"path", prop("string")},
                            {"offset", with_minimum(prop("integer"), 0)},
                            {"limit", with_minimum(prop("integer"), 1)}},
                       {"path"});
}

Json fs_write_schema() {
  return object_schema(Json{{"path", prop("string")},
                            {"content", prop("string")},
                            {"createParents", prop("boolean")}},
                       {"path", "content"});
}

Json fs_request_grant_schema() {
  Json access = prop(
      "string", "Requested access level. Prefer read_only unless writes are genuinely needed.");
  // Only these two exact strings pass validation; any other spelling is answered with a violation
  // before the handler runs.
  access["enum"] = Json::array({"read_only", "read_write"});
  return object_schema(Json{{"path", prop("string", "Absolute path or ~-prefixed path")},
                            {"access", access},
                            {"reason", prop("string",
                                            "Brief explanation shown to the user in the approval "
                                            "modal. Be specific about why you need this path for "
                                            "the current task.")}},
                       {"path", "access", "reason"});
}

// The limit of 1000 stands both in the description and in the enforced range, and the two have to
// be changed together. A maxRows of 1001 is reported as a violation, not reduced to 1000.
Json history_query_schema() {
  return object_schema(
      Json{{"sql", prop("string",
                        "A single read-only SQL statement (SELECT/WITH/EXPLAIN/PRAGMA/VALUES) "
                        "against this workspace's data.sqlite.")},
           {"maxRows", with_range(prop("integer",
                                       "Maximum rows to return (default 100, max 1000). Page "
                                       "larger result sets with LIMIT/OFFSET."),
                                  1, 1000)}},
      {"sql"});
}

// The timeout range ends at 1800000 ms, which is 30 minutes; the default of 300000 ms, 5 minutes,
// appears only in the prose and is not set by this schema.
Json bash_exec_schema() {
  return object_schema(
      Json{{"command", prop("string")},
           {"cwd", prop("string")},
           {"timeoutMs", with_range(prop("integer",
                                         "Command timeout in milliseconds (default "
                                         "300000, max 1800000)"),
                                    1, 1800000)},
           {"maxOutputChars", with_minimum(prop("integer"), 1)}},
      {"command"});
}

Json web_search_schema() {
  return object_schema(
      Json{
          {"query", prop("string", "The search query")},
          {"maxResults",
           with_range(prop("integer", "Maximum number of results to return (default 10)"), 1, 20)}},
      {"query"});
}

Json web_fetch_schema() {
  return object_schema(
      Json{{"url", prop("string", "The URL to fetch")},
           {"maxContentChars",
            with_minimum(prop("integer", "Maximum characters of content to return (default 20000)"),
                         1)},
           {"timeoutMs",
            with_minimum(prop("integer", "Request timeout in milliseconds (default 15000)"), 1)}},
      {"url"});
}

// The one reader of a tool's arguments: a record that does not read answers
// "Invalid <tool> params: <what is wrong>".
template <class P>
std::expected<P, std::string> read_params(std::string_view tool, const Json& params) {
  // For a tool whose schema did not compile this is the only check of the arguments, since the
  // router then skips validation.
  VELK_TRY_FMT(P p, json::from_value<P>(params), "Invalid {} params", tool);
  return p;
}

// The handler of a row: the arguments read into P, then F called with what
// it takes of the call.
template <class P, auto F>
ToolResult run(const AssistantDeps& deps, const ToolExecutionContext& context,
               std::string_view name, Json params) {
  // The coroutine owns params and p, but deps, context and name only refer to the caller's
  // objects, which must stay alive until the call has finished.
  VELK_CO_TRY(P p, read_params<P>(name, params));
  using Fn = decltype(F);
  // The branches run from the longest parameter list to the shortest and the first that F accepts
  // is compiled, so a handler declares just the parts of the call it uses. One taking (const
  // ToolExecutionContext&, P), for example, falls through to the fourth branch.
  if constexpr (std::is_invocable_v<Fn, const AssistantDeps&, const ToolExecutionContext&,
                                    std::string_view, P>) {
    auto r = co_await F(deps, context, name, std::move(p));
    co_return r;
  } else if constexpr (std::is_invocable_v<Fn, const AssistantDeps&, const ToolExecutionContext&,
                                           P>) {
    auto r = co_await F(deps, context, std::move(p));
    co_return r;
  } else if constexpr (std::is_invocable_v<Fn, const ToolExecutionContext&, std::string_view, P>) {
    auto r = co_await F(context, name, std::move(p));
    co_return r;
  } else if constexpr (std::is_invocable_v<Fn, const ToolExecutionContext&, P>) {
    auto r = co_await F(context, std::move(p));
    co_return r;
  } else {
    // The condition depends on the template arguments, so it fires only for a handler that no
    // branch above fits, and states the rule in place of a long template error.
    static_assert(std::is_invocable_v<Fn, P>, "a tool handler takes its record last");
    auto r = co_await F(std::move(p));
    co_return r;
  }
}

// Unpacks the record's tuple of field descriptors into a list, in the order the record declares
// them. Any presence other than Required is reported as not required.
template <class P>
std::vector<RecordField> record_fields() {
  return std::apply(
      [](const auto&... f) {
        return std::vector<RecordField>{
            RecordField{f.key, f.presence == json::Presence::Required}...};
      },
      json::Record<P>::fields);
}

// One P instantiates both the handler and the field list, so a row cannot describe a different
// record from the one it reads. The schema comes as a separate pointer, and nothing at compile
// time ties it to P.
template <class P, auto F>
constexpr BuiltinTool tool(std::string_view name, const char* description, Json (*schema)(),
                           ToolOffer offer, bool waits_for_user = false) {
  return {name, description, schema, offer, &run<P, F>, &record_fields<P>, waits_for_user};
}

// Gives a name to the last argument of a row, which would otherwise be a bare true.
constexpr bool kWaits = true;

// The table: every built-in tool, in catalogue order.
constexpr BuiltinTool kTools[] = {
    tool<ListWorkspaceAgentsParams, &workspace_tasks::list_agents>(
        "workspace_listAgents", texts::kListAgents, &workspace_list_agents_schema,
        ToolOffer::Manager),
    tool<AssignWorkspaceTaskParams, &workspace_tasks::assign_task>(
        "workspace_assignTask", texts::kAssignTask, &workspace_assign_task_schema,
        ToolOffer::Manager),
    tool<GetWorkspaceTaskResultParams, &workspace_tasks::get_task_result>(
        "workspace_getTaskResult", texts::kGetTaskResult, &workspace_get_task_result_schema,
        ToolOffer::Manager),
    tool<AskUserParams, &ask_user::execute>("ask_user", texts::kAskUser, &ask_user_schema,
                                            ToolOffer::Manager, kWaits),
    tool<FsListParams, &local::execute_fs_list>("fs_list", texts::kFsList, &fs_list_schema,
                                                ToolOffer::Filesystem),
    tool<FsGlobParams, &local::execute_fs_glob>("fs_glob", texts::kFsGlob, &fs_glob_schema,
                                                ToolOffer::Filesystem),
    tool<FsReadParams, &local::execute_fs_read>("fs_read", texts::kFsRead, &fs_read_schema,
                                                ToolOffer::Filesystem),
    tool<FsWriteParams, &local::execute_fs_write>("fs_write", texts::kFsWrite, &fs_write_schema,
                                                  ToolOffer::Filesystem),
    tool<FsRequestGrantParams, &local::execute_fs_request_grant>(
        "fs_request_grant", texts::kFsRequestGrant, &fs_request_grant_schema, ToolOffer::Filesystem,
        kWaits),
    tool<BashExecParams, &local::execute_bash_exec>("bash_exec", texts::kBashExec,
                                                    &bash_exec_schema, ToolOffer::Shell, kWaits),
    tool<WebSearchParams, &local::execute_web_search>("web_search", texts::kWebSearch,
                                                      &web_search_schema, ToolOffer::Web),
    tool<WebFetchParams, &local::execute_web_fetch>("web_fetch", texts::kWebFetch,
                                                    &web_fetch_schema, ToolOffer::Web),
    tool<HistoryQueryParams, &history_query::execute>("history_query", texts::kHistoryQuery,
                                                      &history_query_schema, ToolOffer::Filesystem),
};

// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kTools) == 13);

// A name is written canonically (the router rewrites dotted forms and strips
// the own server's prefix before it looks a row up) and only once.
constexpr bool names_are_canonical_and_unique() {
  for (std::size_t i = 0; i < std::size(kTools); ++i) {
    const auto name = kTools[i].name;
    // A row named "fs.list" could never be reached, because the called name has already become
    // "fs_list" when the lookup happens.
    if (name.empty() || name.find('.') != std::string_view::npos || name.starts_with("mcp__"))
      return false;
    // Comparing each row with the earlier ones covers every pair once. A repeated name would
    // otherwise go unnoticed, as the index map keeps just the first row it is given.
    for (std::size_t j = 0; j < i; ++j)
      if (kTools[j].name == name) return false;
  }
  return true;
}
static_assert(names_are_canonical_and_unique(), "a tool's name is canonical and unique");

// Because this holds at compile time, the code that calls a row's schema or handler does not test
// the pointers again.
constexpr bool rows_are_complete() {
  for (const auto& t : kTools)
    if (!t.description || !t.schema || !t.handler || !t.record_fields) return false;
  return true;
}
static_assert(rows_are_complete(),
              "every tool has a description, a schema, a handler and a record");

// What the offer rules read of a session, from either its stored context or
// a call's context.
struct OfferFacts {
  bool default_agent;
  bool agent_workspace;
  bool shell;
  bool web;
};

// A template because the two contexts are different types that share only member names; a type
// used here needs automation_id, workspace_agents, agent_workspace_id and execution. Any shell
// mode other than Off counts as the shell being on.
template <class C>
OfferFacts facts_of(const C& c) {
  return {is_default_agent_session(c.automation_id, c.workspace_agents),
          c.agent_workspace_id.has_value(), c.execution.shell.mode != ShellAccessMode::Off,
          c.execution.web.enabled};
}

struct OfferRule {
  ToolOffer offer;
  // A plain function pointer: the captureless lambdas below convert to it, which lets the rules
  // form a constexpr array.
  bool (*offered)(const OfferFacts&);
  // The tools under it answer a session that is not offered them with their
  // own sentence; the router lets the call through.
  bool checked_by_the_tools;
};

// In the order of ToolOffer, which is the order a session's tools are listed.
constexpr OfferRule kOfferRules[] = {
    {ToolOffer::Manager, [](const OfferFacts& f) { return f.default_agent; }, false},
    {ToolOffer::Filesystem, [](const OfferFacts& f) { return f.agent_workspace; }, true},
    {ToolOffer::Shell, [](const OfferFacts& f) { return f.agent_workspace && f.shell; }, true},
    {ToolOffer::Web, [](const OfferFacts& f) { return !f.agent_workspace || f.web; }, false},
};

// rule_of uses the enum's value as an array index, so rules listed in another order would apply
// one group's condition to another group's tools.
constexpr bool rules_follow_their_enum() {
  for (std::size_t i = 0; i < std::size(kOfferRules); ++i)
    if (static_cast<std::size_t>(kOfferRules[i].offer) != i) return false;
  return true;
}
static_assert(rules_follow_their_enum(), "the offer rules are listed in ToolOffer's order");

const OfferRule& rule_of(ToolOffer offer) { return kOfferRules[static_cast<std::size_t>(offer)]; }

// Answers the table's size for an unknown name, so callers compare the result with
// std::size(kTools) before using it as an index.
std::size_t row_index(std::string_view name) {
  static const auto map = [] {
    // The keys are views of the string literals in kTools, which last as long as the program, so
    // nothing is copied.
    std::unordered_map<std::string_view, std::size_t> m;
    for (std::size_t i = 0; i < std::size(kTools); ++i) m.emplace(kTools[i].name, i);
    return m;
  }();
  auto it = map.find(name);
  return it == map.end() ? std::size(kTools) : it->second;
}

}  // namespace

std::span<const BuiltinTool> builtin_tools() { return kTools; }

// The pointer leads into the static table and so stays valid for the life of the process.
const BuiltinTool* builtin_tool(std::string_view name) {
  const auto i = row_index(name);
  return i < std::size(kTools) ? &kTools[i] : nullptr;
}

// Runs each schema function once and keeps the result. Definitions are pushed in table order
// without skipping a row, which is what lets builtin_definition and available_tools use a row's
// index here.
const std::vector<ToolDefinition>& builtin_catalogue() {
  static const std::vector<ToolDefinition> catalogue = [] {
    std::vector<ToolDefinition> out;
    out.reserve(std::size(kTools));
    for (const auto& t : kTools) out.push_back({std::string(t.name), t.description, t.schema()});
    return out;
  }();
  return catalogue;
}

const ToolDefinition* builtin_definition(std::string_view name) {
  const auto i = row_index(name);
  return i < std::size(kTools) ? &builtin_catalogue()[i] : nullptr;
}

bool is_default_agent_session(const std::optional<std::string>& automation_id,
                              std::span<const WorkspaceAgentSummary> roster) {
  // Without an automation id the session matches no agent, even when the roster has a default one.
  if (!automation_id) return false;
  // Both conditions must hold for the same entry. With A as the default and B as an ordinary
  // agent, a session running B gets false although a default exists.
  for (const auto& entry : roster)
    if (entry.is_default && entry.agent_definition_id == *automation_id) return true;
  return false;
}

// The outer loop over rules does the grouping and the inner loop keeps table order within a group.
// Take an agent workspace with shell and web off and an agent that is not the default: only the
// Filesystem rule holds, giving the five fs_ tools and then history_query. With the shell on,
// bash_exec follows history_query, although the table has it earlier.
std::vector<ToolDefinition> available_tools(const SessionContext& context,
                                            std::span<const ToolDefinition> extra) {
  const auto facts = facts_of(context);
  const auto& catalogue = builtin_catalogue();
  std::vector<ToolDefinition> out;
  for (const auto& rule : kOfferRules) {
    if (!rule.offered(facts)) continue;
    for (std::size_t i = 0; i < std::size(kTools); ++i)
      if (kTools[i].offer == rule.offer) out.push_back(catalogue[i]);
  }
  // The extra tools are appended as they come; no offer rule is applied to them.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool refused_to_session(const BuiltinTool& tool, const ToolExecutionContext& context) {
  const auto& rule = rule_of(tool.offer);
  // With an agent workspace and the web off, web_fetch is refused here. fs_read without an agent
  // workspace is not, because its rule leaves the answer to the tool itself.
  return !rule.checked_by_the_tools && !rule.offered(facts_of(context));
}

bool waits_for_user(std::string_view name) {
  const auto* t = builtin_tool(name);
  return t && t->waits_for_user;
}

namespace registry {

// Declared but not defined in the header, which keeps valijson out of the files that include it.
// The source schema is kept beside the compiled one so that schema_of can return it for error
// messages.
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
      // The try block covers one tool at a time, so a schema that fails costs that tool its
      // validator and the loop goes on with the rest.
      try {
        nlohmann::json doc = plain(d.input_schema);
        valijson::SchemaParser parser;
        // The adapter reads doc in place rather than copying it, so doc must outlive it.
        valijson::adapters::NlohmannJsonAdapter adapter(doc);
        parser.populateSchema(adapter, entry->schema);
        // Reached only after the schema has compiled, so the map never holds a half-filled entry.
        // A tool that failed is simply absent, and its lookup gives null.
        m.emplace(d.name, std::move(entry));
      } catch (const std::exception& e) {
        log::error(kRegistryTarget,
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
    // The length test keeps a lone "[" from being stripped and the subtraction from wrapping below
    // zero.
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    out += '/';
    // Escaping one character at a time keeps the "~" of an inserted "~1" from being escaped again:
    // the key "a/b" gives "/a~1b".
    for (char c : s) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
  }
  return out;
}

}  // namespace

const BuiltinParamValidator* builtin_param_validator(std::string_view name) {
  const auto& map = validators();
  // The map is keyed by std::string with the default hash, so a string_view has to be copied for
  // the lookup.
  auto it = map.find(std::string(name));
  return it == map.end() ? nullptr : it->second.get();
}

const Json& schema_of(const BuiltinParamValidator& validator) { return validator.input_schema; }

// An empty result means the arguments are valid. The caller's params stay untouched, since both
// the conversion and the validation work on a copy.
std::vector<Violation> violations(const BuiltinParamValidator& validator, const Json& params) {
  nlohmann::json doc = plain(params);
  valijson::adapters::NlohmannJsonAdapter adapter(doc);
  valijson::Validator v;
  valijson::ValidationResults results;
  std::vector<Violation> out;
  // Passing a results object makes valijson go on after the first failure, so one answer can list
  // everything that is wrong.
  if (v.validate(validator.schema, adapter, &results)) return out;
  // Reused for each popError call, which removes one stored error and returns false once none is
  // left.
  valijson::ValidationResults::Error error;
  while (results.popError(error)) out.push_back({pointer_of(error.context), error.description});
  return out;
}

}  // namespace registry

}  // namespace velk::assistant::tools
