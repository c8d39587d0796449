/*
 * Tests how an agent's description is shortened and how a workspace's manager agent is read from
 * its saved config. The first test is a plain table of inputs and results. The second edits a
 * loaded config and saves it under the workspace's root before any lookup, since the lookups get
 * only the state and ids.
 */
#include "workspaces/roster.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/workspace_commands_fixture.h"
#include "core/ids.h"

namespace velk::testing {
namespace {

namespace ws = workspaces;
using WorkspaceRoster = WorkspaceCommandsTest;

TEST(ConciseAgentDescription, FirstNonBlankLineCutByCharacters) {
  const std::string e_acute = "\xC3\xA9";
  std::string two_byte_300;
  for (int i = 0; i < 300; ++i) two_byte_300 += e_acute;
  std::string two_byte_240;
  for (int i = 0; i < 240; ++i) two_byte_240 += e_acute;
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // The limit counts characters, not bytes: 240 pass whole, while 241 become 240 plus "...". The
  // 300 two-byte characters (600 bytes) keep 240 (480 bytes), where a cut at 240 bytes would leave
  // 120.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"\n\n  the words \r\nmore", "the words"},
      {std::string(240, 'x'), std::string(240, 'x')},
      {std::string(241, 'x'), std::string(240, 'x') + "..."},
      {two_byte_300, two_byte_240 + "..."},
      {" \n\t\r\n ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ws::concise_agent_description(c.in), c.out) << c.in.value_or("<none>");
}

TEST_F(WorkspaceRoster, ManagerAgentConfigAndRuntimeDescription) {
  const std::string id = create();
  WorkspaceConfig config = load(id);
  config.agents[0].description = "Plans the work.";
  config.agents[0].selected_mcp_servers = {{"m1", false}, {"m2", true}};
  config.agents[0].created_at = 1'000'000'000'000'000'000;  // past the calendar's end
  config.schedule.enabled = true;
  config.schedule.kind = schedule_kind::Cron{"0 9 * * *", "UTC"};
  ASSERT_TRUE(config::workspace_config::save(root(id), config));

  auto manager = ws::resolve_workspace_manager_agent(state(), id);
  // The outer layer carries an error and the inner one may be empty, so both are checked before
  // the double dereference.
  ASSERT_TRUE(manager && *manager) << (manager ? "none" : manager.error());
  const AgentConfig& m = **manager;
  EXPECT_EQ(m.id, config.default_agent_id);
  EXPECT_EQ(m.workspace_id, id);
  // Only m1, whose flag is false, is listed.
  EXPECT_EQ(m.mcp_server_ids, std::vector<std::string>{"m1"});
  // An unrepresentable time gives an empty string instead of failing the lookup.
  EXPECT_EQ(m.created_at, "");
  EXPECT_EQ(m.updated_at, rfc3339_from_ms(config.agents[0].updated_at));
  EXPECT_TRUE(m.schedule_enabled);
  EXPECT_EQ(m.schedule, config.schedule.kind);

  EXPECT_EQ(ws::workspace_agent_runtime_description(state(), id, m.id), "Plans the work.");
  EXPECT_EQ(ws::workspace_agent_runtime_description(state(), id, "nobody"), std::nullopt);
  EXPECT_EQ(ws::workspace_agent_runtime_description(state(), "nowhere", m.id), std::nullopt);
}

}  // namespace
}  // namespace velk::testing
