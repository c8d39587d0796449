// The instructions of a workspace's own agent, looked up live (its
// description and a selected skill from the personal skill directory), as
// the system prompt carries them.
#include <gtest/gtest.h>

#include "assistant/engine/prompt.h"
#include "commands/workspace_commands_fixture.h"
#include "config/bundled.h"
#include "support/recording_services.h"
#include "support/skill_fixture.h"

namespace velk::assistant::engine {
namespace {

using AgentPrompt = ::velk::testing::WorkspaceCommandsTest;

TEST_F(AgentPrompt, LiveDescriptionWithSkillsReachesTheAutomationContext) {
  const std::string id = create();
  const auto skills = config::bundled::personal_skills_root();
  ::velk::testing::write_file(
      skills / "release-notes" / "SKILL.md",
      "---\nname: release-notes\ndescription: Notes.\n---\nWrite release notes.\n");
  set_app_config([&](AppConfig& c) {
    if (std::none_of(c.skill_sources.begin(), c.skill_sources.end(),
                     config::bundled::is_personal_source))
      c.skill_sources.push_back(SkillSourceConfig::new_local("Personal", skills.string()));
  });
  WorkspaceConfig ws = load(id);
  ws.agents[0].description = "Keep the changelog current.";
  ws.agents[0].selected_skills = {skill_ref::Personal{"release-notes"}};
  ASSERT_TRUE(config::workspace_config::save(root(id), ws));

  SessionContext context;
  context.workspace_id = id;
  context.automation_id = ws.default_agent_id;
  context.automation_name = "Manager";
  const auto instructions = live_agent_description(app_, context);
  ASSERT_TRUE(instructions.has_value());
  EXPECT_TRUE(instructions->starts_with("Keep the changelog current.\n\n## Selected Skills\n"))
      << *instructions;
  EXPECT_NE(instructions->find("Write release notes."), std::string::npos);

  const auto prompt = build_system_prompt(context, instructions, {}, RunTrigger::UserMessage);
  const auto& text = std::get<content_part::Text>(prompt.content.at(0)).text;
  EXPECT_NE(text.find("\nAgent instructions:\n" + *instructions + "\n"), std::string::npos);

  // Every missing piece means no instructions.
  for (auto drop : {&SessionContext::workspace_id, &SessionContext::automation_id}) {
    SessionContext partial = context;
    (partial.*drop).reset();
    EXPECT_EQ(live_agent_description(app_, partial), std::nullopt);
  }
  context.automation_id = "not-an-agent";
  EXPECT_EQ(live_agent_description(app_, context), std::nullopt);
  EXPECT_EQ(live_agent_description(AppHandle{}, context), std::nullopt);
}

// The engine asks the application's services for the agent the session
// runs as; a double in the handle answers in the state's place.
TEST(AgentPromptServices, TheDescriptionComesFromTheServices) {
  auto services = std::make_shared<::velk::testing::RecordingServices>();
  services->descriptions[{"w1", "a1"}] = "Answer in haiku.";
  AppHandle app;
  app.services_double = services;

  SessionContext context;
  context.workspace_id = "w1";
  context.automation_id = "a1";
  EXPECT_EQ(live_agent_description(app, context), "Answer in haiku.");
  context.automation_id = "a2";
  EXPECT_EQ(live_agent_description(app, context), std::nullopt);
  EXPECT_EQ(services->asked(),
            (std::vector<std::string>{"agent_description(w1, a1)", "agent_description(w1, a2)"}));
}

}  // namespace
}  // namespace velk::assistant::engine
