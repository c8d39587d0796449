/*
 * Runs one turn of the OpenCode CLI as a child process. The turn prepares prompt, message slot,
 * environment and arguments, launches the program, writes the prompt to its standard input and
 * then reads one JSON event per output line. The events are applied in order to one shared
 * attempt, which gathers the message parts, the usage and the last stream error. An error event
 * does not stop the reading; success or failure is settled after the process has exited and the
 * message is saved. A cancellation seen while writing, reading or waiting stops the process and
 * still saves the parts gathered so far.
 */
#include "assistant/local_agent/opencode.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "assistant/local_agent/cli_process.h"
#include "assistant/local_agent/codex_items.h"
#include "assistant/local_agent/prompt.h"
#include "assistant/local_agent/tool_parts.h"
#include "assistant/providers/cli.h"
#include "assistant/store/events.h"
#include "config/text.h"
#include "core/ids.h"
#include "core/try.h"
#include "net/sse.h"

namespace velk::assistant::local_agent {
namespace {

constexpr std::string_view kOpenCodeLabel = "OpenCode";
// Fills the payload of a failed call that gives no error of its own; the call's separate error
// field stays absent then.
constexpr std::string_view kOpenCodeToolFailed = "OpenCode tool execution failed";

// OpenCode's own tools, every one switched off: the `velk` server's are the
// only ones the agent may use.
constexpr std::string_view kOpenCodeNativeTools[] = {
    "apply_patch", "bash",  "edit",      "glob",     "grep",      "lsp",  "question",
    "read",        "skill", "todowrite", "webfetch", "websearch", "write"};

// Each of these is set to "true" for the child, so a name belongs here only if that value is the
// one that switches the thing off.
constexpr std::string_view kOpenCodeSwitchedOff[] = {
    "OPENCODE_DISABLE_AUTOUPDATE",         "OPENCODE_DISABLE_PRUNE",
    "OPENCODE_DISABLE_CLAUDE_CODE",        "OPENCODE_DISABLE_CLAUDE_CODE_PROMPT",
    "OPENCODE_DISABLE_CLAUDE_CODE_SKILLS", "OPENCODE_DISABLE_DEFAULT_PLUGINS",
    "OPENCODE_DISABLE_LSP_DOWNLOAD"};

// A member of a value of another JSON kind counts as absent.
using net::sse::member;
using net::sse::string_member;

// Follows the keys one level at a time and gives null at the first one missing. The result points
// into `value`, which must outlive it.
const Json* opencode_path_member(const Json& value, std::initializer_list<const char*> keys) {
  const Json* at = &value;
  for (const char* key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

const std::string* opencode_path_string(const Json& value,
                                        std::initializer_list<const char*> keys) {
  const Json* at = opencode_path_member(value, keys);
  return at && at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
}

// A count OpenCode reported: an integer from 0 to 2^63-1.
std::optional<std::uint64_t> opencode_count(const Json& tokens, const char* key) {
  const Json* value = member(tokens, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // A larger count is dropped, not cut down to the limit: 2^63 reads as absent.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return n;
  } else if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    // Only the sign needs a test here, since a signed 64-bit value cannot pass 2^63-1.
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The name as OpenCode reports it. Not a `?:` of strings: the coroutines
// calling these must not hold one (g++ 12 destroys its value twice).
std::string opencode_reported_tool_name(const Json& part) {
  // A `tool` that is not a string counts as missing, so the nested name gets its turn. An empty
  // string is taken as it stands.
  const std::string* name = opencode_path_string(part, {"tool"});
  if (!name) name = opencode_path_string(part, {"state", "tool", "name"});
  if (!name) return "unknown";
  return *name;
}

std::string opencode_part_id(const Json& part) {
  const std::string* given = string_member(part, "id");
  // A part without an id gets a fresh one at each report, so the check for repeated parts cannot
  // match it and each report becomes a call of its own.
  if (!given || given->empty()) return new_uuid();
  return *given;
}

void opencode_emit(const OpenCodeAttempt& attempt, AssistantUiEvent event) {
  store::events::emit_or_drop(attempt.deps.app, attempt.session, attempt.run_id, std::move(event));
}

// Ends a cancelled turn: the process is stopped first, then the parts so far are saved and the
// message is completed. If that save fails, its error is returned in place of the cancellation.
// The usage is moved out, so the attempt is finished after this.
boost::asio::awaitable<DriverResult> opencode_finish_cancelled(OpenCodeAttempt& attempt,
                                                               CliProcess& process) {
  co_await process.stop();
  VELK_CO_TRY_VOID(co_await finalize_assistant_message_from_parts(
      attempt.deps, attempt.session, attempt.run_id, attempt.message, attempt.state.parts));
  co_return std::unexpected(LocalAgentRunError::cancelled(std::move(attempt.usage)));
}

boost::asio::awaitable<DriverResult> read_opencode_events(OpenCodeAttempt& attempt,
                                                          CliProcess& process,
                                                          rt::CancellationToken cancel) {
  for (;;) {
    auto line = co_await process.read_line(cancel);
    // Tested before the line, so a turn cancelled during the read ends as cancelled even if a line
    // arrived or the output ended.
    if (cancel.is_cancelled()) co_return co_await opencode_finish_cancelled(attempt, process);
    if (!line) break;
    // A blank line is not JSON and would otherwise fail the turn at the parse below.
    if (config::trim_white_space(*line).empty()) continue;
    log_cli_stream_line(kOpenCodeSource, attempt.run_id, *line);
    auto event = json::parse(*line);
    if (!event)
      co_return std::unexpected(LocalAgentRunError::failed(
          fmt::format("Invalid OpenCode JSONL event: {}", event.error().text())));
    // Awaited before the next read, so parts, deltas and tool calls keep the order in which the
    // CLI printed them.
    VELK_CO_TRY_VOID(co_await handle_opencode_event(attempt, *event));
  }

  auto exited = co_await process.wait(cancel);
  // Two layers: no outer value means cancelled, an inner error means the wait itself failed, and
  // an inner value is the exit status, judged further down.
  if (!exited) co_return co_await opencode_finish_cancelled(attempt, process);
  if (!*exited) co_return std::unexpected(LocalAgentRunError::failed(exited->error().text()));
  // Saved before the outcome is judged, so the reply of a run that failed is kept and completed as
  // well.
  VELK_CO_TRY_VOID(co_await finalize_assistant_message_from_parts(
      attempt.deps, attempt.session, attempt.run_id, attempt.message, attempt.state.parts));
  // A stream error outranks the exit status: it fails the turn even when the program exits with
  // success, and its text is used when both report trouble.
  std::optional<std::string> failure = std::move(attempt.stream_error);
  if (!failure && !(*exited)->success())
    failure = fmt::format("OpenCode exited with status {}", exit_status_text(**exited));
  if (!failure) co_return std::move(attempt.usage);
  auto text = co_await process.failure_text(std::move(*failure));
  // The usage goes along with the failure, so tokens spent before it are still reported.
  co_return std::unexpected(LocalAgentRunError::failed(std::move(text), std::move(attempt.usage)));
}

}  // namespace

// Builds the configuration text that ties the agent to the `velk` server. The native tools are
// switched off by name, and the permissions deny everything except names starting with `velk_`, so
// a tool not in the list is still refused. The text contains the bearer token and must not be
// logged.
std::string opencode_config_content(std::string_view url, std::string_view token) {
  Json tools = Json::object();
  for (auto tool : kOpenCodeNativeTools) tools[std::string(tool)] = false;
  Json velk_server = {
      {"enabled", true},  {"headers", {{"Authorization", fmt::format("Bearer {}", token)}}},
      {"oauth", false},   {"timeout", kOpenCodeToolTimeoutMs},
      {"type", "remote"}, {"url", std::string(url)},
  };
  Json config = {
      {"$schema", std::string(kOpenCodeSchemaUrl)},
      {"autoupdate", false},
      {"formatter", false},
      {"instructions", Json::array()},
      {"lsp", false},
      {"mcp", {{"velk", std::move(velk_server)}}},
      {"permission", {{"*", "deny"}, {"velk_*", "allow"}}},
      {"plugin", Json::array()},
      {"share", "disabled"},
      {"tools", std::move(tools)},
  };
  // Sorting the keys makes the text independent of the order in which the members are written
  // above.
  return json::dump(json::sorted(config));
}

std::vector<std::pair<std::string, std::string>> opencode_environment(std::string config_content) {
  std::vector<std::pair<std::string, std::string>> env;
  // The configuration is passed in a variable, so nothing has to be written to disk for the run.
  env.emplace_back("OPENCODE_CONFIG_CONTENT", std::move(config_content));
  for (auto name : kOpenCodeSwitchedOff) env.emplace_back(std::string(name), "true");
  env.emplace_back("MCP_TIMEOUT", std::string(kOpenCodeMcpTimeout));
  return env;
}

// Builds the arguments after the program name. The prompt is not among them, as it goes through
// standard input. Without a session id there is no `--session`, and the CLI is not asked to
// continue an earlier conversation.
std::vector<std::string> opencode_args(const ProviderConnection& connection,
                                       const std::optional<std::string>& cli_session_id,
                                       const std::optional<std::filesystem::path>& root) {
  std::vector<std::string> args{"--pure", "run", "--format", "json"};
  if (cli_session_id) args.insert(args.end(), {"--session", *cli_session_id});
  const std::string model(config::trim_white_space(connection.model_id));
  // A blank model id or "default" adds no flag and leaves the choice to the CLI; " default " is
  // trimmed first and counts as "default".
  if (!model.empty() && model != "default") args.insert(args.end(), {"--model", model});
  if (root) args.insert(args.end(), {"--dir", root->string()});
  return args;
}

// Joins both prompts into one text, because the arguments carry no separate system prompt.
std::string opencode_prompt_text(std::string_view system_prompt, std::string_view prompt) {
  return fmt::format(
      "System instructions for this VELK run:\n{}\n\nUse only the connected `velk` MCP tools for "
      "workspace work, shell execution, file access, web access, and user interaction. OpenCode "
      "native tools are disabled for this run.\n\nUser/task prompt:\n{}",
      system_prompt, prompt);
}

// The name after the scheme has been applied. It is not the one to pass to start_cli_tool_call,
// which expects the name as reported.
std::string opencode_tool_name(const Json& part) {
  return cli_tool_name(kOpenCodeToolScheme, opencode_reported_tool_name(part));
}

Json opencode_tool_arguments(const Json& part) {
  // The first place that has a value wins. With none of them the call still gets an empty object.
  for (auto keys : {std::initializer_list<const char*>{"state", "input"},
                    std::initializer_list<const char*>{"state", "parameters"},
                    std::initializer_list<const char*>{"input"}})
    if (const Json* found = opencode_path_member(part, keys)) return *found;
  return Json::object();
}

Json opencode_tool_result_payload(const Json& part) {
  const Json* state = member(part, "state");
  // Here nullptr becomes a JSON null, the payload of a report that has neither output nor
  // metadata.
  if (!state) return nullptr;
  for (const char* key : {"output", "metadata"})
    if (const Json* found = member(*state, key)) return *found;
  return nullptr;
}

// Looks for the most telling text first: an error with name "A" and data.message "b" gives "b",
// one with only the name gives "A". A value with none of these strings is shown as its whole JSON
// text, so the message is never lost.
std::string opencode_error_value_message(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  for (auto keys :
       {std::initializer_list<const char*>{"data", "message"},
        std::initializer_list<const char*>{"message"}, std::initializer_list<const char*>{"name"}})
    if (const std::string* text = opencode_path_string(value, keys)) return *text;
  return json::dump(value);
}

std::string opencode_error_message(const Json& event) {
  const Json* error = member(event, "error");
  if (!error) return "OpenCode stream error";
  return opencode_error_value_message(*error);
}

std::optional<RunUsage> opencode_usage_from_part(const Json* part) {
  if (!part) return std::nullopt;
  const Json* tokens = member(*part, "tokens");
  // No `tokens` means no usage at all, while a `tokens` without readable counts gives a usage
  // whose fields are all absent.
  if (!tokens) return std::nullopt;
  RunUsage usage;
  usage.input_tokens = opencode_count(*tokens, "input");
  usage.output_tokens = opencode_count(*tokens, "output");
  usage.reasoning_tokens = opencode_count(*tokens, "reasoning");
  // Three counts below 2^63 may still pass 2^64: the total stays at the top.
  for (const auto& count : {usage.input_tokens, usage.output_tokens, usage.reasoning_tokens}) {
    if (!count) continue;
    const auto sum = usage.total_tokens.value_or(0);
    // The test subtracts so that it cannot wrap itself. With three counts of 2^63-1 the first two
    // make 2^64-2, which leaves room for 1, so the third sets the total to the top.
    usage.total_tokens = *count > std::numeric_limits<std::uint64_t>::max() - sum
                             ? std::numeric_limits<std::uint64_t>::max()
                             : sum + *count;
  }
  return usage;
}

void push_opencode_text(std::vector<ContentPart>& parts, std::string_view text) {
  // The same joining as Codex's agent messages.
  push_codex_text(parts, text);
}

// Applies one event to the attempt. Types not named here are passed over, so new kinds of event do
// not fail the turn; an error is returned only when a step awaited here fails.
boost::asio::awaitable<OpenCodeStep> handle_opencode_event(OpenCodeAttempt& attempt,
                                                           const Json& event) {
  // Handled before the type is looked at, so an event of any type, or of none, can supply the
  // session id that a later turn passes as `--session`.
  if (const auto* session_id = string_member(event, "sessionID")) {
    auto stored =
        co_await set_cli_session_id(attempt.deps, attempt.session, *session_id, kOpenCodeSource);
    if (!stored) co_return stored;
  }
  const auto* type = string_member(event, "type");
  if (!type) co_return OpenCodeStep{};
  const Json* part = member(event, "part");
  if (*type == "text" || *type == "reasoning") {
    const std::string* text = part ? string_member(*part, "text") : nullptr;
    // An empty text would add an empty part and send a delta that changes nothing.
    if (!text || text->empty()) co_return OpenCodeStep{};
    if (*type == "text") {
      // Text and reasoning only grow the parts in memory and go out as deltas; the final save at
      // the end of the turn stores them at the latest.
      push_opencode_text(attempt.state.parts, *text);
      opencode_emit(attempt, ui_event::AssistantDelta{attempt.message.id, *text});
    } else {
      // Reasoning steps stay apart, one thinking part each.
      attempt.state.parts.push_back(content_part::Thinking{*text, std::nullopt});
      opencode_emit(attempt, ui_event::AssistantThinkingDelta{attempt.message.id, *text});
    }
  } else if (*type == "tool_use") {
    if (part) co_return co_await persist_opencode_tool_use_and_result(attempt, *part);
  } else if (*type == "step_finish") {
    // Each finished step reports its own usage, which is merged into that of the run; a step
    // without tokens changes nothing.
    if (auto usage = opencode_usage_from_part(part)) merge_run_usage(attempt.usage, *usage);
  } else if (*type == "error") {
    // Only remembered, and a later error replaces it. The loop reads on, so events after it still
    // count, and the failure is raised once the process has exited.
    attempt.stream_error = opencode_error_message(event);
  }
  co_return OpenCodeStep{};
}

// Turns one report of a tool part into a stored call and its result. The part id guards against
// repeats, so a part is started and finished at most once in an attempt.
boost::asio::awaitable<OpenCodeStep> persist_opencode_tool_use_and_result(OpenCodeAttempt& attempt,
                                                                          const Json& part) {
  const std::string part_id = opencode_part_id(part);
  // OpenCode reports a part again as it changes; the first report is kept.
  if (attempt.state.registered_tool_parts.contains(part_id)) co_return OpenCodeStep{};
  // The run id keeps calls of different runs apart even if a part id recurs: run "r1" and part
  // "p2" give "opencode:r1:p2".
  const std::string tool_call_id = fmt::format("opencode:{}:{}", attempt.run_id, part_id);
  // The scheme takes the prefix off as it stores the call.
  const std::string name = opencode_reported_tool_name(part);
  StreamedMessage streamed{attempt.message, attempt.state.parts, attempt.state.last_update_emit};
  auto started = co_await start_cli_tool_call(attempt.deps, attempt.session, attempt.run_id,
                                              kOpenCodeToolScheme, streamed, tool_call_id, name,
                                              opencode_tool_arguments(part));
  if (!started) co_return started;
  // Registered only after the start has succeeded, and before the result is applied.
  attempt.state.registered_tool_parts.insert(part_id);
  // Call and result come from the same report; later reports of this part return above, so their
  // state is not read.
  co_return co_await apply_opencode_tool_result(attempt, tool_call_id, part);
}

// Settles a started call from the state in its report. An error value fails the call whatever the
// status says, and the status "error" fails it even without an error value. The error inside
// `state` is preferred to the one on the part itself.
boost::asio::awaitable<OpenCodeStep> apply_opencode_tool_result(OpenCodeAttempt& attempt,
                                                                const std::string& tool_call_id,
                                                                const Json& part) {
  const Json* state = member(part, "state");
  const std::string* status = state ? string_member(*state, "status") : nullptr;
  std::optional<std::string> error;
  if (const Json* given = state ? member(*state, "error") : nullptr)
    error = opencode_error_value_message(*given);
  else if (const Json* outer = member(part, "error"))
    error = opencode_error_value_message(*outer);

  CliToolEnd end{.failed = (status && *status == "error") || error};
  if (end.failed) {
    end.payload = Json::object();
    // value_or copies the text here, so this must come before the move on the next line.
    end.payload["error"] = error.value_or(std::string(kOpenCodeToolFailed));
    end.error = std::move(error);
  } else {
    end.payload = opencode_tool_result_payload(part);
    // Payload and result carry the same value, which is a JSON null when the report has no output.
    end.result = end.payload;
  }
  co_return co_await finish_cli_tool_call(attempt.deps, attempt.session, attempt.run_id,
                                          kOpenCodeToolScheme, tool_call_id, std::move(end));
}

boost::asio::awaitable<DriverResult> run_opencode_turn(DriverCall& call) {
  // One copy, taken before any event can change the session, decides both the flag for
  // prepare_prompt and `--session`, so the two always agree.
  const std::optional<std::string> cli_session_id = call.session.context.cli_session_id;
  VELK_CO_TRY_MAP(auto prompt,
                  co_await prepare_prompt(call.deps, call.session, call.trigger, call.run_id,
                                          std::string(kOpenCodeSource), std::string(kOpenCodeLabel),
                                          !cli_session_id, call.trigger_message),
                  LocalAgentRunError::failed);
  const auto system_prompt = co_await system_prompt_text(call.deps, call.session, call.trigger);
  std::string input = opencode_prompt_text(system_prompt, prompt);

  // The message must exist before the process starts, since deltas and tool calls refer to its id.
  // Another attempt of the same turn finds the slot filled and goes on with that message.
  VELK_CO_TRY(auto message,
              co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                     kOpenCodeSource, call.assistant_message));

  auto root = workspace_root_for_session(call.deps, call.session);
  auto env = opencode_environment(opencode_config_content(call.mcp_base_url, call.mcp_token));
  auto command = co_await host_cli_command(call.connection, providers::CliKind::OpenCode,
                                           std::move(env), root);
  auto args = opencode_args(call.connection, cli_session_id, root);
  // Appended, so arguments already in the command stay in front of `--pure run`.
  command.args.insert(command.args.end(), args.begin(), args.end());

  // Copied because the command is moved into the launch, and the error text below still needs the
  // name.
  const std::string program = command.program;
  auto process = CliProcess::launch(std::move(command), call.run_id, std::string(kOpenCodeLabel));
  if (!process)
    co_return std::unexpected(LocalAgentRunError::failed(
        fmt::format("Failed to launch `{}`: {}. Is OpenCode installed and on PATH?", program,
                    process.error().text())));
  // Members not named here start from their defaults, so usage or a stream error from an earlier
  // attempt does not carry over.
  OpenCodeAttempt attempt{
      .deps = call.deps, .session = call.session, .run_id = call.run_id, .message = message};
  // A program that does not read its input cannot hold the turn past a
  // cancellation.
  auto written = co_await process->write_stdin(std::move(input), call.cancel);
  // Closing marks the end of the prompt for a program that reads until end of input. It happens
  // before the result is looked at, and so on every path.
  process->child().close_stdin();
  // As with the wait, no outer value means cancelled, while an inner error means the write failed.
  if (!written) co_return co_await opencode_finish_cancelled(attempt, *process);
  if (!*written)
    co_return std::unexpected(LocalAgentRunError::failed(
        fmt::format("Failed to write prompt: {}", written->error().text())));
  co_return co_await read_opencode_events(attempt, *process, call.cancel);
}

}  // namespace velk::assistant::local_agent
