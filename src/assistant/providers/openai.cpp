/*
 * Talks to Chat Completions endpoints: it lists the models of a connection and starts streamed
 * answers. Both operations first read the key from the keyring on a blocking thread, then build
 * the URL from the connection's base URL and add the headers the catalog holds for the provider.
 * For a completion the conversation is turned into a JSON body, and the server-sent events that
 * come back are wrapped as a provider event stream. Failures to send a request or to parse a
 * models list come back as ProviderError requests.
 */
#include "assistant/providers/openai.h"

#include <fmt/format.h>

#include "assistant/providers/openai_stream.h"
#include "core/log.h"
#include "core/runtime.h"
#include "keyring/secrets.h"
#include "net/http.h"

namespace velk::assistant::providers {
namespace {

constexpr std::string_view kOpenaiTarget = "velk_lib::assistant::providers::openai";
namespace cp = assistant::content_part;
using assistant::MessageRole;

std::string_view role_name(MessageRole role) { return json::enum_word(role); }

std::vector<std::pair<std::string, std::string>> auth_headers(
    const std::optional<std::string>& key) {
  // Without a key no Authorization header is sent at all, which suits servers that ask for none.
  if (!key) return {};
  return {{"Authorization", "Bearer " + *key}};
}

// GET a models list; failures logged and worded as the adapters report them.
boost::asio::awaitable<ProviderResult<Json>> get_models_answer(
    std::string url, std::vector<std::pair<std::string, std::string>> headers) {
  net::http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = std::move(headers);
  VELK_CO_TRY_MAP(
      auto response,
      co_await net::http::send_expecting_success(std::move(req), 64u << 20, kOpenaiTarget),
      ProviderError::request);
  // The 64 MiB limit (64 << 20 bytes) bounds how much of a models list is held in memory.
  std::string body = co_await response->read_to_end(64u << 20);
  auto parsed = json::parse(body);
  if (!parsed) co_return std::unexpected(ProviderError::request(parsed.error().text()));
  co_return std::move(*parsed);
}

}  // namespace

namespace openai {

// A missing, unreadable or blank secret all give nullopt, so callers cannot tell them apart and
// send the request without a key. Trimming matters because a line break pasted along with the key
// would otherwise end up inside the Authorization header. For "  ab\n" the first kept index is 2
// and the last is 3, so 3 - 2 + 1 = 2 characters remain.
std::optional<std::string> get_api_key_opt(std::string_view secret_ref) {
  auto stored = keyring::ProviderSecretStorage().get_secret(secret_ref);
  if (!stored || !*stored) return std::nullopt;
  std::string_view key = **stored;
  const auto a = key.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return std::nullopt;
  return std::string(key.substr(a, key.find_last_not_of(" \t\r\n\f\v") - a + 1));
}

std::vector<catalog::Header> catalog_extra_headers(std::string_view provider_id) {
  auto entry = catalog::get_entry(provider_id);
  return entry ? entry->extra_headers : std::vector<catalog::Header>{};
}

// Trailing slashes have to go before endpoint() sees the base, since its "/v1" test would miss
// "host/v1/" and add a second version segment.
std::string base_url(const ProviderConnection& connection) {
  std::string base = connection.base_url.value_or(std::string(kDefaultBaseUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string endpoint(const std::string& base, std::string_view path) {
  const bool versioned = base.size() >= 3 && base.ends_with("/v1");
  // "host/v1" with "models" gives "host/v1/models", and "host/api" gives "host/api/v1/models".
  return versioned ? fmt::format("{}/{}", base, path) : fmt::format("{}/v1/{}", base, path);
}

// Picks one of four shapes: a tool result, an assistant turn with tool calls, a user turn with
// images, or plain text under the message's role. A message that lacks what its special shape
// needs, such as a user turn without images, falls through to plain text.
Json build_message(const ProviderInputMessage& message, const Images& images) {
  const auto& parts = message.content;
  Json out = Json::object();
  if (message.role == MessageRole::Tool && !parts.empty()) {
    // Only the first part is looked at, so each tool message carries a single result, tied to its
    // call by tool_call_id.
    if (const auto* result = std::get_if<cp::ToolResult>(&parts.front())) {
      out["content"] = openai::tool_result_content(*result);
      out["role"] = "tool";
      out["tool_call_id"] = result->tool_call_id;
      return out;
    }
  }
  if (message.role == MessageRole::Assistant) {
    auto calls = tool_calls(parts);
    if (!calls.empty()) {
      const std::string text = joined_texts(parts);
      // `content` is left out when the turn has no text, while `reasoning_content` is set even if
      // empty. This is the only shape that sends the reasoning back.
      if (!text.empty()) out["content"] = text;
      out["reasoning_content"] = joined_thinking(parts);
      out["role"] = "assistant";
      out["tool_calls"] = std::move(calls);
      return out;
    }
  }
  if (message.role == MessageRole::User) {
    auto pictures = image_parts(parts, images);
    if (!pictures.empty()) {
      Json content = Json::array();
      // Text comes first as one element, followed by the images; a message of images alone gets no
      // text element.
      if (const std::string text = joined_nonempty_texts(parts); !text.empty()) {
        Json element = Json::object();
        element["text"] = text;
        element["type"] = "text";
        content.push_back(std::move(element));
      }
      for (auto& p : pictures) content.push_back(std::move(p));
      out["content"] = std::move(content);
      out["role"] = "user";
      return out;
    }
  }
  out["content"] = joined_texts(parts);
  out["role"] = std::string(role_name(message.role));
  return out;
}

// The token limit, temperature and tools appear only when the request sets them, which leaves the
// server's defaults in force otherwise. Streaming is not optional, because stream_completion()
// reads the answer as server-sent events.
Json build_request_body(const CompletionRequest& request) {
  Json body = Json::object();
  if (request.max_tokens) body["max_completion_tokens"] = *request.max_tokens;
  Json messages = Json::array();
  for (const auto& m : request.messages) messages.push_back(build_message(m, request.images));
  body["messages"] = std::move(messages);
  body["model"] = request.model;
  body["stream"] = true;
  Json options = Json::object();
  // Asks for token counts in the stream; without this option a streamed Chat Completions answer
  // carries none.
  options["include_usage"] = true;
  body["stream_options"] = std::move(options);
  if (request.temperature) body["temperature"] = static_cast<double>(*request.temperature);
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools) tools.push_back(tool_definition(t));
    body["tools"] = std::move(tools);
  }
  return json::sorted(body);
}

}  // namespace openai

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> fetch_models_openai_compatible(
    std::optional<std::string> api_key, std::string url,
    std::optional<catalog::ProviderCaps> caps) {
  // Only the key travels with this request; unlike the general listing in list_models(), the
  // catalog's extra headers are not added.
  log::info(kOpenaiTarget, "Fetching models from dedicated models endpoint", {log::kv("url", url)});
  VELK_CO_TRY(auto answer, co_await get_models_answer(url, auth_headers(api_key)));
  co_return catalog::models_from_compatible_answer(answer, caps);
}

// The keyring is a blocking D-Bus exchange: it runs off the workers.
boost::asio::awaitable<std::optional<std::string>> read_openai_key(std::string secret_ref) {
  // The job owns its copy of the reference, as it runs on another thread.
  auto job = [ref = std::move(secret_ref)] { return openai::get_api_key_opt(ref); };
  co_return co_await rt::blocking(std::move(job));
}

// The catalog entry decides where the list comes from: its curated models without any request, a
// dedicated endpoint with the entry's capabilities, or the connection's own "models" endpoint. A
// provider that has no entry takes the last way too. `connection` is held by reference across the
// awaits, so the caller must keep it alive until the result is there.
boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> OpenAiAdapter::list_models(
    const ProviderConnection& connection) {
  auto key = co_await read_openai_key(connection.secret_ref);
  auto entry = catalog::get_entry(connection.provider_id);
  if (entry) {
    namespace me = catalog::models_endpoint;
    if (std::holds_alternative<me::None>(entry->models_endpoint_style))
      co_return entry->curated_models;
    if (const auto* compatible = std::get_if<me::OpenAiCompatible>(&entry->models_endpoint_style)) {
      co_return co_await fetch_models_openai_compatible(key, compatible->url, entry->capabilities);
    }
  }
  const std::string url = openai::endpoint(openai::base_url(connection), "models");
  log::info(kOpenaiTarget, "Fetching models from provider",
            {log::kv("url", url), log::kv("protocol_id", connection.protocol_id)});
  auto headers = auth_headers(key);
  for (auto& h : openai::catalog_extra_headers(connection.provider_id))
    headers.emplace_back(std::move(h.name), std::move(h.value));
  VELK_CO_TRY(auto answer, co_await get_models_answer(url, std::move(headers)));
  co_return catalog::models_from_answer(answer, catalog::ListingStyle::OpenAiStandard);
}

// The connection is used again after the key has been awaited, so it must outlive this call; the
// request is taken by value and lives in the coroutine. If sending fails the caller gets an error
// and no stream.
boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> OpenAiAdapter::stream_completion(
    const ProviderConnection& connection, CompletionRequest request) {
  auto key = co_await read_openai_key(connection.secret_ref);
  net::http::Request req;
  req.method = "POST";
  req.url = openai::endpoint(openai::base_url(connection), "chat/completions");
  req.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : auth_headers(key)) req.headers.push_back(std::move(h));
  for (auto& h : openai::catalog_extra_headers(connection.provider_id))
    req.headers.emplace_back(std::move(h.name), std::move(h.value));
  req.body = json::dump(openai::build_request_body(request));
  // Passes the caller's cancel token on, so that cancelling the completion reaches the HTTP
  // request.
  req.cancel = request.cancel;
  VELK_CO_TRY_MAP(auto response, co_await net::http::send_expecting_success(std::move(req)),
                  ProviderError::request);
  co_return openai::sse_to_provider_events(sse::from_response(std::move(response)));
}

boost::asio::awaitable<ProviderResult<ProviderStreamPtr>>
OpenAiAdapter::stream_sessionless_completion(const ProviderConnection& connection,
                                             CompletionRequest request,
                                             const std::filesystem::path*) {
  // The working directory is ignored: each request carries its whole conversation, so a completion
  // without a session is the ordinary one.
  return stream_completion(connection, std::move(request));
}

}  // namespace velk::assistant::providers
