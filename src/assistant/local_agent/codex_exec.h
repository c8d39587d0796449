// The Codex driver in its non-interactive exec mode: one child per attempt,
// the prompt on its standard input, one JSON event a line on its standard
// output until it exits, mapped through the Codex items (codex_items.h).
// The application's tools reach Codex only through the own MCP server,
// named `velk` in the configuration overrides, with the run's bearer token
// in an environment variable; the thread Codex reports is kept as the
// session's CLI session id, so the next turn resumes it.
//
// Threads: one task, the run's; the stderr logger beside it shares only the
// tail (cli_process.h). Preparation, start and the prompt write are not
// interrupted by the run's cancellation; the read loop is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/local_agent/turn.h"
#include "config/provider_connection.h"
#include "core/process.h"

namespace velk::assistant::local_agent {

// Characters (Unicode scalar values) of the prompt; one more fails the turn
// before anything is stored or started.
inline constexpr std::size_t kCodexMaxInputChars = 1'048'576;
inline constexpr std::string_view kCodexTokenVariable = "VELK_MCP_TOKEN";
// Milliseconds Codex waits for the MCP server's answers.
inline constexpr std::string_view kCodexMcpTimeout = "3600000";
inline constexpr int kCodexToolTimeoutSeconds = 86400;

class CodexExecDriver final : public CliDriver {
 public:
  boost::asio::awaitable<DriverResult> run(DriverCall& call) override;
};

// The arguments shared by a new and a resumed thread: JSON output, no user
// configuration, rules or shell tool, the instructions and the `velk`
// server as overrides, no approvals, the model unless it is blank or
// "default", and "--cd" with the root when `with_cd` is set.
void add_codex_common_args(std::vector<std::string>& args, const ProviderConnection& connection,
                           std::string_view mcp_url, std::string_view developer_instructions,
                           bool with_cd, const std::optional<std::filesystem::path>& root);

// The whole argument list after the program: "exec" (with "resume" and the
// thread when there is one), the common arguments, the images, "-".
std::vector<std::string> codex_exec_args(const ProviderConnection& connection,
                                         std::string_view mcp_url,
                                         std::string_view developer_instructions,
                                         const std::optional<std::string>& resume_id,
                                         const std::optional<std::filesystem::path>& root,
                                         const std::vector<std::filesystem::path>& images);

// The system prompt framed for Codex, which gets it apart from the input.
std::string codex_developer_instructions(std::string_view system_prompt);

// The two sizes in characters, at info level (velk::cli_session).
void trace_codex_input_sizes(std::string_view run_id, std::string_view transport,
                             std::string_view developer_instructions, std::string_view user_input);

// The input_too_large failure of a prompt of `chars` characters.
std::string codex_input_too_large(std::size_t chars);

// What both Codex drivers have before their child starts: the thread to
// resume, the prompt and the developer instructions (the prompt's size
// checked, the sizes traced under `transport`), the turn's assistant
// message, the workspace root, and the host command with the run's token
// and the MCP time-out in its environment (no arguments yet).
struct CodexLaunch {
  std::optional<std::string> resume_id;
  std::string prompt;
  std::string instructions;
  AssistantMessage message;
  std::optional<std::filesystem::path> root;
  proc::Command command;
};
boost::asio::awaitable<std::expected<CodexLaunch, LocalAgentRunError>> prepare_codex_launch(
    DriverCall& call, std::string_view transport);

}  // namespace velk::assistant::local_agent
