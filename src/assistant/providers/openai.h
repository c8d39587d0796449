// The adapter for OpenAI-compatible Chat Completions endpoints: hosted
// services, self-hosted servers and custom endpoints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/types.h"
#include "assistant/providers/wire.h"

namespace velk::assistant::providers {

class OpenAiAdapter final : public ProviderAdapter {
 public:
  std::string_view provider_id() const override { return "openai"; }
  ProtocolFamily protocol_family() const override { return ProtocolFamily::OpenAiCompatible; }
  boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> list_models(
      const ProviderConnection& connection) override;
  boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> stream_completion(
      const ProviderConnection& connection, CompletionRequest request) override;
  boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> stream_sessionless_completion(
      const ProviderConnection& connection, CompletionRequest request,
      const std::filesystem::path* working_dir) override;
};

// A dedicated models endpoint that answers like an OpenAI one; the flags of
// its models come from `caps` (true without them).
boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> fetch_models_openai_compatible(
    std::optional<std::string> api_key, std::string url, std::optional<catalog::ProviderCaps> caps);

namespace openai {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

// The stored key, trimmed; nothing when it is missing, blank or unreadable.
std::optional<std::string> get_api_key_opt(std::string_view secret_ref);
std::vector<catalog::Header> catalog_extra_headers(std::string_view provider_id);
// The connection's base URL (or the default) without trailing slashes.
std::string base_url(const ProviderConnection& connection);
// "{base}/chat/completions" after a base ending in "/v1", else
// "{base}/v1/chat/completions"; the same rule for "models".
std::string endpoint(const std::string& base, std::string_view path);

Json build_message(const ProviderInputMessage& message, const Images& images);
Json build_request_body(const CompletionRequest& request);

}  // namespace openai
}  // namespace velk::assistant::providers
