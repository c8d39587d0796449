// The system prompt of every turn (hosted model or agent CLI) and the first
// user message of runs that no user message started. The texts are the
// product's own (engine_prompt_texts.h); both builders are fresh on every
// call and cannot fail: an absent input only removes what depends on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "assistant/providers/types.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "assistant/records/tool_definition.h"

namespace velk::assistant::engine {

// The local time as "%Y-%m-%d %H:%M:%S %:z" (2026-03-01 09:05:07 +01:00).
std::string local_time_text();

// A system message with one text part holding the whole prompt. Only the
// tools' names and descriptions are read.
providers::ProviderInputMessage build_system_prompt(const SessionContext& context,
                                                    const std::optional<std::string>& instructions,
                                                    const std::vector<tools::ToolDefinition>& tools,
                                                    RunTrigger trigger);
// The same at a given clock text (tests, and callers that already read it).
providers::ProviderInputMessage build_system_prompt_at(
    const SessionContext& context, const std::optional<std::string>& instructions,
    const std::vector<tools::ToolDefinition>& tools, RunTrigger trigger, std::string_view now);

// A user message with one text part for scheduled and manual-automation
// runs; none for the other triggers.
std::optional<providers::ProviderInputMessage> build_trigger_message(
    const AssistantSession& session, RunTrigger trigger);
std::optional<providers::ProviderInputMessage> build_trigger_message_at(
    const AssistantSession& session, RunTrigger trigger, std::string_view now);

// The agent's composed instructions (its description and selected skills)
// when the context names a workspace and an agent and the application state
// is there; none for every problem. Reads the workspace configuration and
// the skills from disk: call it on the blocking pool.
std::optional<std::string> live_agent_description(const AppHandle& app,
                                                  const SessionContext& context);

}  // namespace velk::assistant::engine
