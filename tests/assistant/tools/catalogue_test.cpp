// The catalogue as models see it: which tools a session is offered, the
// schemas' own wording, and dispatch-time validation against them; the
// router's naming and routing; the run-lived lists of the context.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "assistant/tools/context.h"
#include "assistant/tools/registry.h"
#include "assistant/tools/router.h"
#include "core/json.h"
#include "core/runtime.h"

namespace velk::assistant::tools {
namespace {

// Looks up a built-in and fails the test if there is none. The empty definition returned in that
// case is static, so the reference stays valid and the caller can go on without a null pointer.
const ToolDefinition& def(std::string_view name) {
  const auto* d = builtin_definition(name);
  EXPECT_NE(d, nullptr) << name;
  static const ToolDefinition none;
  return d ? *d : none;
}

// Keeps the order, so comparisons on the result also check the order in which tools are offered.
std::vector<std::string> names(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

WorkspaceAgentSummary roster_entry(std::string definition, bool is_default) {
  WorkspaceAgentSummary s;
  // Built before `definition` is moved away on the next line. Swapping the two would leave the id
  // without its name.
  s.id = "r-" + definition;
  s.agent_definition_id = std::move(definition);
  s.is_default = is_default;
  return s;
}

TEST(Catalogue, SessionsAreOfferedToolsByTheirContext) {
  ToolDefinition extra{"mcp__srv__x", "d", Json::object()};
  // Carries the name of a built-in on purpose. Extra tools are appended as they come, with no
  // removal of duplicates, so the first case expects `fs_read` twice.
  ToolDefinition clash{"fs_read", "d", Json::object()};
  struct Case {
    const char* what;
    SessionContext context;
    std::vector<ToolDefinition> extra;
    std::vector<std::string> expected;
  };
  // The fullest context; the other two are copies of it with parts taken away, so a difference in
  // the offered list comes from the fields they change.
  SessionContext manager;
  manager.automation_id = "m";
  manager.agent_workspace_id = "w";
  manager.execution.shell.mode = ShellAccessMode::Restricted;
  manager.execution.web.enabled = true;
  // The default agent is not the first entry and is listed twice: the whole roster has to be
  // searched, and the delegation tools still appear only once.
  manager.workspace_agents = {roster_entry("x", false), roster_entry("m", true),
                              roster_entry("m", true)};

  SessionContext not_default = manager;
  // The agent is in the roster but not as default, which costs it the three workspace tools and
  // `ask_user`. The file tools and `history_query` stay.
  not_default.workspace_agents = {roster_entry("m", false)};
  not_default.execution.shell.mode = ShellAccessMode::Off;
  not_default.execution.web.enabled = false;

  SessionContext no_automation = manager;
  // Without an automation id the roster can't match, and without a workspace the file, history and
  // shell tools go too, although the shell mode is still Restricted. What is left is the web pair,
  // offered even with its switch off.
  no_automation.automation_id.reset();
  no_automation.agent_workspace_id.reset();
  no_automation.execution.web.enabled = false;

  std::vector<Case> cases = {
      {"default agent with everything",
       manager,
       {extra, clash},
       {"workspace_listAgents", "workspace_assignTask", "workspace_getTaskResult", "ask_user",
        "fs_list", "fs_glob", "fs_read", "fs_write", "fs_request_grant", "history_query",
        "bash_exec", "web_search", "web_fetch", "mcp__srv__x", "fs_read"}},
      {"not the default agent, shell off, web off",
       not_default,
       {extra},
       {"fs_list", "fs_glob", "fs_read", "fs_write", "fs_request_grant", "history_query",
        "mcp__srv__x"}},
      {"no automation and no workspace: web whatever its switch",
       no_automation,
       {},
       {"web_search", "web_fetch"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(available_tools(c.context, c.extra)), c.expected) << c.what;
}

TEST(Catalogue, SchemasAreWrittenWithSortedKeysAndTheirOrderOfRequiredNames) {
  // `access` leads the properties because keys are sorted, though `path` is the first required
  // name below. A `required` list is an array and keeps the order it was written in.
  EXPECT_EQ(json::dump(def("fs_request_grant").input_schema).substr(0, 60),
            R"({"additionalProperties":false,"properties":{"access":{"descr)");
  EXPECT_EQ(json::dump(def("fs_request_grant").input_schema["required"]),
            R"(["path","access","reason"])");
  EXPECT_EQ(
      json::dump(def("ask_user").input_schema["$defs"]),
      R"({"AskUserOption":{"additionalProperties":false,"properties":{"description":{"default":null,"type":["string","null"]},"label":{"type":"string"}},"required":["label"],"type":"object"}})");
  // A schema with nothing required has no `required` key at all, not an empty list, so readers
  // must test for it first, as RowsAgreeWithTheirRecordsSchemasAndCatalogue does.
  EXPECT_FALSE(def("fs_list").input_schema.contains("required"));
  EXPECT_EQ(
      def("workspace_assignTask").input_schema["properties"]["workspaceAgentId"]["description"],
      "The target agent's workspace agent id, exactly as shown in the roster.\nA display name is "
      "rejected.");
  auto catalogue = names(builtin_catalogue());
  EXPECT_EQ(catalogue.size(), 13u);
  // The catalogue's order is not the order of offering: `history_query` closes the catalogue, but
  // a session sees it before the shell and web tools.
  EXPECT_EQ(catalogue.back(), "history_query");
  EXPECT_TRUE(def("bash_exec").description.ends_with("the default is 300000 (5 min)."));
}

// Every schema compiles and takes its own example; wrong types, missing
// required members, unknown members and values out of range are refused.
TEST(Catalogue, ValidationAcceptsExamplesAndRefusesTheRest) {
  struct Case {
    const char* tool;
    const char* params;
    const char* error_line;  // empty: valid
  };
  // Limits are tried on both sides where it matters: `maxRows` takes 1000 but neither 0 nor 1001,
  // `timeoutMs` takes 1800000 but not 1800001. A wrong type or value is reported at the member
  // itself, a missing or unknown member at the object around it, as with `/options/0` for an
  // option without its label.
  const std::vector<Case> cases = {
      {"workspace_listAgents", R"({"includeDisabled":true})", ""},
      {"workspace_listAgents", R"({"includeDisabled":"yes"})", "- at `/includeDisabled`:"},
      {"workspace_assignTask", R"({"workspaceAgentId":"a","title":"t","instructions":"i"})", ""},
      {"workspace_assignTask", R"({"workspaceAgentId":"a","title":"t"})", "- at `(root)`:"},
      {"workspace_getTaskResult", R"({"taskId":"t"})", ""},
      {"workspace_getTaskResult", R"({"taskId":1})", "- at `/taskId`:"},
      {"ask_user",
       R"({"question":"q","options":[{"label":"a","description":null}],"multiSelect":null,"context":"c"})",
       ""},
      {"ask_user", R"({"question":"q","options":[{"label":1}]})", "- at `/options/0/label`:"},
      {"ask_user", R"({"question":"q","options":[{"description":"d"}]})", "- at `/options/0`:"},
      {"fs_list", R"({})", ""},
      {"fs_list", R"({"path":".","extra":1})", "- at `(root)`:"},
      {"fs_list", R"({"limit":0})", "- at `/limit`:"},
      {"fs_glob", R"({"pattern":"**/*.md","limit":3})", ""},
      {"fs_glob", R"({"pattern":"*","path":"."})", "- at `(root)`:"},
      {"fs_read", R"({"path":"a","offset":0,"limit":1})", ""},
      {"fs_read", R"({})", "- at `(root)`:"},
      {"fs_read", R"({"path":"a","limit":1.5})", "- at `/limit`:"},
      {"fs_write", R"({"path":"a","content":"x","createParents":true})", ""},
      {"fs_write", R"({"path":"a","content":null})", "- at `/content`:"},
      {"fs_request_grant", R"({"path":"~/x","access":"read_only","reason":"r"})", ""},
      {"fs_request_grant", R"({"path":"~/x","access":"all","reason":"r"})", "- at `/access`:"},
      {"history_query", R"({"sql":"SELECT 1","maxRows":1000})", ""},
      {"history_query", R"({"sql":"SELECT 1","maxRows":0})", "- at `/maxRows`:"},
      {"history_query", R"({"sql":"SELECT 1","maxRows":1001})", "- at `/maxRows`:"},
      {"bash_exec", R"({"command":"ls","cwd":".","timeoutMs":1800000,"maxOutputChars":5})", ""},
      {"bash_exec", R"({"command":"ls","timeoutMs":1800001})", "- at `/timeoutMs`:"},
      {"web_search", R"({"query":"q","maxResults":20})", ""},
      {"web_search", R"({"query":"q","maxResults":21})", "- at `/maxResults`:"},
      {"web_fetch", R"({"url":"http://x","maxContentChars":1,"timeoutMs":1})", ""},
      {"web_fetch", R"([])", "- at `(root)`:"},
  };
  for (const auto& c : cases) {
    // Names without a validator pass validation unchecked, so without this line a missing
    // validator would make the valid rows succeed for the wrong reason.
    ASSERT_NE(registry::builtin_param_validator(c.tool), nullptr) << c.tool;
    auto error = router::validate_builtin_params(c.tool, *json::parse(c.params));
    if (std::string(c.error_line).empty()) {
      EXPECT_FALSE(error) << c.tool << " " << c.params << ": " << *error;
    } else {
      // Fatal, since the checks below dereference the error.
      ASSERT_TRUE(error) << c.tool << " " << c.params;
      EXPECT_TRUE(
          error->starts_with(std::string("Invalid parameters for tool `") + c.tool + "`:\n"))
          << *error;
      // The leading newline ties the match to the start of a line. The text after the path is left
      // open, because it is the validator's own message.
      EXPECT_NE(error->find(std::string("\n") + c.error_line + " "), std::string::npos)
          << c.tool << " " << c.params << ": " << *error;
    }
  }
}

TEST(Catalogue, ValidationFailureShowsThePrettySchema) {
  auto error = router::validate_builtin_params("fs_read", Json::object());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            "Invalid parameters for tool `fs_read`:\n"
            "- at `(root)`: Missing required property 'path'.\n"
            "The expected input schema is:\n" +
                json::dump_pretty(def("fs_read").input_schema));
  // A name outside the built-in table has no schema here, so even an array in place of an object
  // raises no error.
  EXPECT_FALSE(router::validate_builtin_params("mcp__x__y", Json::array()));
}

// The table is the catalogue: each row's record reads exactly the members
// its schema lists (and requires what the schema requires), its schema
// compiles, and its handler reads its arguments with the one text.
TEST(ToolTable, RowsAgreeWithTheirRecordsSchemasAndCatalogue) {
  const auto rows = builtin_tools();
  const auto& catalogue = builtin_catalogue();
  // Fatal, because the loop uses one index for both lists. Rows and catalogue must have the same
  // length and order.
  ASSERT_EQ(rows.size(), catalogue.size());
  // Empty on purpose: a handler has to reject bad arguments before it touches a database or the
  // application.
  AssistantDeps deps;
  SessionContext session;
  session.agent_workspace_id = "w";
  auto context =
      ToolExecutionContext::build("s", "r", "c", {}, session, std::nullopt, RunLists::create());
  std::vector<std::string> waiting;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::string name(row.name);
    EXPECT_EQ(catalogue[i].name, name);
    // Addresses are compared, not contents: each lookup must return the very entry of the table or
    // catalogue, so a second row of the same name would be caught.
    EXPECT_EQ(builtin_tool(name), &row);
    EXPECT_EQ(builtin_definition(name), &catalogue[i]);
    EXPECT_NE(registry::builtin_param_validator(name), nullptr) << name;

    const Json& schema = catalogue[i].input_schema;
    // Sets, so the record and the schema may list their members in different orders.
    std::set<std::string> properties, required, record_keys, record_required;
    for (const auto& [key, _] : schema["properties"].items()) properties.insert(key);
    if (schema.contains("required"))
      for (const auto& key : schema["required"]) required.insert(key.get<std::string>());
    for (const auto& f : row.record_fields()) {
      record_keys.insert(std::string(f.key));
      if (f.required) record_required.insert(std::string(f.key));
    }
    // A member added to the schema but not to the record, or the other way round, fails here. The
    // next line does the same for which members are required.
    EXPECT_EQ(record_keys, properties) << name;
    EXPECT_EQ(record_required, required) << name;

    // Calls the handler directly, past the router's validation, with a string where an object
    // belongs. Each handler must answer with the shared "Invalid <name> params: " opening.
    auto r = rt::block_on(row.handler(deps, context, row.name, Json("not an object")));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().starts_with("Invalid " + name + " params: ")) << r.error();
    if (row.waits_for_user) waiting.push_back(name);
  }
  // Listed in table order. A new tool that waits for the user must be added here.
  EXPECT_EQ(waiting, (std::vector<std::string>{"ask_user", "fs_request_grant", "bash_exec"}));
  // The full name decides: an external tool that merely ends in ask_user does not count as
  // waiting.
  EXPECT_FALSE(waits_for_user("mcp__srv__ask_user"));
}

TEST(Router, CanonicalNames) {
  // The `mcp__velk__` prefix goes first, then dots become underscores, but only in the `fs`,
  // `workspace` and `agent` families. So `mcp__velk__fs.read` turns into `fs.read` and then
  // `fs_read`, and `workspace.foo.bar` loses both dots, while `x.y` and the capitalised `Fs.read`
  // stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mcp__velk__fs.read", "fs_read"},
      {"fs.read", "fs_read"},
      {"mcp__velk__fs_read", "fs_read"},
      {"mcp__velk__workspace.getTaskResult", "workspace_getTaskResult"},
      {"workspace.foo.bar", "workspace_foo_bar"},
      {"x.y", "x.y"},
      {"agent.run", "agent_run"},
      {"", ""},
      {"Fs.read", "Fs.read"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(router::canonicalize_tool_name(in), out) << in;
}

// Routing without running a real tool: each name ends at the destination
// whose failure text it answers with.
TEST(Router, NamesReachTheirDestinations) {
  AssistantDeps deps;  // no application state: external calls answer at once
  // Has a workspace but no automation id, and leaves shell and web at their defaults, so several
  // built-ins are refused by the availability check.
  SessionContext session;
  session.agent_workspace_id = "w";
  auto context =
      ToolExecutionContext::build("s", "r", "c", {}, session, std::nullopt, RunLists::create());
  struct Case {
    const char* name;
    const char* params;
    const char* expected;
  };
  // Agent names get their fixed text whatever the parameters. `fs_` and `bash_run` are claimed as
  // local by their prefix and then not found. Built-ins not offered to the session are refused
  // before they run, so the loopback URL is never fetched. `workspace_x` is no built-in and goes
  // on to the external call, which stops for lack of application state.
  const std::vector<Case> cases = {
      {"agent.run", "{}",
       "Global agent tools are no longer available. Use workspace-local task delegation instead."},
      {"agent_run", "[1]",
       "Global agent tools are no longer available. Use workspace-local task delegation instead."},
      {"fs_", "{}", "Unknown local tool: fs_"},
      {"mcp__velk__bash_run", "{}", "Unknown local tool: bash_run"},
      {"web_fetch", R"({"url":"http://127.0.0.1/"})",
       "Tool `web_fetch` is not available to this session."},
      {"ask_user", R"({"question":"q"})", "Tool `ask_user` is not available to this session."},
      {"workspace.listAgents", "{}",
       "Tool `workspace_listAgents` is not available to this session."},
      {"history_query", R"({"sql":"SELECT 1"})",
       "history_query is unavailable because this session is not tied to an automation workspace"},
      {"workspace_x", "{}", "workspace_x failed: application state is unavailable"},
      {"mcp__velk__x", "{}", "x failed: application state is unavailable"},
  };
  for (const auto& c : cases) {
    auto r = rt::block_on(router::execute_tool(deps, context, c.name, *json::parse(c.params)));
    // Fatal, because reading the error of a successful result is undefined.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

TEST(Context, RunListsFollowTheirRules) {
  // One set of lists goes to both contexts, so what `a` adds `b` sees, and the reverse.
  auto lists = RunLists::create();
  auto a = ToolExecutionContext::build("s", "r", std::nullopt, {}, {}, std::nullopt, lists);
  auto b = ToolExecutionContext::build("s", "r", "c", {}, {}, std::nullopt, lists);  // same run

  a.add_session_grant({"/x", FilesystemPathAccess::ReadOnly, grant_origin::Manual{}});
  // Same path and same access as the grant above, so it is dropped although its origin differs,
  // and the first origin stays. Other access makes a separate grant, and so does `/x/`, since
  // paths are compared as written. Of the four, three remain.
  b.add_session_grant({"/x", FilesystemPathAccess::ReadOnly, grant_origin::CredentialsPreset{}});
  b.add_session_grant({"/x", FilesystemPathAccess::ReadWrite, std::nullopt});
  b.add_session_grant({"/x/", FilesystemPathAccess::ReadOnly, std::nullopt});
  auto grants = a.session_grants_snapshot();
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[0].origin, std::optional<GrantOrigin>(grant_origin::Manual{}));
  EXPECT_EQ(grants[2].path, "/x/");

  // Prefixes are trimmed before they are compared, so this and the next line store a single "git
  // log".
  a.add_session_allowed_command_prefix("  git log \t");
  b.add_session_allowed_command_prefix("git log");
  // A no-break space counts as blank too, so nothing is left after trimming and nothing is added,
  // as with the empty string below.
  a.add_session_allowed_command_prefix(" \u00a0 ");
  a.add_session_allowed_command_prefix("");
  // The blocked list is separate: the same prefix can stand in both, and adding it here does not
  // remove it from the allowed ones.
  a.add_session_blocked_command_prefix("git log");
  EXPECT_EQ(b.session_allowed_command_prefixes_snapshot(), std::vector<std::string>{"git log"});
  EXPECT_EQ(b.session_blocked_command_prefixes_snapshot(), std::vector<std::string>{"git log"});

  a.add_notice(RunNoticeKind::PathDenied, "one");
  b.add_notice(RunNoticeKind::CommandDenied, "two");
  // Hands over the notices of both contexts in the order they were added and empties the shared
  // list, so `b` finds nothing afterwards.
  auto notices = a.take_notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].message, "one");
  EXPECT_EQ(notices[1].kind, RunNoticeKind::CommandDenied);
  // A present-day time in seconds is around 1.7 billion, far below this bound of 1.6 trillion, so
  // a wrong unit would fail.
  EXPECT_GT(notices[0].timestamp, 1'600'000'000'000);  // milliseconds, not seconds
  EXPECT_TRUE(b.take_notices().empty());
  // Cut after 40 characters, just inside the next key's name, to keep the changing timestamp out
  // of the comparison.
  EXPECT_EQ(json::dump(json::to_value(notices[0])).substr(0, 40),
            R"({"kind":"path_denied","message":"one","t)");
}

}  // namespace
}  // namespace velk::assistant::tools
