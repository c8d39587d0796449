#include "assistant/providers/registry.h"

namespace velk::providers::registry {

const std::vector<ProviderDescriptor>& supported_providers() {
  using F = ProtocolFamily;
  static const std::vector<ProviderDescriptor> kProviders = {
      {"openai", "OpenAI-Compatible", F::OpenAiCompatible, {AuthMode::DeveloperApiKey}, true, false},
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

}  // namespace velk::providers::registry
