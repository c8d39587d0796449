/*
 * Assembles the system prompt by appending fixed texts and formatted facts to one string, in a
 * fixed order: role, tools, guidelines, run mode, team, automation, then local execution. The
 * session context and the run's trigger decide which sections appear. The public builders without
 * a clock argument read the local time and hand over to the variants that take it as text, so
 * those depend on their arguments alone. A separate builder writes the opening user message for
 * scheduled and manual automation runs.
 */
#include "assistant/engine/prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "assistant/engine/prompt_texts.h"
#include "assistant/services.h"
#include "assistant/tools/registry.h"
#include "config/text.h"

namespace velk::assistant::engine {
namespace {

namespace text = prompt_text;

// Finds the session's own agent only when that agent is the workspace's default one; a member
// agent's session gets null and so no role section. The pointer refers into the context and lives
// no longer than it.
const WorkspaceAgentSummary* self_entry(const SessionContext& context) {
  if (!context.automation_id) return nullptr;
  for (const auto& agent : context.workspace_agents)
    if (agent.is_default && agent.id == *context.automation_id) return &agent;
  return nullptr;
}

std::string_view shell_mode_text(ShellAccessMode mode) {
  switch (mode) {
    case ShellAccessMode::Off:
      return "off";
    case ShellAccessMode::Restricted:
      return "restricted";
    case ShellAccessMode::Full:
      return "full";
  }
  // Covers a value outside the enumerators by naming the most restrictive mode.
  return "off";
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// Describes the manager's role, with a roster when there are members to delegate to. A task worker
// gets the same role text, but without the hint to assign tasks to itself and without the rules
// for running tasks.
void append_role_section(std::string& out, const WorkspaceAgentSummary& self,
                         const SessionContext& context, bool task_worker) {
  std::vector<const WorkspaceAgentSummary*> members;
  for (const auto& agent : context.workspace_agents)
    if (!agent.is_default) members.push_back(&agent);
  if (!members.empty()) {
    out += text::kManagerWithMembers;
    for (const auto* m : members) {
      // A description of white space alone counts as missing. The trimmed copy serves only this
      // test; the text printed is the original one.
      const bool described = m->description && !config::trim_white_space(*m->description).empty();
      out +=
          fmt::format("- **{}** ({}) — `workspaceAgentId`: `{}` — {}\n", m->display_name, m->role,
                      m->id, described ? *m->description : std::string("(no description)"));
    }
    if (!task_worker)
      out += fmt::format(
          "\nYour own `workspaceAgentId` is `{}` — use it to assign a task to yourself.\n",
          self.id);
  } else {
    out += text::kManagerOnlyAgent;
    if (!task_worker)
      out += fmt::format(
          "There are no member agents to delegate to, but the task tools still work: you can "
          "assign a task to "
          "*yourself* to run another instance of you in the background. Your own "
          "`workspaceAgentId` is `{}` — "
          "pass it verbatim; `workspace_assignTask` matches on the id, never on a display name.\n",
          self.id);
  }
  out += '\n';
  if (!task_worker) out += text::kHowTasksRun;
}

// Tells the model which paths, shell commands and web tools it has. It only describes the
// configuration: nothing here enforces a grant or a command prefix, so a changed rule must be
// changed where it is applied as well.
void append_execution_section(std::string& out, const std::string& agent_workspace_id,
                              const ExecutionCapabilityConfig& execution, RunTrigger trigger) {
  out += "\n## Local Execution Capabilities\n";
  out += fmt::format(
      "- Your workspace (id `{}`) is your read_write home and your default shell working directory "
      "(run `pwd` "
      "for its path). Do your work here: write documents, scratch files, code, and durable outputs "
      "to the "
      "workspace unless the user points you elsewhere. Files in the workspace are shown to the "
      "user as "
      "**artifacts** in the VELK app, so treat them as user-facing. The workspace is shared with "
      "other agents "
      "in the *same* workspace.\n",
      agent_workspace_id);
  const auto& grants = execution.filesystem.extra_paths;
  if (grants.empty()) {
    out += "- Additional path grants: none\n";
  } else {
    out += "- Additional path grants:\n";
    for (const auto& grant : grants)
      out +=
          fmt::format("  - `{}` ({})\n", grant.path,
                      grant.access == FilesystemPathAccess::ReadWrite ? "read_write" : "read_only");
  }
  const auto& shell = execution.shell;
  out += fmt::format("- Shell mode: {}\n", shell_mode_text(shell.mode));
  // One flag drives both the short note in the sandbox line and the longer advice on host
  // credentials, so the two cannot disagree.
  const bool bus = execution.sandbox.session_bus == SandboxSessionBusConfig::Allow;
  out += fmt::format(
      "- Shell sandbox: sandboxed shell on Linux through bubblewrap when `bash_exec` is available "
      "({}, {})\n",
      execution.sandbox.network == SandboxNetworkConfig::Enabled ? "network allowed"
                                                                 : "network disabled",
      bus ? "session bus available" : "session bus blocked");
  if (bus) out += text::kSessionBus;
  if (!shell.blocked_command_prefixes.empty())
    out +=
        fmt::format("- Blocked command prefixes: {}\n", join(shell.blocked_command_prefixes, ", "));
  if (shell.mode == ShellAccessMode::Restricted) {
    // This is the effective list, which the shell configuration computes; if it comes back empty,
    // the prompt says "none" instead of leaving the line blank.
    auto allowed = shell.effective_allowed_command_prefixes();
    out += fmt::format("- Allowed command prefixes: {}\n",
                       allowed.empty() ? std::string("none") : join(allowed, ", "));
  } else {
    out += "- Allowed command prefixes: any command not blocked\n";
  }
  if (execution.web.enabled)
    out += "- Web access: enabled (`web_search` and `web_fetch` available)\n";
  out += text::kFilesystemBoundary;
  out += text::kGitAndSsh;
  out += text::kSandboxSshNote;
  out += text::kAgentMemory;
  // The chosen text and the hierarchy after it are third-level headings under the Agent Memory
  // section, so they must stay directly behind it. Inter-agent calls and workspace tasks take the
  // user-driven variant, as only scheduled and manual automation runs count as autonomous here.
  const bool autonomous =
      trigger == RunTrigger::Scheduled || trigger == RunTrigger::ManualAutomation;
  out += autonomous ? text::kStartupProtocol : text::kMemoryInUserDrivenRuns;
  out += text::kHierarchyOfTruth;
  out += text::kHistoryDatabase;
}

}  // namespace

// Uses localtime_r, which fills a caller-owned structure, because localtime shares a static one
// between threads.
std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // A four-digit year gives 19 characters plus the terminator, and an offset such as "+0100" gives
  // 5 plus the terminator, so both buffers have room.
  char stamp[32];
  char offset[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // "+0100"
  std::string_view zone(offset);
  std::string out = std::string(stamp) + " ";
  // "+0100" is written "+01:00".
  if (zone.size() == 5) {
    // "+0100" is cut after its third character into "+01" and "00". An offset of any other length
    // is appended as it is.
    out.append(zone.substr(0, 3)).append(":").append(zone.substr(3));
  } else {
    out.append(zone);
  }
  return out;
}

providers::ProviderInputMessage build_system_prompt(const SessionContext& context,
                                                    const std::optional<std::string>& instructions,
                                                    const std::vector<tools::ToolDefinition>& tools,
                                                    RunTrigger trigger) {
  return build_system_prompt_at(context, instructions, tools, trigger, local_time_text());
}

// Expects the clock as finished text and inserts it unchecked, so equal arguments give an equal
// prompt.
providers::ProviderInputMessage build_system_prompt_at(
    const SessionContext& context, const std::optional<std::string>& instructions,
    const std::vector<tools::ToolDefinition>& tools, RunTrigger trigger, std::string_view now) {
  const bool task_worker = trigger == RunTrigger::WorkspaceTask;
  std::string out;
  // Reserves 24,576 bytes up front to avoid repeated reallocation while the long fixed texts are
  // appended; a longer prompt still grows normally.
  out.reserve(24 * 1024);
  out += text::kIntroduction;
  out += fmt::format("Current local date and time: `{}`.\n\n", now);

  // The worker text does not depend on the role section: a member agent running a task gets the
  // worker text alone, while the default agent running one gets both.
  if (const auto* self = self_entry(context)) append_role_section(out, *self, context, task_worker);
  if (task_worker) out += text::kTaskWorkerContext;

  if (!tools.empty()) {
    out += "You have the following tools available:\n";
    for (const auto& tool : tools) out += fmt::format("- `{}`: {}\n", tool.name, tool.description);
    out += '\n';
  }
  out += text::kToolUsageGuidelines;
  out += text::kResponseStyle;
  // The advice on lost calls is added only if at least one offered tool waits for the user, judged
  // by its name.
  const bool interactive_tool =
      std::any_of(tools.begin(), tools.end(),
                  [](const tools::ToolDefinition& t) { return tools::waits_for_user(t.name); });
  if (interactive_tool) out += text::kInteractiveToolReliability;
  if (context.space_id || !context.mcp_server_ids.empty()) out += text::kSessionSpecificContext;

  out += "\n## Run Mode\n";
  // There is no default case, so a new trigger would leave the heading without text until it gets
  // a case here; compilers can warn about the missing enumerator.
  switch (trigger) {
    case RunTrigger::UserMessage:
    case RunTrigger::Retry:
      out +=
          "This is a user-driven run. Prioritize the user's latest message and use prior context "
          "only as "
          "support.\n";
      break;
    case RunTrigger::Scheduled:
    case RunTrigger::ManualAutomation:
      out += text::kAutomationPass;
      break;
    case RunTrigger::InterAgentCall:
      out += "This is a synchronous inter-agent call. The caller is waiting for your response.\n";
      break;
    case RunTrigger::WorkspaceTask:
      out += text::kWorkspaceLocalTask;
      break;
  }

  // Unlike the roster in the role section, this list includes the default agent, labelled
  // "manager", and appears for member agents' sessions too.
  if (!context.workspace_agents.empty()) {
    out += "\n## Workspace Team\n";
    out += text::kWorkspaceTeam;
    out += "Assigned workspace agents:\n";
    for (const auto& agent : context.workspace_agents) {
      // The conditional yields a temporary string even when it takes the role, and binding it to a
      // const reference keeps it alive to the end of the iteration.
      const std::string& label = agent.is_default ? std::string("manager") : agent.role;
      // Without a description the trailing dash goes too, so the line ends after the id.
      if (agent.description && !agent.description->empty())
        out += fmt::format("- {} ({}) — `workspaceAgentId`: `{}` — {}\n", agent.display_name, label,
                           agent.id, *agent.description);
      else
        out += fmt::format("- {} ({}) — `workspaceAgentId`: `{}`\n", agent.display_name, label,
                           agent.id);
    }
  }

  // The automation name also gates the instructions: those passed for a session without a name are
  // left out of the prompt.
  if (context.automation_name) {
    out += "\n## Automation Context\n";
    out += fmt::format("This session belongs to the automation `{}`.\n", *context.automation_name);
    out += text::kAutomationContext;
    if (instructions && !instructions->empty()) {
      out += "\nAgent instructions:\n";
      out += *instructions;
      out += '\n';
    }
  }

  if (trigger == RunTrigger::InterAgentCall) out += text::kInterAgentCall;

  // Without an agent workspace the whole section is absent, including the memory and history
  // database texts it carries.
  if (context.agent_workspace_id)
    append_execution_section(out, *context.agent_workspace_id, context.execution, trigger);

  return providers::ProviderInputMessage{MessageRole::System, {content_part::Text{std::move(out)}}};
}

std::optional<providers::ProviderInputMessage> build_trigger_message(
    const AssistantSession& session, RunTrigger trigger) {
  return build_trigger_message_at(session, trigger, local_time_text());
}

std::optional<providers::ProviderInputMessage> build_trigger_message_at(
    const AssistantSession& session, RunTrigger trigger, std::string_view now) {
  // An unnamed automation still gives a readable sentence: "Run the automation automation now" for
  // a manual run.
  const std::string name = session.context.automation_name.value_or("automation");
  std::string message;
  // Both texts speak of tool outputs "above this marker", so the message has to be placed after
  // the session's earlier history to make sense.
  if (trigger == RunTrigger::Scheduled)
    message = fmt::format(
        "--- New scheduled run at {} ---\nTool outputs above this marker are from previous "
        "runs.\nEvaluate "
        "whether they are still fresh enough for the current pass and re-run tools when "
        "needed.\n\nRun the next "
        "scheduled pass for {} now. Inspect the current state, update the workspace as needed, and "
        "end with a "
        "concise status update.",
        now, name);
  else if (trigger == RunTrigger::ManualAutomation)
    message = fmt::format(
        "--- Manual run at {} ---\nTool outputs above this marker are from previous "
        "runs.\nEvaluate whether they "
        "are still fresh enough and re-run tools when needed.\n\nRun the automation {} now and "
        "report the current "
        "findings.",
        now, name);
  else
    return std::nullopt;
  return providers::ProviderInputMessage{MessageRole::User,
                                         {content_part::Text{std::move(message)}}};
}

// Both ids are needed for the lookup, so a context lacking either returns before the application
// is asked for anything. Absent services give the same empty result, which callers cannot tell
// apart from a missing id.
std::optional<std::string> live_agent_description(const AppHandle& app,
                                                  const SessionContext& context) {
  if (!context.workspace_id || !context.automation_id) return std::nullopt;
  auto services = app.services();
  if (!services) return std::nullopt;
  return services->agent_description(*context.workspace_id, *context.automation_id);
}

}  // namespace velk::assistant::engine
