/*
 * Fetches model lists and opens streamed answers from endpoints that speak the Anthropic Messages
 * protocol. Both requests first read the stored key through a blocking job, then join a path to
 * the trimmed base URL and send the key headers. For a completion, the conversation is turned into
 * the JSON body, and the response is handed to the stream parser, which yields the provider
 * events. Nothing is cached here between calls, so a changed key takes effect with the next
 * request.
 */
#include "assistant/providers/anthropic.h"

#include <fmt/format.h>

#include "assistant/providers/anthropic_stream.h"
#include "assistant/providers/openai.h"
#include "core/log.h"
#include "core/runtime.h"
#include "keyring/secrets.h"
#include "net/http.h"

namespace velk::assistant::providers {
namespace {

constexpr std::string_view kAnthropicTarget = "velk_lib::assistant::providers::anthropic";
using assistant::MessageRole;

// The keyring lookup is synchronous, so it goes through rt::blocking instead of running inside the
// coroutine. The job owns its copy of the reference and does not depend on the caller's string.
boost::asio::awaitable<ProviderResult<std::string>> read_anthropic_key(std::string secret_ref) {
  auto job = [ref = std::move(secret_ref)] { return anthropic::get_api_key(ref); };
  co_return co_await rt::blocking(std::move(job));
}

std::vector<std::pair<std::string, std::string>> headers(const std::string& key) {
  return {{"x-api-key", key}, {"anthropic-version", std::string(anthropic::kApiVersion)}};
}

}  // namespace

namespace anthropic {

ProviderResult<std::string> get_api_key(std::string_view secret_ref) {
  auto stored = keyring::ProviderSecretStorage().get_secret(secret_ref);
  if (!stored)
    return std::unexpected(
        ProviderError::request("Failed to read API key: " + stored.error().text()));
  // Two layers are checked: the outer result says whether the keyring worked, the inner optional
  // whether it holds a key.
  if (!*stored) return std::unexpected(ProviderError::not_configured());
  return std::move(**stored);
}

std::string base_url(const ProviderConnection& connection) {
  std::string base = connection.base_url.value_or(std::string(kDefaultBaseUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// System messages are gathered, in order, into the top-level "system" array, wherever they stand
// in the conversation. The other roles become entries of "messages".
Json build_request_body(const CompletionRequest& request) {
  Json body = Json::object();
  body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
  Json messages = Json::array();
  Json system = Json::array();
  for (const auto& m : request.messages) {
    std::vector<Json> blocks;
    // Tool results keep this default, since the protocol carries them in user messages.
    std::string_view role = "user";
    switch (m.role) {
      case MessageRole::System: {
        if (const std::string text = openai::joined_texts(m.content); !text.empty()) {
          Json b = Json::object();
          b["text"] = text;
          b["type"] = "text";
          system.push_back(std::move(b));
        }
        // This continues the message loop, so system text never reaches the code that appends to
        // "messages".
        continue;
      }
      case MessageRole::User:
        blocks = user_content_parts(m.content, request.images);
        break;
      case MessageRole::Assistant:
        blocks = assistant_content_parts(m.content);
        role = "assistant";
        break;
      case MessageRole::Tool:
        blocks = tool_content_parts(m.content);
        break;
    }
    // A message that yields no blocks is left out rather than sent with empty content.
    if (blocks.empty()) continue;
    Json message = Json::object();
    message["content"] = std::move(blocks);
    message["role"] = std::string(role);
    messages.push_back(std::move(message));
  }
  body["messages"] = std::move(messages);
  body["model"] = request.model;
  body["stream"] = true;
  if (!system.empty()) body["system"] = std::move(system);
  if (request.temperature) body["temperature"] = static_cast<double>(*request.temperature);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools) tools.push_back(tool_definition(t));
    body["tools"] = std::move(tools);
  }
  return json::sorted(body);
}

}  // namespace anthropic

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> AnthropicAdapter::list_models(
    const ProviderConnection& connection) {
  auto entry = catalog::get_entry(connection.provider_id);
  namespace me = catalog::models_endpoint;
  // Decided before the key is read, so a provider without a listing endpoint shows its curated
  // models even when no key is stored.
  if (entry && std::holds_alternative<me::None>(entry->models_endpoint_style))
    co_return entry->curated_models;
  VELK_CO_TRY(auto key, co_await read_anthropic_key(connection.secret_ref));
  if (entry) {
    // The listing address comes from the catalog here, not from the connection's base URL, and the
    // entry's capabilities are passed along for the models found.
    if (const auto* compatible = std::get_if<me::OpenAiCompatible>(&entry->models_endpoint_style))
      co_return co_await fetch_models_openai_compatible(key, compatible->url, entry->capabilities);
  }
  const std::string url = anthropic::base_url(connection) + "/v1/models";
  log::info(kAnthropicTarget, "Fetching models from Anthropic-compatible provider",
            {log::kv("url", url), log::kv("protocol_id", connection.protocol_id)});
  net::http::Request req;
  req.url = url;
  req.headers = headers(key);
  VELK_CO_TRY_MAP(
      auto response,
      co_await net::http::send_expecting_success(std::move(req), 64u << 20, kAnthropicTarget),
      ProviderError::request);
  std::string body = co_await response->read_to_end(64u << 20);
  auto parsed = json::parse(body);
  if (!parsed) co_return std::unexpected(ProviderError::request(parsed.error().text()));
  co_return catalog::models_from_answer(*parsed, catalog::ListingStyle::AnthropicStandard);
}

// The coroutine still reads `connection` after its first suspension, so the caller must keep it
// alive until the result arrives. `request` is owned by the coroutine.
boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> AnthropicAdapter::stream_completion(
    const ProviderConnection& connection, CompletionRequest request) {
  VELK_CO_TRY(auto key, co_await read_anthropic_key(connection.secret_ref));
  net::http::Request req;
  req.method = "POST";
  req.url = anthropic::base_url(connection) + "/v1/messages";
  req.headers = headers(key);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::dump(anthropic::build_request_body(request));
  req.cancel = request.cancel;
  VELK_CO_TRY_MAP(auto response, co_await net::http::send_expecting_success(std::move(req)),
                  ProviderError::request);
  co_return anthropic::sse_to_provider_events(sse::from_response(std::move(response)));
}

// The working directory is ignored, and `connection` is passed on by reference with the same
// lifetime rule.
boost::asio::awaitable<ProviderResult<ProviderStreamPtr>>
AnthropicAdapter::stream_sessionless_completion(const ProviderConnection& connection,
                                                CompletionRequest request,
                                                const std::filesystem::path*) {
  return stream_completion(connection, std::move(request));
}

}  // namespace velk::assistant::providers
