/*
 * Runs the commands that list, create, change and delete a workspace's agents, and those that find
 * or make the session of its manager. The three suites are one fixture under different names:
 * create() makes a workspace, ok() and err() run a command for its answer or its error, and load()
 * reads the configuration back. Many tests change a loaded configuration, save it directly and
 * then run a command, which has to work from the file as it now stands. The session tests also
 * write rows through sql(). What ties the suites together is default_agent_id: it decides who is
 * listed first as manager, whose session is opened and who receives the MCP selection.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/ids.h"
#include "workspace_commands_fixture.h"
#include "workspaces/roster.h"
#include "workspaces/workspace.h"

namespace velk::testing {
namespace {

namespace ws = workspaces;
using WorkspaceRoster = WorkspaceCommandsTest;
using RosterCommands = WorkspaceCommandsTest;
using SessionBinding = WorkspaceCommandsTest;

// An enabled agent with both timestamps set to `created_at` and the rest left at its defaults. The
// tests pass small numbers where they need a fixed order by age.
WorkspaceAgent member(std::string id, std::string name, std::int64_t created_at) {
  WorkspaceAgent a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.enabled = true;
  a.created_at = a.updated_at = created_at;
  return a;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the members.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["id"].get<std::string>());
  return out;
}

// For comparing a file before and after a command, byte by byte. The file must exist, as a failed
// read is not handled.
std::string text_of(const std::string& path) { return *files::read(path); }

// ---- the roster -----------------------------------------------------------

TEST_F(WorkspaceRoster, ManagerFirstThenByCreationTimeWithBlankTextsLeftOut) {
  const std::string id = create();
  WorkspaceConfig config = load(id);
  const std::string manager = config.default_agent_id;
  config.agents[0].created_at = 500;  // the newest, still first
  auto blank = member("blank", " \t", 100);
  blank.description = "\n  ";
  blank.enabled = false;
  // The flag beside each id means switched off, so "on" with false is the one that the roster
  // shows as selected.
  blank.selected_mcp_servers = {{"on", false}, {"off", true}};
  // Added out of order on purpose: 300, 100, 200, 200. By creation time "blank" comes first and
  // "late" last, and the two agents of the same age keep their order in the file.
  config.agents.push_back(member("late", "Late", 300));
  config.agents.push_back(blank);
  config.agents.push_back(member("tie-a", "A", 200));
  config.agents.push_back(member("tie-b", "B", 200));
  ASSERT_TRUE(config::workspace_config::save(root(id), config));

  // With a single workspace, "default" names it; the workspaceId in the answer is the real id.
  const Json roster = ok("workspace_list_agents", {{"workspaceId", "default"}});
  EXPECT_EQ(ids_of(roster), (std::vector<std::string>{manager, "blank", "tie-a", "tie-b", "late"}));
  EXPECT_EQ(roster[0]["role"], "manager");
  EXPECT_EQ(roster[0]["isDefault"], true);
  EXPECT_EQ(roster[0]["workspaceId"], id);
  const Json& b = roster[1];
  EXPECT_EQ(b["role"], "member");
  // With a blank name the id is shown in its place, while the name and description themselves are
  // left out instead of being sent empty.
  EXPECT_EQ(b["displayName"], "blank");
  EXPECT_FALSE(b.contains("agentName"));
  EXPECT_FALSE(b.contains("agentDescription"));
  EXPECT_EQ(b["enabled"], false);
  EXPECT_EQ(b["selectedMcpServerIds"], Json::parse(R"(["on"])"));
  // The agent "tie-a" has a name but no description, so agentName is among its keys and
  // agentDescription is not. The order of the keys is checked too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : roster[2].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "workspaceId", "agentDefinitionId", "displayName", "role", "enabled",
                      "isDefault", "agentName", "providerConnectionIds", "skillIds",
                      "selectedMcpServerIds", "execution", "createdAt", "updatedAt"}));

  // Without a manager every agent is a member, by creation time alone.
  config.default_agent_id = "gone";
  ASSERT_TRUE(config::workspace_config::save(root(id), config));
  const Json members = ok("workspace_list_agents", {{"workspaceId", id}});
  // The former manager was given the creation time 500 above, so without its role it drops from
  // first to last.
  EXPECT_EQ(ids_of(members),
            (std::vector<std::string>{"blank", "tie-a", "tie-b", "late", manager}));
  for (const auto& e : members) EXPECT_EQ(e["role"], "member");
  // The call itself succeeds and holds an empty value: having no manager is an answer, not an
  // error.
  EXPECT_EQ(*ws::resolve_workspace_manager_agent(state(), id), std::nullopt);
}

TEST_F(WorkspaceRoster, SettingTheDefaultAgent) {
  const std::string id = create();
  WorkspaceConfig config = load(id);
  const std::string former = config.default_agent_id;
  // Newer than the manager, so when it is listed first later on, that comes from its new role and
  // not from its age.
  auto off = member("off", "Off", config.created_at + 1);
  off.enabled = false;
  config.agents.insert(config.agents.begin(), off);
  ASSERT_TRUE(config::workspace_config::save(root(id), config));
  const std::string before = text_of(config::workspace_config::config_path(root(id)));

  // Ids are matched exactly: " off" is not trimmed into the agent that exists, and the error
  // repeats it with its blank.
  for (const char* unknown : {"nobody", " off"}) {
    EXPECT_EQ(
        err("workspace_set_default_agent", {{"workspaceId", id}, {"workspaceAgentId", unknown}}),
        std::string("Workspace agent assignment not found: ") + unknown);
  }
  // Equal text means that the refused calls did not save at all, since even a new timestamp would
  // show.
  EXPECT_EQ(text_of(config::workspace_config::config_path(root(id))), before);

  // An agent that is switched off may become the default, and it stays switched off.
  ok("workspace_set_default_agent", {{"workspaceId", "default"}, {"workspaceAgentId", "off"}});
  const auto after = load(id);
  EXPECT_EQ(after.default_agent_id, "off");
  EXPECT_FALSE(after.find_agent("off")->enabled);
  const Json roster = ok("workspace_list_agents", {{"workspaceId", id}});
  EXPECT_EQ(ids_of(roster), (std::vector<std::string>{"off", former}));
  EXPECT_EQ(roster[1]["role"], "member");
  // The index keeps its own copy of the default agent's id, which has to follow the file. The
  // entry is copied out inside the read, so it can be used after the callback has returned.
  auto locator =
      state().workspace_index->read([&](const WorkspaceIndex& i) { return *i.locator(id); });
  EXPECT_EQ(locator->default_agent_id, "off");

  // Naming the current default again still saves.
  ok("workspace_set_default_agent", {{"workspaceId", id}, {"workspaceAgentId", "off"}});
  // Not strictly greater, because two saves can fall on the same clock value.
  EXPECT_GE(load(id).updated_at, after.updated_at);

  // Only the lower-case word stands for the workspace; any other spelling is looked up as an id.
  EXPECT_EQ(err("workspace_list_agents", {{"workspaceId", "Default"}}),
            "Workspace not found: Default");
}

// ---- the roster commands ----------------------------------------------------

TEST_F(RosterCommands, CreateUpdateDeleteRoundTripInTheFile) {
  const std::string id = create();
  const Json made =
      ok("workspace_create_agent", {{"request", {{"workspaceId", id}, {"name", "Researcher"}}}});
  const std::string agent = made["id"].get<std::string>();
  // No id was sent, so the command makes one, and it has to be a UUID.
  EXPECT_TRUE(parse_uuid(agent));
  std::vector<std::string> keys;
  for (const auto& [k, v] : made.items()) keys.push_back(k);
  // The create command answers with the agent's record, not with a roster entry: it has `name` and
  // a description even when none was given, where the roster has displayName and role.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspaceId", "name", "description",
                                            "selectedSkillIds", "selectedMcpServerIds",
                                            "providerConnectionIds", "execution", "enabled",
                                            "isDefault", "createdAt", "updatedAt"}));
  EXPECT_EQ(made["enabled"], true);
  EXPECT_EQ(made["isDefault"], false);
  auto config = load(id);
  // The other one is the manager, which create() brings along at index 0.
  ASSERT_EQ(config.agents.size(), 2u);
  EXPECT_EQ(config.agents[1].id, agent);
  EXPECT_EQ(config.agents[1].execution, ExecutionCapabilityConfig::defaults());
  // The agent's two timestamps and the configuration's are one and the same value, so a change
  // reads as one moment.
  EXPECT_EQ(config.agents[1].created_at, config.updated_at);
  EXPECT_EQ(config.agents[1].updated_at, config.updated_at);

  // Updating: a server switched off stays off when still selected.
  config.agents[1].selected_mcp_servers = {{"kept-off", true}, {"dropped", false}};
  ASSERT_TRUE(config::workspace_config::save(root(id), config));
  // An update carries the complete record. The empty name is stored as it is, not refused or
  // replaced by a default.
  Json update = {{"workspaceId", id},
                 {"agentId", agent},
                 {"name", ""},
                 {"description", "d"},
                 {"selectedSkillIds", {"nowhere:skill"}},
                 {"selectedMcpServerIds", {"kept-off", "new"}},
                 {"providerConnectionIds", {"p"}},
                 {"execution", json::to_value(ExecutionCapabilityConfig::defaults())},
                 {"enabled", false}};
  const Json updated = ok("workspace_update_agent", {{"request", update}});
  // Lists the server that is switched off as well, unlike the roster, which leaves such servers
  // out.
  EXPECT_EQ(updated["selectedMcpServerIds"], Json::parse(R"(["kept-off","new"])"));
  config = load(id);
  const WorkspaceAgent& a = *config.find_agent(agent);
  EXPECT_EQ(a.name, "");
  EXPECT_FALSE(a.enabled);
  // "kept-off" was stored as switched off and is still selected, so its flag survives. "new" had
  // no entry and starts switched on. "dropped" was not sent and is gone.
  EXPECT_EQ(a.selected_mcp_servers, (std::vector<McpRef>{{"kept-off", true}, {"new", false}}));
  // The id is stored whole as a personal skill, although nothing in this test provides a skill of
  // that name.
  EXPECT_EQ(a.selected_skills, std::vector<SkillRef>{skill_ref::Personal{"nowhere:skill"}});
  EXPECT_EQ(a.updated_at, config.updated_at);

  ok("workspace_set_agent_enabled",
     {{"request", {{"workspaceId", id}, {"agentId", agent}, {"enabled", true}}}});
  EXPECT_TRUE(load(id).find_agent(agent)->enabled);
  EXPECT_EQ(ok("workspace_get_agent", {{"workspaceId", id}, {"agentId", agent}})["description"],
            "d");

  EXPECT_EQ(ok("workspace_delete_agent", {{"workspaceId", id}, {"agentId", agent}}), Json(nullptr));
  EXPECT_EQ(load(id).agents.size(), 1u);
  // Reading an agent that is gone answers null, whereas deleting or changing one that does not
  // exist is an error.
  EXPECT_EQ(ok("workspace_get_agent", {{"workspaceId", id}, {"agentId", agent}}), Json(nullptr));
}

TEST_F(RosterCommands, RefusalsLeaveTheFileAsItWas) {
  const std::string id = create();
  const std::string manager = load(id).default_agent_id;
  // Agents are found by id across workspaces: another roster's ids are taken.
  const std::string other = create();
  const std::string other_manager = load(other).default_agent_id;
  ok("workspace_create_agent",
     {{"request", {{"workspaceId", id}, {"name", "X"}, {"id", "fixed"}}}});
  const auto path = config::workspace_config::config_path(root(id));
  const auto other_path = config::workspace_config::config_path(root(other));
  const std::string before = text_of(path);
  const std::string other_before = text_of(other_path);

  // The error is compared in full, so its wording is part of what is tested.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // A valid value, so the update cases below can fail only for the reason they name.
  const Json exec = json::to_value(ExecutionCapabilityConfig::defaults());
  // The first three cases try taken ids: within one roster, and across the two workspaces in both
  // directions. Next come the characters an id may not have, agents that cannot be deleted or
  // found ("Fixed" differs from "fixed" by its case), and requests of the wrong shape. The update
  // sent as an array is complete with its nine values, so it gets as far as looking for the agent.
  // In the last case "default" finds nothing, as there are two workspaces here.
  const Case cases[] = {
      {"workspace_create_agent",
       {{"request", {{"workspaceId", id}, {"name", "Y"}, {"id", "fixed"}}}},
       "Workspace agent already exists: fixed"},
      {"workspace_create_agent",
       {{"request", {{"workspaceId", id}, {"name", "Y"}, {"id", other_manager}}}},
       "Workspace agent already exists: " + other_manager},
      {"workspace_create_agent",
       {{"request", {{"workspaceId", other}, {"name", "Y"}, {"id", "fixed"}}}},
       "Workspace agent already exists: fixed"},
      {"workspace_create_agent",
       {{"request", {{"workspaceId", id}, {"name", "Y"}, {"id", "a:b"}}}},
       "Workspace agent id must not contain ':' or '/': a:b"},
      {"workspace_create_agent",
       {{"request", {{"workspaceId", id}, {"name", "Y"}, {"id", "../x"}}}},
       "Workspace agent id must not contain ':' or '/': ../x"},
      {"workspace_delete_agent",
       {{"workspaceId", id}, {"agentId", manager}},
       "Cannot delete the workspace's manager agent. Designate a different manager first."},
      {"workspace_delete_agent",
       {{"workspaceId", id}, {"agentId", "nobody"}},
       "Workspace agent not found: nobody"},
      {"workspace_set_agent_enabled",
       {{"request", {{"workspaceId", id}, {"agentId", "Fixed"}, {"enabled", false}}}},
       "Workspace agent not found: Fixed"},
      {"workspace_update_agent",
       {{"request", Json::array({id, "nobody", "n", "d", Json::array(), Json::array(),
                                 Json::array(), exec, true})}},
       "Workspace agent not found: nobody"},
      {"workspace_update_agent",
       {{"request",
         {{"workspaceId", id},
          {"agentId", "fixed"},
          {"name", "n"},
          {"description", "d"},
          {"selectedSkillIds", Json::array()},
          {"selectedMcpServerIds", Json::array()},
          {"providerConnectionIds", Json::array()},
          {"execution", exec}}}},
       "invalid args `request` for command `workspace_update_agent`: missing field `enabled`"},
      {"workspace_set_agent_enabled",
       {{"request", Json::array({id, "fixed"})}},
       "invalid args `request` for command `workspace_set_agent_enabled`: invalid length 2, "
       "expected struct "
       "WorkspaceAgentEnabledRequest with 3 elements"},
      {"workspace_create_agent",
       {{"request", "x"}},
       "invalid args `request` for command `workspace_create_agent`: invalid type: string \"x\", "
       "expected struct "
       "WorkspaceAgentCreateRequest"},
      {"workspace_get_agent",
       {{"workspaceId", "default"}, {"agentId", "fixed"}},
       "Workspace not found: default"},
  };
  // One comparison of the files after the loop is enough for the whole table, since none of the
  // cases may write anything.
  for (const auto& c : cases) EXPECT_EQ(err(c.command, c.args), c.error) << json::dump(c.args);
  EXPECT_EQ(text_of(path), before);
  EXPECT_EQ(text_of(other_path), other_before);

  // The manager may be switched off; an id stored before the rule still works.
  ok("workspace_set_agent_enabled",
     {{"request", {{"workspaceId", id}, {"agentId", manager}, {"enabled", false}}}});
  auto config = load(id);
  // Put into the file directly, because the create command would refuse the colon.
  config.agents.push_back(member("old:id", "Old", 1));
  ASSERT_TRUE(config::workspace_config::save(root(id), config));
  ok("workspace_delete_agent", {{"workspaceId", id}, {"agentId", "old:id"}});
}

TEST_F(RosterCommands, TheArrayFormOfACreateRequestTakesTheDefaults) {
  const std::string id = create();
  // The values are taken by position, workspace and then name, and those missing at the end get
  // their defaults. This differs from the request that sets `enabled`, where an array that is too
  // short is refused.
  const Json made = ok("workspace_create_agent", {{"request", Json::array({id, "Two"})}});
  EXPECT_EQ(made["name"], "Two");
  EXPECT_EQ(made["enabled"], true);
  // A null id means the same as none: a UUID is made.
  const Json nulled = ok("workspace_create_agent",
                         {{"request", {{"workspaceId", id}, {"name", "N"}, {"id", nullptr}}}});
  EXPECT_TRUE(parse_uuid(nulled["id"].get<std::string>()));
}

TEST_F(RosterCommands, ConcurrentAgentEditsLoseNothing) {
  const std::string id = create();
  std::vector<std::future<CallResult>> calls;
  // Each call reads the configuration, adds one agent and saves it again. If two of them
  // overlapped, the later save would write a roster without the other's agent.
  for (int i = 0; i < 16; ++i)
    calls.push_back(
        call_async("workspace_create_agent",
                   {{"request", {{"workspaceId", id}, {"name", "a" + std::to_string(i)}}}}));
  std::set<std::string> made;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error();
    made.insert((*r)["id"].get<std::string>());
  }
  auto config = load(id);
  // Sixteen new agents and the manager. ASSERT, because the loop after it means little if the
  // count is wrong.
  ASSERT_EQ(config.agents.size(), 17u);
  for (const auto& m : made) EXPECT_TRUE(config.find_agent(m)) << m;

  // Toggles of different agents at once all land as well.
  calls.clear();
  for (const auto& m : made)
    calls.push_back(
        call_async("workspace_set_agent_enabled",
                   {{"request", {{"workspaceId", id}, {"agentId", m}, {"enabled", false}}}}));
  for (auto& c : calls) EXPECT_TRUE(c.get());
  // The manager is the one agent not in `made`, so it alone must still be enabled.
  for (const auto& a : load(id).agents) EXPECT_EQ(a.enabled, !made.contains(a.id)) << a.id;
}

// ---- the manager's session -------------------------------------------------

TEST_F(SessionBinding, FoundOrCreatedAndKeptInStep) {
  const std::string id = create();
  // The description starts with an empty line and has a second line of text. The session's context
  // shows only "Helps.", the first line with text in it, trimmed.
  ok("workspace_create_agent",
     {{"request", {{"workspaceId", id}, {"name", "Helper"}, {"description", "\n Helps.\nmore"}}}});
  const auto config = load(id);
  const WorkspaceAgent& manager = config.agents[0];

  // No workspace is named at all; the only one there is gets used, as the context's workspaceId
  // shows.
  const Json first = ok("workspace_get_or_create_session", Json::object());
  const Json& s = first["session"];
  // No provider connection is configured in this test, so the key is absent and not null.
  EXPECT_FALSE(first.contains("providerConnectionId"));
  EXPECT_EQ(s["kind"], "interactive");
  EXPECT_EQ(s["title"], "New Workspace");
  const Json& c = s["context"];
  EXPECT_EQ(c["workspaceId"], id);
  EXPECT_EQ(c["agentWorkspaceId"], id);
  // The session is tied to the manager by this member, which holds the agent's id.
  EXPECT_EQ(c["automationId"], manager.id);
  EXPECT_EQ(c["automationName"], "Manager");
  EXPECT_EQ(c["toolScopes"], Json::parse(R"(["fs","web"])"));
  EXPECT_EQ(c["execution"], json::to_value(manager.execution));
  for (auto absent : {"spaceId", "roomId", "cliSessionId", "cliSessionProvider", "interAgentCall"})
    EXPECT_FALSE(c.contains(absent)) << absent;
  ASSERT_EQ(c["workspaceAgents"].size(), 2u);
  EXPECT_EQ(c["workspaceAgents"][0]["role"], "manager");
  EXPECT_EQ(c["workspaceAgents"][0]["isDefault"], true);
  EXPECT_EQ(c["workspaceAgents"][1]["displayName"], "Helper");
  EXPECT_EQ(c["workspaceAgents"][1]["description"], "Helps.");

  // Nothing changed: the same session, not rewritten.
  const Json again = ok("workspace_get_or_create_session", {{"workspaceId", id}});
  // The whole session is compared, updatedAt included, so even a rewrite with the same content
  // could be noticed.
  EXPECT_EQ(again["session"], s);

  // What the agent CLI and delegation put in the context survives a rewrite.
  const std::string session_id = s["id"].get<std::string>();
  // Starts from the context as it was answered, so the row written below differs from it only in
  // the members added here.
  Json stored = c;
  stored["cliSessionId"] = "cli";
  stored["cliSessionProvider"] = "claude";
  stored["spaceId"] = "space";
  stored["interAgentCall"] = {{"callId", "c"},
                              {"callerSessionId", "s"},
                              {"callerRunId", "r"},
                              {"calleeAgentId", "a"},
                              {"exposedToolName", "ask_a"}};
  // The JSON goes into the statement as quoted text, so it must not contain a single quote.
  sql(id, "UPDATE assistant_sessions SET context_json = '" + json::dump(stored) + "' WHERE id = '" +
              session_id + "'");
  // Needed to force a rewrite: as shown above, a session that is already in step is left alone,
  // and then nothing would be learned about the added members.
  ok("workspace_set_title", {{"workspaceId", id}, {"title", "Renamed"}});
  const Json renamed = ok("workspace_get_or_create_session", {{"workspaceId", id}})["session"];
  EXPECT_EQ(renamed["id"], session_id);
  EXPECT_EQ(renamed["title"], "Renamed");
  EXPECT_GE(renamed["updatedAt"].get<std::int64_t>(), s["updatedAt"].get<std::int64_t>());
  EXPECT_EQ(renamed["context"]["cliSessionId"], "cli");
  EXPECT_EQ(renamed["context"]["spaceId"], "space");
  EXPECT_EQ(renamed["context"]["interAgentCall"], stored["interAgentCall"]);

  // A session a task owns, or another workspace's, is never picked; a new
  // manager gets a session of its own.
  sql(id, "UPDATE assistant_sessions SET updated_at = 1 WHERE id = '" + session_id + "'");
  // Its updated_at is far larger than that of the real session, which was just set to 1, so
  // choosing simply the latest row would pick the wrong one. The kind is stored as JSON, hence the
  // inner quotes.
  sql(id, "INSERT INTO assistant_sessions VALUES ('task', '\"background_job\"', 'T', '" +
              json::dump(stored) + "', 5, 99999999999999)");
  // This row's session_id makes the session above belong to a task.
  sql(id,
      "INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
      "assigned_agent_definition_id, title, "
      "instructions, status, session_id, created_at, updated_at) VALUES ('t', 'a', 'a', 't', 'i', "
      "'queued', "
      "'task', 1, 1)");
  // This one has the right kind and no task, so only the workspace id in its context tells that it
  // must not be used.
  Json elsewhere = stored;
  elsewhere["workspaceId"] = "other";
  sql(id, "INSERT INTO assistant_sessions VALUES ('other', '\"interactive\"', 'O', '" +
              json::dump(elsewhere) + "', 5, 99999999999999)");
  EXPECT_EQ(ok("workspace_get_or_create_session", {{"workspaceId", id}})["session"]["id"],
            session_id);
  // The helper becomes manager, while the existing session is still bound to the former one and so
  // no longer fits.
  ok("workspace_set_default_agent",
     {{"workspaceId", id}, {"workspaceAgentId", config.agents[1].id}});
  const Json switched = ok("workspace_get_or_create_session", {{"workspaceId", id}})["session"];
  EXPECT_NE(switched["id"], session_id);
  EXPECT_EQ(switched["context"]["automationName"], "Helper");
}

TEST_F(SessionBinding, ProviderPreselection) {
  // The order matters: "a" is the first connection that is enabled and "off" sits between the two
  // usable ones.
  set_app_config([](AppConfig& c) {
    ProviderConnection a, b, off;
    a.id = a.name = "a";
    b.id = b.name = "b";
    off.id = off.name = "off";
    off.enabled = false;
    c.provider_connections = {a, off, b};
  });
  const std::string id = create();  // its manager is on "a"
  EXPECT_EQ(ok("workspace_get_or_create_session", {{"workspaceId", id}})["providerConnectionId"],
            "a");
  // Resolves the workspace anew on each call, so every use sees the configuration as last saved.
  auto selection = [&] {
    auto d = ws::resolve_workspace_descriptor(state(), id);
    return *ws::resolve_workspace_provider_selection(state(), *d);
  };
  ok("workspace_set_provider", {{"workspaceId", id}, {"providerConnectionId", "b"}});
  // Choosing "b" puts it in front and keeps "a" behind it, instead of replacing the list.
  EXPECT_EQ(selection().ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ok("workspace_get_or_create_session", {{"workspaceId", id}})["providerConnectionId"],
            "b");

  // A first connection that is switched off falls to the configuration's
  // first usable one, not to the agent's second.
  auto config = load(id);
  config.agents[0].provider_connection_ids = {"off", "b"};
  ASSERT_TRUE(config::workspace_config::save(root(id), config));
  // The agent's first connection is "off", which is disabled. The search then goes through the
  // configuration's order of a, off, b and stops at "a", although the agent itself lists "b".
  EXPECT_EQ(selection().preselected, "a");
  // The preselected connection leads even though the agent does not list it. After it come the
  // agent's own connections, without the disabled one.
  EXPECT_EQ(selection().ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SessionBinding, McpSelectionGoesToTheSessionAndTheManager) {
  const std::string id = create();
  // No session yet: one is made and then given the selection.
  ok("workspace_update_session_mcp", {{"request",
                                       {{"workspaceId", ""},
                                        {"mcpServerIds", {"a", "b", "a", "c"}},
                                        {"disabledMcpServerIds", {"c", "d"}}}}});
  // The empty workspaceId in the request stood for the only workspace, as leaving it out does.
  const auto manager = load(id).agents[0];
  // The selected servers come first in the order sent, the repeated "a" included. "c" is in both
  // lists, so its existing entry is switched off. "d" is only in the second list and is added at
  // the end, switched off.
  EXPECT_EQ(
      manager.selected_mcp_servers,
      (std::vector<McpRef>{{"a", false}, {"b", false}, {"a", false}, {"c", true}, {"d", true}}));
  const Json session = ok("workspace_get_or_create_session", {{"workspaceId", id}})["session"];
  // The session receives just the servers that are switched on: "c" is gone, and the repeated "a"
  // remains.
  EXPECT_EQ(session["context"]["mcpServerIds"], Json::parse(R"(["a","b","a"])"));

  // The array form with two values leaves out the disabled list, which then counts as empty. With
  // nothing selected either, the manager's stored list is cleared, including the entries that were
  // switched off.
  ok("workspace_update_session_mcp", {{"request", Json::array({id, Json::array()})}});
  EXPECT_TRUE(load(id).agents[0].selected_mcp_servers.empty());
  const Json emptied = ok("workspace_get_or_create_session", {{"workspaceId", id}})["session"];
  EXPECT_EQ(emptied["id"], session["id"]);
  // An empty selection is written as an empty list and does not remove the key.
  EXPECT_EQ(emptied["context"]["mcpServerIds"], Json::array());

  // Without a manager the file is saved unchanged and the session alone moves.
  auto config = load(id);
  config.default_agent_id = "gone";
  ASSERT_TRUE(config::workspace_config::save(root(id), config));
  ok("workspace_update_session_mcp", {{"request", {{"workspaceId", id}, {"mcpServerIds", {"z"}}}}});
  // With nobody to receive the selection, "z" must not turn up on any agent in the file.
  EXPECT_EQ(load(id), config);
  // Unlike the disabled list, the list of selected servers has no default: leaving it out is an
  // error and does not mean "select none".
  EXPECT_EQ(err("workspace_update_session_mcp", {{"request", {{"workspaceId", id}}}}),
            "invalid args `request` for command `workspace_update_session_mcp`: missing field "
            "`mcpServerIds`");
}

}  // namespace
}  // namespace velk::testing
