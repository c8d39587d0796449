// The OpenCode driver: one child per attempt in OpenCode's non-interactive
// run mode with JSON output, the prompt on its standard input, one JSON
// event a line on its standard output until it exits. The configuration it
// gets in its environment switches off every tool of OpenCode's own and
// offers only the application's, through the own MCP server named `velk`
// with the run's bearer token in its headers; so the content is handed to
// the child alone, never written to a file. Text and reasoning stream into
// the turn's assistant message, tool parts become stored tool calls
// (tool_parts.h), step token counts add up to the run's usage, and the
// session id OpenCode reports is kept, so the next turn continues it.
//
// Threads: one task, the run's; the stderr logger beside it shares only the
// tail (cli_process.h). Events are handled one at a time, store writes
// included, before the next line is read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/local_agent/message.h"
#include "assistant/local_agent/turn.h"
#include "assistant/records/message.h"
#include "config/provider_connection.h"
#include "core/json.h"

namespace velk::assistant::local_agent {

inline constexpr std::string_view kOpenCodeSource = "opencode";
inline constexpr std::string_view kOpenCodeSchemaUrl = "https://opencode.ai/config.json";
// Milliseconds: how long OpenCode waits for the MCP server (the variable)
// and for one tool call of the `velk` server (the configuration).
inline constexpr std::string_view kOpenCodeMcpTimeout = "3600000";
inline constexpr long long kOpenCodeToolTimeoutMs = 86'400'000;

// The value of OPENCODE_CONFIG_CONTENT: compact, keys sorted at every
// level; the own server at `url` with "Bearer {token}". Writing it cannot
// fail (the writer replaces what is not UTF-8).
std::string opencode_config_content(std::string_view url, std::string_view token);

// The child's nine environment pairs, in the order they are passed.
std::vector<std::pair<std::string, std::string>> opencode_environment(std::string config_content);

// The arguments after the program: run mode with JSON output, the session
// to continue, the model unless it is blank or "default", the directory.
std::vector<std::string> opencode_args(const ProviderConnection& connection,
                                       const std::optional<std::string>& cli_session_id,
                                       const std::optional<std::filesystem::path>& root);

// What the program reads on standard input: the system text, the note that
// only the `velk` tools are there, and the turn's prompt.
std::string opencode_prompt_text(std::string_view system_prompt, std::string_view prompt);

// One attempt's stream.
struct OpenCodeStreamState {
  std::vector<ContentPart> parts;
  std::optional<Clock::time_point> last_update_emit;
  // OpenCode tool part ids already stored in this attempt.
  std::set<std::string> registered_tool_parts;
};

// ---- reading OpenCode's values ------------------------------------------------

// `part.tool`, else `part.state.tool.name`, else "unknown", without the
// "velk_" OpenCode puts before the `velk` server's tools.
std::string opencode_tool_name(const Json& part);
// The first present of `state.input`, `state.parameters`, `input` (null
// included); an empty object without one.
Json opencode_tool_arguments(const Json& part);
// The first present of `state.output`, `state.metadata`; null without one.
Json opencode_tool_result_payload(const Json& part);
// A string as it is; else the first string of `data.message`, `message`,
// `name`; else the value as compact JSON.
std::string opencode_error_value_message(const Json& value);
// Of an "error" event's `error`, else "OpenCode stream error".
std::string opencode_error_message(const Json& event);
// A step's `tokens` (input, output, reasoning: integers 0..2^63-1); none
// without a part or without `tokens`.
std::optional<RunUsage> opencode_usage_from_part(const Json* part);
// Consecutive texts share one text part, a blank line between them unless
// the earlier one ended a line; after any other part a new one starts.
void push_opencode_text(std::vector<ContentPart>& parts, std::string_view text);

// ---- the steps of one attempt -------------------------------------------------

struct OpenCodeAttempt {
  const AssistantDeps& deps;
  AssistantSession& session;
  const std::string& run_id;
  const AssistantMessage& message;
  OpenCodeStreamState state;
  std::optional<RunUsage> usage;
  // The last "error" event's text; it decides the outcome at the end.
  std::optional<std::string> stream_error;
};

using OpenCodeStep = std::expected<void, LocalAgentRunError>;

// One event. Only storing the session id, a tool call or a tool message
// fails it.
boost::asio::awaitable<OpenCodeStep> handle_opencode_event(OpenCodeAttempt& attempt,
                                                           const Json& event);
// A tool part, stored once per part id: the call, its `tool_use` part, the
// mid-turn flush, then its result at once.
boost::asio::awaitable<OpenCodeStep> persist_opencode_tool_use_and_result(OpenCodeAttempt& attempt,
                                                                          const Json& part);
// The part's outcome on the stored call, and its tool message.
boost::asio::awaitable<OpenCodeStep> apply_opencode_tool_result(OpenCodeAttempt& attempt,
                                                                const std::string& tool_call_id,
                                                                const Json& part);

// ---- the driver -----------------------------------------------------------------

boost::asio::awaitable<DriverResult> run_opencode_turn(DriverCall& call);

class OpenCodeDriver final : public CliDriver {
 public:
  boost::asio::awaitable<DriverResult> run(DriverCall& call) override {
    return run_opencode_turn(call);
  }
};

}  // namespace velk::assistant::local_agent
