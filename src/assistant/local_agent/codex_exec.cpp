/*
 * Drives one attempt of `codex exec` from prompt to result. The run method prepares the launch,
 * builds the arguments, starts the child, writes the prompt and closes the input, then hands over
 * to the read loop. Each output line is parsed and dispatched to the session store, the item
 * mapping or the attempt's state, which holds the parts, usage and last error. A reported error
 * does not end the loop: the outcome is settled only after the child has exited and the message is
 * stored. The argument and preparation helpers sit outside the anonymous namespace because the
 * header offers them to both Codex drivers.
 */
#include "assistant/local_agent/codex_exec.h"

#include <fmt/format.h>

#include <utility>

#include "assistant/local_agent/cli_process.h"
#include "assistant/local_agent/codex_items.h"
#include "assistant/local_agent/images.h"
#include "assistant/local_agent/message.h"
#include "assistant/local_agent/prompt.h"
#include "assistant/providers/cli.h"
#include "config/text.h"
#include "core/log.h"
#include "core/try.h"
#include "core/utf8.h"
#include "net/sse.h"

namespace velk::assistant::local_agent {
namespace {

constexpr std::string_view kDisplayName = "Codex";

using net::sse::member;
using net::sse::string_member;
using providers::cli::toml_string_value;

// One attempt's reading state.
struct ExecTurn {
  // Both this and `message` are references: the call belongs to the caller and the message to the
  // launch in `CodexExecDriver::run`, so the turn must not outlive that coroutine's frame.
  DriverCall& call;
  const AssistantMessage& message;
  CodexStreamState state;
  // The last completed turn with readable usage wins; one without it leaves the earlier value in
  // place.
  std::optional<RunUsage> usage;
  // Only recorded while reading. A value here fails the attempt even when the child exits with
  // success, and a later error replaces an earlier one.
  std::optional<std::string> last_error;
};

// One event of the stream. Only storing the thread or an item can fail.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> handle_codex_event(
    ExecTurn& turn, const Json& event) {
  using Done = std::expected<void, LocalAgentRunError>;
  // Events without a text type, and types not named below, are passed over without an error.
  const auto* type = string_member(event, "type");
  if (!type) co_return Done{};
  auto& call = turn.call;
  if (*type == "error") {
    const auto* message = string_member(event, "message");
    turn.last_error = message ? *message : "Codex stream error";
  } else if (*type == "turn.failed") {
    const auto* error = member(event, "error");
    const auto* message = error ? string_member(*error, "message") : nullptr;
    turn.last_error = message ? *message : "Codex run failed";
  } else if (*type == "thread.started") {
    // Stored as soon as the event arrives, so a turn that fails or is cancelled later has already
    // recorded its thread.
    if (const auto* thread = string_member(event, "thread_id"))
      co_return co_await set_cli_session_id(call.deps, call.session, *thread, kCodexSource);
  } else if (*type == "item.started" || *type == "item.updated" || *type == "item.completed") {
    // Started and updated items are passed on too, because an MCP tool call is registered at its
    // first appearance. The last argument tells the mapping whether the item is final.
    if (const auto* item = member(event, "item"))
      co_return co_await handle_codex_item(call.deps, call.session, call.run_id, turn.message,
                                           turn.state, *item, *type == "item.completed");
  } else if (*type == "turn.completed") {
    if (auto usage = codex_usage_from_value(member(event, "usage"))) turn.usage = std::move(usage);
  }
  co_return Done{};
}

// The common way out after a cancellation, whether it came during the prompt write, a read or the
// wait for exit. The child is stopped first, then the parts gathered so far are stored, and the
// usage known by then travels with the cancelled result.
boost::asio::awaitable<DriverResult> finish_cancelled(ExecTurn& turn, CliProcess& process) {
  co_await process.stop();
  auto& call = turn.call;
  VELK_CO_TRY_VOID(co_await finalize_assistant_message_from_parts(
      call.deps, call.session, call.run_id, turn.message, turn.state.parts));
  co_return std::unexpected(LocalAgentRunError::cancelled(std::move(turn.usage)));
}

boost::asio::awaitable<DriverResult> read_events(ExecTurn& turn, CliProcess& process) {
  auto& call = turn.call;
  for (;;) {
    auto line = co_await process.read_line(call.cancel);
    // Tested before the line itself, so a missing line after a cancellation is not taken for the
    // normal end of output, and a line that arrived together with it is dropped.
    if (call.cancel.is_cancelled()) co_return co_await finish_cancelled(turn, process);
    if (!line) break;
    // A blank line is not valid JSON and would otherwise fail the attempt at the parse below.
    if (config::trim_white_space(*line).empty()) continue;
    log_cli_stream_line(kCodexSource, call.run_id, *line);
    auto event = json::parse(*line);
    if (!event)
      co_return std::unexpected(LocalAgentRunError::failed(
          fmt::format("Invalid Codex JSONL event: {}", event.error().text())));
    VELK_CO_TRY_VOID(co_await handle_codex_event(turn, *event));
  }

  // The result has two levels: an empty outer value means the wait was cancelled, an inner error
  // means the wait itself failed. Only past both checks is there an exit status to read.
  auto exited = co_await process.wait(call.cancel);
  if (!exited) co_return co_await finish_cancelled(turn, process);
  if (!*exited) co_return std::unexpected(LocalAgentRunError::failed(exited->error().text()));
  // Stored before success or failure is decided, so the text of a failed turn is kept as well.
  VELK_CO_TRY_VOID(co_await finalize_assistant_message_from_parts(
      call.deps, call.session, call.run_id, turn.message, turn.state.parts));
  // An error Codex reported takes precedence over the exit status: after "turn.failed" with the
  // message "no quota" and a non-zero exit, the failure starts from "no quota".
  std::optional<std::string> failure = std::move(turn.last_error);
  if (!failure && !(*exited)->success())
    failure = fmt::format("Codex exited with status {}", exit_status_text(**exited));
  if (!failure) co_return std::move(turn.usage);
  auto text = co_await process.failure_text(std::move(*failure));
  co_return std::unexpected(LocalAgentRunError::failed(std::move(text), std::move(turn.usage)));
}

}  // namespace

// Appends to `args`, so the caller must already have put "exec", and "resume" where it applies, in
// front.
void add_codex_common_args(std::vector<std::string>& args, const ProviderConnection& connection,
                           std::string_view mcp_url, std::string_view developer_instructions,
                           bool with_cd, const std::optional<std::filesystem::path>& root) {
  args.insert(args.end(), {"--json", "--skip-git-repo-check", "--ignore-user-config",
                           "--ignore-rules", "--disable", "shell_tool"});
  // Codex reads each value as TOML, so texts go through `toml_string_value` while `true` and the
  // number stay bare. For the token only the variable's name appears among the arguments; its
  // value goes into the child's environment in `prepare_codex_launch`.
  const std::pair<std::string_view, std::string> overrides[] = {
      {"developer_instructions", toml_string_value(developer_instructions)},
      {"mcp_servers.velk.url", toml_string_value(mcp_url)},
      {"mcp_servers.velk.bearer_token_env_var", toml_string_value(kCodexTokenVariable)},
      {"mcp_servers.velk.enabled", "true"},
      {"mcp_servers.velk.required", "true"},
      {"mcp_servers.velk.tool_timeout_sec", std::to_string(kCodexToolTimeoutSeconds)},
  };
  // Each pair becomes two arguments, for example "-c" and "mcp_servers.velk.enabled=true".
  for (const auto& [key, value] : overrides) {
    args.emplace_back("-c");
    args.push_back(fmt::format("{}={}", key, value));
  }
  args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  // Trimmed before the comparison, so " default " also leaves the choice of model to Codex. The
  // comparison is case-sensitive: "Default" would be passed on as a model name.
  const std::string model(config::trim_white_space(connection.model_id));
  if (!model.empty() && model != "default") args.insert(args.end(), {"--model", model});
  if (with_cd && root) args.insert(args.end(), {"--cd", root->string()});
}

std::vector<std::string> codex_exec_args(const ProviderConnection& connection,
                                         std::string_view mcp_url,
                                         std::string_view developer_instructions,
                                         const std::optional<std::string>& resume_id,
                                         const std::optional<std::filesystem::path>& root,
                                         const std::vector<std::filesystem::path>& images) {
  // With the thread "t1" and one image "a.png" the result is: exec resume, the common arguments,
  // t1 --image a.png -. A new thread has neither "resume" nor the id, but may have "--cd".
  std::vector<std::string> args{"exec"};
  if (resume_id) {
    args.emplace_back("resume");
    add_codex_common_args(args, connection, mcp_url, developer_instructions, false, root);
    args.push_back(*resume_id);
  } else {
    add_codex_common_args(args, connection, mcp_url, developer_instructions, true, root);
  }
  for (const auto& image : images) args.insert(args.end(), {"--image", image.string()});
  // Makes Codex read the prompt from standard input, where `run` writes it, so the prompt's length
  // does not count against the limit on command-line arguments.
  args.emplace_back("-");
  return args;
}

std::string codex_developer_instructions(std::string_view system_prompt) {
  return fmt::format(
      "System instructions for this VELK run:\n{}\n\nUse the connected `velk` MCP tools for "
      "workspace work, shell execution, file access, and user interaction.",
      system_prompt);
}

void trace_codex_input_sizes(std::string_view run_id, std::string_view transport,
                             std::string_view developer_instructions, std::string_view user_input) {
  // Logs sizes, not the texts. It is called before the length check, so an oversized prompt leaves
  // its size in the log too.
  log::info(kCliSessionTarget, "Prepared separate Codex developer instructions and user input",
            {log::kv("run_id", run_id), log::kv("transport", transport),
             log::kv("developer_instruction_chars", utf8::char_count(developer_instructions)),
             log::kv("user_input_chars", utf8::char_count(user_input))});
}

std::string codex_input_too_large(std::size_t chars) {
  return fmt::format(
      "Codex turn input exceeds the maximum length of {} characters (input_too_large, "
      "actual_chars={}). VELK can recover by compacting the conversation and retrying; if this "
      "error repeats, run `/compact` or start a new thread before retrying.",
      kCodexMaxInputChars, chars);
}

boost::asio::awaitable<std::expected<CodexLaunch, LocalAgentRunError>> prepare_codex_launch(
    DriverCall& call, std::string_view transport) {
  CodexLaunch launch;
  // Read before the prompt is built, because `prepare_prompt` is told whether the thread is new.
  launch.resume_id = call.session.context.cli_session_id;
  VELK_CO_TRY_MAP(auto prompt,
                  co_await prepare_prompt(call.deps, call.session, call.trigger, call.run_id,
                                          std::string(kCodexSource), std::string(kDisplayName),
                                          !launch.resume_id, call.trigger_message),
                  LocalAgentRunError::failed);
  launch.prompt = std::move(prompt);
  launch.instructions = codex_developer_instructions(
      co_await system_prompt_text(call.deps, call.session, call.trigger));
  // Counts characters, not bytes, and the limit itself is allowed: 1,048,576 characters pass and
  // 1,048,577 fail. The check stands before the message slot is requested, so an oversized prompt
  // does not get that far.
  const auto chars = utf8::char_count(launch.prompt);
  trace_codex_input_sizes(call.run_id, transport, launch.instructions, launch.prompt);
  if (chars > kCodexMaxInputChars)
    co_return std::unexpected(LocalAgentRunError::failed(codex_input_too_large(chars)));

  VELK_CO_TRY(auto message,
              co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                     kCodexSource, call.assistant_message));
  launch.message = std::move(message);

  launch.root = workspace_root_for_session(call.deps, call.session);
  std::vector<std::pair<std::string, std::string>> env;
  // The name must be the one given as `bearer_token_env_var` in the overrides, or Codex would not
  // find the token; both use the same constant.
  env.emplace_back(kCodexTokenVariable, call.mcp_token);
  env.emplace_back("MCP_TIMEOUT", kCodexMcpTimeout);
  launch.command = co_await host_cli_command(call.connection, providers::CliKind::Codex,
                                             std::move(env), launch.root);
  co_return launch;
}

boost::asio::awaitable<DriverResult> CodexExecDriver::run(DriverCall& call) {
  VELK_CO_TRY(auto launch, co_await prepare_codex_launch(call, "exec"));
  // These names refer to the fields of `launch`. The command and the prompt are moved out below,
  // while `message` must stay untouched because the turn keeps a reference to it.
  auto& [resume_id, prompt, instructions, message, root, command] = launch;
  auto images = co_await resolve_codex_image_paths(call.deps, call.session, call.run_id, root);
  auto args =
      codex_exec_args(call.connection, call.mcp_base_url, instructions, resume_id, root, images);
  command.args.insert(command.args.end(), args.begin(), args.end());

  // Copied now because the command is moved into the launch, and the failure text still needs the
  // program's name.
  const std::string program = command.program;
  auto process = CliProcess::launch(std::move(command), call.run_id, std::string(kDisplayName));
  if (!process)
    co_return std::unexpected(LocalAgentRunError::failed(
        fmt::format("Failed to launch `{}`: {}. Is Codex CLI installed and on PATH?", program,
                    process.error().text())));
  ExecTurn turn{.call = call, .message = message};
  // A program that does not read its input cannot hold the turn past a
  // cancellation.
  auto written = co_await process->write_stdin(std::move(prompt), call.cancel);
  // Codex reads the prompt up to the end of its input, so it would keep waiting with the pipe
  // open. Closing comes before the checks, so it happens however the write ended.
  process->child().close_stdin();
  // As with the wait, an empty outer value means cancelled and an inner error means the write
  // failed.
  if (!written) co_return co_await finish_cancelled(turn, *process);
  if (!*written)
    co_return std::unexpected(LocalAgentRunError::failed(
        fmt::format("Failed to write prompt: {}", written->error().text())));
  co_return co_await read_events(turn, *process);
}

}  // namespace velk::assistant::local_agent
