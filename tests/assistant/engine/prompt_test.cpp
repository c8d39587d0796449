// The system prompt and trigger messages: a workspace agent's whole prompt
// against the product's text, and the sections that come and go with the
// roster, the tools, the trigger and the execution settings.
#include "assistant/engine/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "assistant/engine/prompt_texts.h"
#include "support/env_var.h"

namespace velk::assistant::engine {
namespace {

namespace texts = prompt_text;
using tools::ToolDefinition;
// A fixed clock text handed to the `_at` functions, so that prompts and trigger messages can be
// compared literally. It has the same form as the result of local_time_text().
constexpr std::string_view kNow = "2026-03-01 09:05:07 +01:00";

// Reads the expected text from the source tree. Binary mode keeps line ends as they are in the
// file; a file that can't be opened yields an empty string, so the comparison fails rather than
// passes.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_SOURCE_DIR) + "/tests/assistant/engine/fixtures/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a roster entry. The default agent gets the role "manager" and the others "member", and
// the definition id is derived: "agent-m" gives "agent-m-def".
WorkspaceAgentSummary agent(std::string id, std::string name, bool is_default,
                            std::optional<std::string> description = std::nullopt) {
  return {id,         id + "-def",           std::move(name), is_default ? "manager" : "member",
          is_default, std::move(description)};
}

// Builds the prompt at the fixed time and returns its text. Each call also checks that the message
// is a system message with a single part. These are EXPECT checks because the fatal ASSERT forms
// can't be used in a function that returns a value.
std::string prompt(const SessionContext& c, std::vector<ToolDefinition> tools = {},
                   RunTrigger trigger = RunTrigger::UserMessage,
                   std::optional<std::string> instructions = {}) {
  auto m = build_system_prompt_at(c, instructions, tools, trigger, kNow);
  EXPECT_EQ(m.role, MessageRole::System);
  EXPECT_EQ(m.content.size(), 1u);
  return std::get<content_part::Text>(m.content.at(0)).text;
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// Fills nearly every section at once and compares the whole prompt, so that order, spacing and
// wording between the sections are covered; the tests below look at single sections.
TEST(SystemPrompt, WorkspaceAgentWithShellWebAndSkills) {
  SessionContext c;
  c.workspace_id = "ws-1";
  c.agent_workspace_id = "ws-1";
  // Matches the default entry of the roster, which makes the session's agent the manager.
  c.automation_id = "agent-m";
  c.automation_name = "Manager";
  // The third description is only blanks, a case apart from a real description and from none at
  // all.
  c.workspace_agents = {agent("agent-m", "Manager", true, "Runs the workspace."),
                        agent("agent-r", "Reviewer", false, "Reviews code."),
                        agent("agent-w", "Writer", false, "   ")};
  c.execution.filesystem.extra_paths = {{"~/src", FilesystemPathAccess::ReadOnly, std::nullopt},
                                        {"/data", FilesystemPathAccess::ReadWrite, std::nullopt}};
  c.execution.shell.mode = ShellAccessMode::Restricted;
  // A padded, an empty and a repeated prefix are mixed in, so that the expected text also settles
  // how such entries are printed.
  c.execution.shell.allowed_command_prefixes = {" git ", "", "ls", "git"};
  c.execution.shell.blocked_command_prefixes = {"rm", "sudo"};
  c.execution.sandbox.network = SandboxNetworkConfig::Disabled;
  c.execution.sandbox.session_bus = SandboxSessionBusConfig::Allow;
  c.execution.web.enabled = true;
  const std::vector<ToolDefinition> tools = {{"fs_read", "Reads a file.", {}},
                                             {"bash_exec", "Runs a shell command.", {}},
                                             {"web_fetch", "Fetches a page.", {}},
                                             {"ask_user", "Asks the user.", {}}};
  // The skills arrive as part of the instructions, under a heading of their own, not through a
  // separate argument.
  const std::string instructions =
      "Keep the changelog current.\n\n## Selected Skills\n\n### release-notes\nWrite release "
      "notes.";
  EXPECT_EQ(prompt(c, tools, RunTrigger::UserMessage, instructions),
            fixture("workspace_agent_prompt.txt"));
}

TEST(SystemPrompt, RosterAndRoleSections) {
  // Neither roster nor automation: the guidelines follow the clock line.
  SessionContext bare;
  // The part before any optional section. What follows it directly shows which sections were left
  // out.
  const std::string head = std::string(texts::kIntroduction) + "Current local date and time: `" +
                           std::string(kNow) + "`.\n\n";
  // Without tools the guidelines come right after the clock line; with one, the tool list takes
  // that place.
  EXPECT_TRUE(prompt(bare).starts_with(head + std::string(texts::kToolUsageGuidelines)));
  EXPECT_TRUE(prompt(bare, {{"t", "d", {}}})
                  .starts_with(head + "You have the following tools available:\n- `t`: d\n\n"));
  EXPECT_EQ(prompt(bare).find("## Workspace Team"), std::string::npos);

  // A default entry that is not the session's agent: no role, but the team.
  SessionContext other = bare;
  // The roster has a manager, but its id "m" differs from this one. The role depends on the
  // session's own agent being in the roster, the team list does not.
  other.automation_id = "someone-else";
  other.workspace_agents = {agent("m", "Boss", true), agent("w", "Helper", false, "")};
  auto p = prompt(other);
  EXPECT_EQ(p.find("## Your Role"), std::string::npos);
  // "Helper" has an empty description and "Boss" has none; both lines end right after the id.
  EXPECT_NE(p.find("Assigned workspace agents:\n- Boss (manager) — `workspaceAgentId`: `m`\n- "
                   "Helper (member) — "
                   "`workspaceAgentId`: `w`\n"),
            std::string::npos);

  // Alone: the self-assignment sentence; as a task worker, neither it nor
  // the task lifecycle, and the worker block after the role.
  SessionContext alone = bare;
  // Now the session's agent is the manager and the only entry, so there is nobody to delegate to.
  alone.automation_id = "m";
  alone.workspace_agents = {agent("m", "Boss", true)};
  p = prompt(alone);
  EXPECT_NE(
      p.find(std::string(texts::kManagerOnlyAgent) + "There are no member agents to delegate to"),
      std::string::npos);
  EXPECT_NE(p.find("Your own `workspaceAgentId` is `m` — pass it verbatim;"), std::string::npos);
  // Same session, different trigger: the run carries out a task itself, so the guidance on
  // assigning and following tasks has to disappear.
  auto worker = prompt(alone, {}, RunTrigger::WorkspaceTask);
  // The texts are joined into one needle, so this also proves that nothing stands between the
  // role, the worker block and the guidelines.
  EXPECT_NE(worker.find(std::string(texts::kManagerOnlyAgent) + "\n" +
                        std::string(texts::kTaskWorkerContext) +
                        std::string(texts::kToolUsageGuidelines)),
            std::string::npos);
  EXPECT_EQ(worker.find("Your own `workspaceAgentId`"), std::string::npos);
  EXPECT_EQ(worker.find("### How tasks run"), std::string::npos);
  EXPECT_NE(worker.find("## Run Mode\n" + std::string(texts::kWorkspaceLocalTask)),
            std::string::npos);

  // The worker block comes without a role too; instructions without an
  // automation name appear nowhere.
  EXPECT_NE(prompt(bare, {}, RunTrigger::WorkspaceTask).find(texts::kTaskWorkerContext),
            std::string::npos);
  // The marker string can't occur in the fixed texts, so finding it would mean the instructions
  // were printed although the session has no automation name.
  EXPECT_EQ(
      prompt(bare, {}, RunTrigger::UserMessage, "SECRET-INSTRUCTIONS").find("SECRET-INSTRUCTIONS"),
      std::string::npos);
}

TEST(SystemPrompt, ToolsAndSessionContext) {
  SessionContext c;
  // A tool from another server does not bring in the section on interactive tools.
  EXPECT_EQ(
      prompt(c, {{"mcp__srv__q", "A server tool.", {}}}).find("## Interactive Tool Reliability"),
      std::string::npos);
  // Three built-in tools are offered together, and the section must still appear once, not once
  // per tool.
  auto p = prompt(c, {{"ask_user", "", {}}, {"bash_exec", "", {}}, {"fs_request_grant", "", {}}});
  EXPECT_EQ(count(p, "## Interactive Tool Reliability"), 1u);
  EXPECT_EQ(p.find(texts::kSessionSpecificContext), std::string::npos);
  // One server id is enough to bring in the session context, even with no tools passed.
  c.mcp_server_ids = {"s1"};
  EXPECT_EQ(count(prompt(c), texts::kSessionSpecificContext), 1u);
}

TEST(SystemPrompt, RunModesAndMemoryGuidance) {
  SessionContext c;
  c.agent_workspace_id = "ws";
  const std::string user_driven =
      "\n## Run Mode\nThis is a user-driven run. Prioritize the user's latest message "
      "and use prior context only as support.\n";
  // A retry is treated like a user message: the same run mode and the shorter memory guidance,
  // without the startup protocol.
  for (auto trigger : {RunTrigger::UserMessage, RunTrigger::Retry}) {
    auto p = prompt(c, {}, trigger);
    EXPECT_NE(p.find(user_driven), std::string::npos);
    EXPECT_NE(p.find(texts::kMemoryInUserDrivenRuns), std::string::npos);
    EXPECT_EQ(p.find(texts::kStartupProtocol), std::string::npos);
  }
  for (auto trigger : {RunTrigger::Scheduled, RunTrigger::ManualAutomation}) {
    auto p = prompt(c, {}, trigger);
    EXPECT_NE(p.find("\n## Run Mode\n" + std::string(texts::kAutomationPass)), std::string::npos);
    // Joined into one needle, the four texts must follow each other in this order with nothing in
    // between.
    EXPECT_NE(p.find(std::string(texts::kAgentMemory) + std::string(texts::kStartupProtocol) +
                     std::string(texts::kHierarchyOfTruth) + std::string(texts::kHistoryDatabase)),
              std::string::npos);
  }
  auto call = prompt(c, {}, RunTrigger::InterAgentCall);
  EXPECT_NE(
      call.find(
          "This is a synchronous inter-agent call. The caller is waiting for your response.\n"),
      std::string::npos);
  EXPECT_NE(call.find(texts::kInterAgentCall), std::string::npos);
  // A call from another agent has its own run mode but shares the memory guidance of user-driven
  // runs.
  EXPECT_NE(call.find(texts::kMemoryInUserDrivenRuns), std::string::npos);

  // Without an agent workspace the prompt ends before any execution guidance.
  c.agent_workspace_id.reset();
  // prompt() defaults to a user message, so the run mode is the last section left; memory and
  // execution guidance both depend on the agent workspace.
  EXPECT_TRUE(prompt(c).ends_with(user_driven));
}

TEST(SystemPrompt, ShellLines) {
  SessionContext c;
  c.agent_workspace_id = "ws";
  c.execution.shell.mode = ShellAccessMode::Restricted;
  // Blank entries count as no entry, so the restricted shell below reports "none" rather than an
  // empty list.
  c.execution.shell.allowed_command_prefixes = {" ", ""};
  c.execution.sandbox.session_bus = SandboxSessionBusConfig::Deny;
  auto p = prompt(c);
  // The blocked list was not set here, so "rm, " comes from the defaults of the settings. The
  // denied session bus shows up as "blocked" in the sandbox line, and its separate guidance is
  // absent further down.
  EXPECT_NE(p.find("- Additional path grants: none\n- Shell mode: restricted\n- Shell sandbox: "
                   "sandboxed shell on "
                   "Linux through bubblewrap when `bash_exec` is available (network allowed, "
                   "session bus blocked)\n"
                   "- Blocked command prefixes: rm, "),
            std::string::npos);
  EXPECT_NE(p.find("- Allowed command prefixes: none\n"), std::string::npos);
  EXPECT_EQ(p.find(texts::kSessionBus), std::string::npos);
  EXPECT_EQ(p.find("- Web access"), std::string::npos);

  c.execution.shell.mode = ShellAccessMode::Full;
  // With nothing blocked, the whole line goes away instead of saying "none" as the allowed list
  // does.
  c.execution.shell.blocked_command_prefixes.clear();
  p = prompt(c);
  EXPECT_EQ(p.find("- Blocked command prefixes"), std::string::npos);
  EXPECT_NE(p.find("- Shell mode: full\n"), std::string::npos);
  // The allowed list still has its two blank entries. In full mode that reads as "any command not
  // blocked", while in restricted mode the same list meant none.
  EXPECT_NE(p.find("- Allowed command prefixes: any command not blocked\n" +
                   std::string(texts::kFilesystemBoundary)),
            std::string::npos);
}

TEST(TriggerMessage, OnlyAutomationRunsGetOne) {
  AssistantSession s;
  // The session has no automation name yet, so the text says just "automation"; the manual run
  // below has one and names it.
  auto scheduled = build_trigger_message_at(s, RunTrigger::Scheduled, kNow);
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->role, MessageRole::User);
  EXPECT_EQ(std::get<content_part::Text>(scheduled->content.at(0)).text,
            "--- New scheduled run at 2026-03-01 09:05:07 +01:00 ---\nTool outputs above this "
            "marker are from "
            "previous runs.\nEvaluate whether they are still fresh enough for the current pass and "
            "re-run tools when "
            "needed.\n\nRun the next scheduled pass for automation now. Inspect the current state, "
            "update the "
            "workspace as needed, and end with a concise status update.");
  // Stays set for the loop at the end, which shows that the name alone does not produce a message:
  // the trigger decides.
  s.context.automation_name = "Nightly";
  auto manual = build_trigger_message_at(s, RunTrigger::ManualAutomation, kNow);
  ASSERT_TRUE(manual);
  EXPECT_EQ(std::get<content_part::Text>(manual->content.at(0)).text,
            "--- Manual run at 2026-03-01 09:05:07 +01:00 ---\nTool outputs above this marker are "
            "from previous "
            "runs.\nEvaluate whether they are still fresh enough and re-run tools when "
            "needed.\n\nRun the automation "
            "Nightly now and report the current findings.");
  // These triggers return no message at all, rather than one with empty text.
  for (auto trigger : {RunTrigger::UserMessage, RunTrigger::Retry, RunTrigger::InterAgentCall,
                       RunTrigger::WorkspaceTask})
    EXPECT_FALSE(build_trigger_message_at(s, trigger, kNow).has_value());
}

TEST(TriggerMessage, LocalTimeCarriesItsOffset) {
  // In the POSIX form of TZ the sign counts westwards, opposite to the printed offset: "IST-5:30"
  // lies east of UTC and gives +05:30, "XYZ8" lies west and gives -08:00.
  for (auto [zone, offset] : {std::pair{"UTC0", "+00:00"}, std::pair{"IST-5:30", "+05:30"},
                              std::pair{"XYZ8", "-08:00"}}) {
    velk::testing::EnvVar tz("TZ", zone);
    // Makes the C library read the changed variable before the time is formatted.
    tzset();
    const auto now = local_time_text();
    // 26 is date 10, space 1, time 8, space 1 and offset 6. The check is fatal because the lines
    // below index into the text: 4 is the first dash of the date, 13 the colon after the hour.
    ASSERT_EQ(now.size(), 26u) << now;
    EXPECT_TRUE(now.ends_with(std::string(" ") + offset)) << now;
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[13], ':');
  }
  // The last `tz` object is gone by now, so the zone is read again from the environment and the
  // loop's setting does not linger in the library.
  tzset();
}

}  // namespace
}  // namespace velk::assistant::engine
