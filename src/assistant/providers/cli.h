// The adapter for the agent CLIs (Claude Code, Codex, OpenCode) in their
// one-shot role: a job such as a history summary runs the program once with
// the conversation as its prompt and reads its JSON-lines answer. Whole
// turns on these connections go through the CLI agent bridge instead.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/providers/types.h"
#include "assistant/providers/wire.h"
#include "core/process.h"

namespace velk::assistant::providers {

enum class CliKind { ClaudeCode, Codex, OpenCode };

class CliAdapter final : public ProviderAdapter {
 public:
  explicit CliAdapter(CliKind kind) : kind_(kind) {}
  CliKind kind() const { return kind_; }

  std::string_view provider_id() const override;
  ProtocolFamily protocol_family() const override { return ProtocolFamily::Custom; }
  boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> list_models(
      const ProviderConnection& connection) override;
  boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> stream_completion(
      const ProviderConnection& connection, CompletionRequest request) override;
  boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> stream_sessionless_completion(
      const ProviderConnection& connection, CompletionRequest request,
      const std::filesystem::path* working_dir) override;

 private:
  CliKind kind_;
};

namespace cli {

inline constexpr std::chrono::seconds kRunLimit{180};

// The prompt's two halves: system parts and conversation parts.
struct Prompt {
  std::string system;
  std::string conversation;
};
Prompt render_prompt(const CompletionRequest& request);

// The program to start, without its arguments: the connection's baseUrl
// when it is not blank, else the kind's default command, resolved on the
// host when possible.
proc::Command cli_command(const ProviderConnection& connection, CliKind kind,
                          std::vector<std::pair<std::string, std::string>> env,
                          std::optional<std::filesystem::path> working_dir);
// The whole command line and standard input of a one-shot run.
proc::Command one_shot_command(const ProviderConnection& connection, CliKind kind,
                               const Prompt& prompt,
                               const std::optional<std::filesystem::path>& working_dir);

// Runs the command (its standard input already set) for at most 180 s:
// standard output as text, or the failure's sentence.
boost::asio::awaitable<std::expected<std::string, std::string>> run_cli_json_command(
    proc::Command command, CliKind kind, rt::CancellationToken cancel = {},
    std::chrono::steady_clock::duration limit = kRunLimit);

std::expected<std::vector<Json>, std::string> json_lines(std::string_view text);
std::string toml_string_value(std::string_view text);
std::string command_failed(CliKind kind, const proc::Output& output);
std::expected<std::string, std::string> parse_claude_summary(std::string_view output);
std::expected<std::string, std::string> parse_codex_summary(std::string_view output);
std::expected<std::string, std::string> parse_opencode_summary(std::string_view output);
std::expected<std::string, std::string> parsed_text_or_error(
    std::string_view name, const std::string& text, const std::optional<std::string>& final_result,
    const std::optional<std::string>& error);
std::string opencode_summary_config_content();

}  // namespace cli
}  // namespace velk::assistant::providers
