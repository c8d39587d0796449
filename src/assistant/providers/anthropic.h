// The adapter for Anthropic Messages endpoints: the hosted API, the hosted
// providers that speak the same protocol, and custom endpoints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/types.h"
#include "assistant/providers/wire.h"

namespace velk::assistant::providers {

class AnthropicAdapter final : public ProviderAdapter {
 public:
  std::string_view provider_id() const override { return "anthropic"; }
  ProtocolFamily protocol_family() const override { return ProtocolFamily::Anthropic; }
  boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> list_models(
      const ProviderConnection& connection) override;
  boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> stream_completion(
      const ProviderConnection& connection, CompletionRequest request) override;
  boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> stream_sessionless_completion(
      const ProviderConnection& connection, CompletionRequest request,
      const std::filesystem::path* working_dir) override;
};

namespace anthropic {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kApiVersion = "2023-06-01";
inline constexpr std::uint32_t kDefaultMaxTokens = 8192;

// The stored key, unchanged; NotConfigured when none is stored, "Failed to
// read API key: ..." when the keyring fails.
ProviderResult<std::string> get_api_key(std::string_view secret_ref);
std::string base_url(const ProviderConnection& connection);
Json build_request_body(const CompletionRequest& request);

}  // namespace anthropic
}  // namespace velk::assistant::providers
