#include "assistant/providers/registry.h"

#include <gtest/gtest.h>

#include "core/runtime.h"

namespace velk::assistant::providers::registry {
namespace {

TEST(Registry, SupportedProvidersJson) {
  EXPECT_EQ(
      json::to_text(supported_providers()),
      R"([{"id":"openai","displayName":"OpenAI-Compatible","protocolFamily":"open_ai_compatible",)"
      R"("supportedAuthModes":["developer_api_key"],"configurableBaseUrl":true,"isCliBacked":false},)"
      R"({"id":"anthropic","displayName":"Anthropic-Compatible","protocolFamily":"anthropic",)"
      R"("supportedAuthModes":["developer_api_key"],"configurableBaseUrl":true,"isCliBacked":false},)"
      R"({"id":"claude-code","displayName":"Claude Code","protocolFamily":"custom",)"
      R"("supportedAuthModes":["subscription_login"],"configurableBaseUrl":true,"isCliBacked":true},)"
      R"({"id":"codex","displayName":"Codex CLI","protocolFamily":"custom",)"
      R"("supportedAuthModes":["subscription_login"],"configurableBaseUrl":true,"isCliBacked":true},)"
      R"({"id":"opencode","displayName":"OpenCode","protocolFamily":"custom",)"
      R"("supportedAuthModes":["subscription_login"],"configurableBaseUrl":true,"isCliBacked":true}])");
}

TEST(Registry, CliProvidersAreExactIds) {
  for (const char* id : {"claude-code", "codex", "opencode"})
    EXPECT_TRUE(is_cli_provider(id)) << id;
  for (const char* id :
       {"claude", "Codex", "OpenCode", "openai", "anthropic", "gemini", "", "codex "})
    EXPECT_FALSE(is_cli_provider(id)) << id;
  // Every descriptor that says it is CLI-backed is one the turn engine hands
  // to the CLI bridge, and no other.
  for (const auto& d : supported_providers())
    EXPECT_EQ(is_cli_provider(d.id), d.is_cli_backed) << d.id;
}

}  // namespace
}  // namespace velk::assistant::providers::registry

namespace velk::assistant::providers::registry {
namespace {

TEST(Registry, ResolveAdapter) {
  struct Case {
    const char* id;
    const char* provider_id;
    ProtocolFamily family;
  };
  for (const Case& c : {Case{"openai", "openai", ProtocolFamily::OpenAiCompatible},
                        Case{"anthropic", "anthropic", ProtocolFamily::Anthropic},
                        Case{"claude-code", "claude-code", ProtocolFamily::Custom},
                        Case{"codex", "codex", ProtocolFamily::Custom},
                        Case{"opencode", "opencode", ProtocolFamily::Custom}}) {
    auto adapter = resolve_adapter(c.id);
    ASSERT_TRUE(adapter.has_value()) << c.id;
    EXPECT_EQ((*adapter)->provider_id(), c.provider_id);
    EXPECT_EQ((*adapter)->protocol_family(), c.family);
    auto cancelled = rt::block_on((*adapter)->cancel());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().text(), "provider transport is not implemented yet");
  }
  for (const char* id : {"", "OpenAI", "custom-openai", "claude", "gemini"}) {
    auto adapter = resolve_adapter(id);
    ASSERT_FALSE(adapter.has_value()) << id;
    EXPECT_EQ(adapter.error().text(), "provider is not configured");
  }
  EXPECT_EQ(ProviderError::request("HTTP 500 Internal Server Error: boom").text(),
            "provider request failed: HTTP 500 Internal Server Error: boom");
}

}  // namespace
}  // namespace velk::assistant::providers::registry
