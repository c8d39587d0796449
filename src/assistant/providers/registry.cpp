/*
 * Holds the built-in provider kinds in three forms: a table that describes them, a test for CLI
 * ids, and the choice of adapter class by protocol id. The ids are spelled out in each, so a new
 * kind has to be added to the table and to resolve_adapter, and to is_cli_provider if it runs a
 * CLI.
 */
#include "assistant/providers/registry.h"

#include "assistant/providers/anthropic.h"
#include "assistant/providers/cli.h"
#include "assistant/providers/openai.h"

namespace velk::assistant::providers::registry {

const std::vector<ProviderDescriptor>& supported_providers() {
  using F = ProtocolFamily;
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid. The two closing flags are configurable_base_url and is_cli_backed; swapped, they would
  // still compile.
  static const std::vector<ProviderDescriptor> kProviders = {
      {"openai",
       "OpenAI-Compatible",
       F::OpenAiCompatible,
       {AuthMode::DeveloperApiKey},
       true,
       false},
      {"anthropic", "Anthropic-Compatible", F::Anthropic, {AuthMode::DeveloperApiKey}, true, false},
      {"claude-code", "Claude Code", F::Custom, {AuthMode::SubscriptionLogin}, true, true},
      {"codex", "Codex CLI", F::Custom, {AuthMode::SubscriptionLogin}, true, true},
      {"opencode", "OpenCode", F::Custom, {AuthMode::SubscriptionLogin}, true, true},
  };
  return kProviders;
}

bool is_cli_provider(std::string_view id) {
  return id == "claude-code" || id == "codex" || id == "opencode";
}

ProviderResult<std::unique_ptr<ProviderAdapter>> resolve_adapter(std::string_view protocol_id) {
  std::unique_ptr<ProviderAdapter> adapter;
  if (protocol_id == "openai")
    adapter = std::make_unique<OpenAiAdapter>();
  else if (protocol_id == "anthropic")
    adapter = std::make_unique<AnthropicAdapter>();
  else if (protocol_id == "claude-code")
    adapter = std::make_unique<CliAdapter>(CliKind::ClaudeCode);
  else if (protocol_id == "codex")
    adapter = std::make_unique<CliAdapter>(CliKind::Codex);
  else if (protocol_id == "opencode")
    adapter = std::make_unique<CliAdapter>(CliKind::OpenCode);
  else
    return std::unexpected(ProviderError::not_configured());
  return adapter;
}

}  // namespace velk::assistant::providers::registry
