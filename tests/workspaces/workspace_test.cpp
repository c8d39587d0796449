/*
 * Tests how a caller's workspace id is resolved and how a descriptor is built from the saved
 * config. Id resolution trims its input and falls back to the most recently updated workspace for
 * a missing, blank or "default" id. The descriptor test saves the config twice, first with a
 * default agent that does not exist and then with a real one, to compare the workspace's fallback
 * values with the agent's own.
 */
#include "workspaces/workspace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/workspace_commands_fixture.h"

namespace velk::testing {
namespace {

using WorkspaceResolve = WorkspaceCommandsTest;

// ---- resolution ---------------------------------------------------------

TEST_F(WorkspaceResolve, AliasesAndBlanksNameTheMostRecentWorkspace) {
  namespace ws = workspaces;
  // Must run before the first create(), while there is no workspace to fall back on.
  EXPECT_EQ(ws::resolve_workspace_id(state(), std::nullopt).error(), "No workspace is available.");
  // An explicit id is trimmed but not looked up: it resolves even though no workspace exists.
  EXPECT_EQ(*ws::resolve_workspace_id(state(), "  some-id \t"), "some-id");

  const std::string older = create();
  const std::string newer = create();
  // This update makes `newer` the latest, so the order does not rest on creation times alone.
  ok("workspace_set_title", {{"workspaceId", newer}, {"title", "touched last"}});
  for (std::optional<std::string_view> id :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>("   "), std::optional<std::string_view>("default"),
        std::optional<std::string_view>(" default ")}) {
    EXPECT_EQ(*ws::resolve_workspace_id(state(), id), newer);
  }
  // The alias is case-sensitive, so "Default" passes through as an ordinary id and fails only when
  // a command looks it up.
  EXPECT_EQ(*ws::resolve_workspace_id(state(), "Default"), "Default");
  EXPECT_EQ(err("workspace_mark_opened", {{"workspaceId", "Default"}}),
            "Workspace not found: Default");
  (void)older;
}

TEST_F(WorkspaceResolve, DescriptorWithoutADefaultAgentFallsBackToTheWorkspace) {
  const std::string id = create();
  WorkspaceConfig config = load(id);
  config.default_agent_id = "nobody";
  config.preferred_provider_connection_id = "pc";
  ASSERT_TRUE(config::workspace_config::save(root(id), config));

  auto d = workspaces::resolve_workspace_descriptor(state(), id);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->title, "New Workspace");
  EXPECT_EQ(d->root, root(id));
  // No agent matches "nobody", so the workspace's preferred connection is used.
  EXPECT_EQ(d->provider_connection_ids, std::vector<std::string>{"pc"});
  EXPECT_TRUE(d->selected_mcp_server_ids.empty());
  EXPECT_FALSE(d->default_agent_name);
  EXPECT_TRUE(d->execution.web.enabled);
  EXPECT_EQ(d->execution.shell.mode, ShellAccessMode::Off);
  EXPECT_EQ(d->tool_scopes, (std::vector<std::string>{"fs", "web"}));

  // With the manager back but holding no connection, the preferred one is not used.
  config.default_agent_id = config.agents[0].id;
  config.agents[0].selected_mcp_servers = {{"a", false}, {"b", true}};
  ASSERT_TRUE(config::workspace_config::save(root(id), config));
  // The alias reaches the same config, as this is the only workspace created here.
  d = workspaces::resolve_workspace_descriptor(state(), "default");
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->provider_connection_ids.empty());
  // The flag splits the servers: false is selected, true is disabled.
  EXPECT_EQ(d->selected_mcp_server_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(d->disabled_mcp_server_ids, std::vector<std::string>{"b"});
  EXPECT_EQ(d->default_agent_name, "Manager");
  EXPECT_EQ(d->execution, config.agents[0].execution);
}

}  // namespace
}  // namespace velk::testing
