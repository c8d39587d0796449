// Workspace agents: the manager of a new workspace, the tool groups an agent
// needs, and the conversions between stored references and ids.
#include "config/workspace_agent.h"

#include <gtest/gtest.h>

#include "config/bundled.h"
#include "config/paths.h"
#include "config/text.h"
#include "core/codec.h"
#include "support/temp_home.h"

namespace velk {
namespace {

// The caller picks the id, so the tests can spell out results such as "B:pdf". The name is of no
// interest here and repeats the id.
SkillSourceConfig source(std::string id, SkillSourceKind kind) {
  SkillSourceConfig s;
  s.id = std::move(id);
  s.name = s.id;
  s.source = std::move(kind);
  s.enabled = false;  // disabled sources resolve all the same
  return s;
}
// Neither a reference nor a local path is set: the conversions have to recognise a git source by
// its address, without a checkout.
SkillSourceConfig git(std::string id, std::string uri) {
  return source(std::move(id), skill_source_kind::Git{std::move(uri), std::nullopt, std::nullopt});
}
SkillSourceConfig local(std::string id, std::string path) {
  return source(std::move(id), skill_source_kind::Local{std::move(path)});
}

constexpr const char* kU = "https://example.org/team/lint-skills.git";

class SkillConversions : public ::testing::Test {
 protected:
  // The default source B, a git source G at kU and a local source L that is
  // neither the personal nor the default one.
  SkillConversions() {
    // The order matters, since RefsToIds erases the default source B by its position. B carries
    // ".git" behind the built-in address and must still be recognised as the default.
    config_.skill_sources = {git("G", kU),
                             git("B", config::bundled::skills_repos().current + ".git"),
                             local("L", (home_.root() / "elsewhere").string())};
  }
  // Left out of the constructor so that a test can convert the same references before and after a
  // personal source exists.
  void add_personal_source() {
    config_.skill_sources.push_back(
        local("P", config::path_text(config::bundled::personal_skills_root())));
  }

  // Members are built before the constructor body runs, so the temporary home is in place when the
  // body and add_personal_source ask for paths below it.
  testing::TempHome home_;
  AppConfig config_;
};

TEST_F(SkillConversions, RefsToIds) {
  // Each kind looks for its own source: Bundled for the default one, Remote for the one with the
  // same address, Personal for the personal one. While no personal source exists, "notes" comes
  // out as the bare slug instead of being dropped.
  const std::vector<SkillRef> refs = {
      skill_ref::Bundled{"pdf"}, skill_ref::Remote{kU, "lint"}, skill_ref::Personal{"notes"},
      skill_ref::Remote{std::string(kU) + "/", "trailing"},  // compared exactly: left out
      skill_ref::Remote{"https://nowhere/x.git", "y"}};
  EXPECT_EQ(config::workspace_config::refs_to_skill_ids(refs, config_),
            (std::vector<std::string>{"B:pdf", "G:lint", "notes"}));

  add_personal_source();
  EXPECT_EQ(config::workspace_config::refs_to_skill_ids(refs, config_),
            (std::vector<std::string>{"B:pdf", "G:lint", "P:notes"}));

  // A bundled reference has no such fallback: without a default source it vanishes from the
  // result.
  config_.skill_sources.erase(config_.skill_sources.begin() + 1);  // no default source
  EXPECT_EQ(config::workspace_config::refs_to_skill_ids(refs, config_),
            (std::vector<std::string>{"G:lint", "P:notes"}));
}

TEST_F(SkillConversions, IdsToRefs) {
  // An id is split at its first colon, so "G:a:b" is the skill "a:b" of G. Ids that fit none of
  // the known kinds are kept whole as personal slugs: "notes" has no source, X is not configured,
  // and L is an ordinary local source.
  const std::vector<std::string> ids = {"B:pdf", "G:lint", "notes", "X:y", "G:a:b", "L:tool"};
  const std::vector<SkillRef> expected = {
      skill_ref::Bundled{"pdf"},  skill_ref::Remote{kU, "lint"}, skill_ref::Personal{"notes"},
      skill_ref::Personal{"X:y"}, skill_ref::Remote{kU, "a:b"},  skill_ref::Personal{"L:tool"}};
  EXPECT_EQ(config::workspace_config::skill_ids_to_refs(ids, config_), expected);

  // A whole id kept as a personal slug comes back as itself until a personal
  // source exists, and under that source after.
  const std::vector<SkillRef> kept = {skill_ref::Personal{"L:tool"}};
  EXPECT_EQ(config::workspace_config::refs_to_skill_ids(kept, config_),
            std::vector<std::string>{"L:tool"});
  add_personal_source();
  EXPECT_EQ(config::workspace_config::refs_to_skill_ids(kept, config_),
            std::vector<std::string>{"P:L:tool"});
  // The other direction strips the personal source's id again, so "P:notes" is stored as "notes"
  // and does not depend on that id.
  EXPECT_EQ(
      config::workspace_config::skill_ids_to_refs(std::vector<std::string>{"P:notes"}, config_),
      std::vector<SkillRef>{skill_ref::Personal{"notes"}});
}

TEST_F(SkillConversions, LocalSourceAtBuiltInSkillsDirIsTheDefault) {
  // Replaces all three sources of the fixture, so D can be taken for the default only because of
  // its directory. Both directions have to agree on that.
  config_.skill_sources = {local("D", config::bundled::bundled_skills_root().string())};
  EXPECT_EQ(config::workspace_config::skill_ids_to_refs(std::vector<std::string>{"D:pdf"}, config_),
            std::vector<SkillRef>{skill_ref::Bundled{"pdf"}});
  EXPECT_EQ(config::workspace_config::refs_to_skill_ids(
                std::vector<SkillRef>{skill_ref::Bundled{"pdf"}}, config_),
            std::vector<std::string>{"D:pdf"});
}

TEST(McpConversions, IdListsAndMerge) {
  // The flag marks a server as disabled, so {"a", false} is an enabled one. Order and duplicates
  // survive each of these conversions.
  const std::vector<McpRef> refs = {{"a", false}, {"b", true}, {"c", true}, {"a", false}};
  EXPECT_EQ(config::workspace_config::refs_to_mcp_ids(refs),
            (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(config::workspace_config::enabled_mcp_ids(refs), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(config::workspace_config::disabled_mcp_ids(refs), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(config::workspace_config::mcp_ids_to_refs(std::vector<std::string>{"x", "x"}),
            (std::vector<McpRef>{{"x", false}, {"x", false}}));

  // Merging keeps the order and duplicates of the selection and takes only the flags from the
  // current list. The unselected a and b fall away, and e, which is new, starts enabled. For d,
  // listed with both flags, the result is disabled.
  const std::vector<McpRef> current = {
      {"a", false}, {"b", true}, {"c", true}, {"d", false}, {"d", true}};
  EXPECT_EQ(config::workspace_config::merge_mcp_selection(
                std::vector<std::string>{"c", "e", "d", "c"}, current),
            (std::vector<McpRef>{{"c", true}, {"e", false}, {"d", true}, {"c", true}}));
}

TEST(WorkspaceAgents, NewManager) {
  // Must come first, because the manager's execution settings include the user's home directory as
  // an extra path.
  testing::TempHome home;
  const auto m = WorkspaceAgent::new_manager("m1", 42);
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.name, "Manager");
  EXPECT_EQ(m.description, "");
  EXPECT_TRUE(m.enabled);
  EXPECT_TRUE(m.selected_skills.empty() && m.selected_mcp_servers.empty() &&
              m.provider_connection_ids.empty());
  EXPECT_EQ(m.created_at, 42);
  EXPECT_EQ(m.updated_at, 42);
  // Built from the shared default plus the two settings in which a manager differs, so a change of
  // that default needs no change here.
  auto expected = config::workspace_config::default_agent_execution();
  expected.shell.mode = ShellAccessMode::Restricted;
  expected.web.enabled = true;
  EXPECT_EQ(m.execution, expected);
  // Stops the test before the first element is read from an empty list.
  ASSERT_FALSE(m.execution.filesystem.extra_paths.empty());
  EXPECT_EQ(m.execution.filesystem.extra_paths[0].path, home.user_home().string());
}

TEST(WorkspaceAgents, AbsentExecutionIsTheRecordDefault) {
  testing::TempHome home;
  // The record leaves out the execution settings, and parsing must fill them in instead of
  // refusing it.
  auto agent = json::from_value<WorkspaceAgent>(Json::parse(
      R"({"id":"a","name":"n","description":"","enabled":false,"createdAt":1,"updatedAt":2})"));
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(agent->execution, ExecutionCapabilityConfig::defaults());
}

TEST(WorkspaceAgents, RequiredTools) {
  struct Case {
    ShellAccessMode shell;
    bool web;
    std::vector<std::string> tools;
  };
  // Three tools are present in each case. Any shell mode but Off adds bash, so Restricted and Full
  // do not differ here, and web follows its own flag. The lists are compared in order, with bash
  // ahead of web.
  const Case cases[] = {
      {ShellAccessMode::Off, false, {"dashboard", "tabs", "fs"}},
      {ShellAccessMode::Off, true, {"dashboard", "tabs", "fs", "web"}},
      {ShellAccessMode::Restricted, false, {"dashboard", "tabs", "fs", "bash"}},
      {ShellAccessMode::Full, true, {"dashboard", "tabs", "fs", "bash", "web"}},
  };
  for (const auto& c : cases) {
    // A fresh agent for each case, so no setting carries over from the one before.
    AgentConfig agent;
    agent.execution.shell.mode = c.shell;
    agent.execution.web.enabled = c.web;
    EXPECT_EQ(agent.required_tools(), c.tools);
  }
}

}  // namespace
}  // namespace velk
