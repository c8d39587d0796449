/*
 * Keeps the fixed table of known providers and converts model listings into ModelInfo values. The
 * table is built once, on first use, with one helper each for hosted OpenAI-style, self-hosted and
 * custom entries, while two hosted Anthropic-protocol entries are filled in by hand. Lookups
 * return copies, so callers cannot alter the shared table. Both listing readers go through one
 * routine that picks out the usable elements and differ only in how they name a model and set its
 * capabilities.
 */
#include "assistant/providers/catalog.h"

#include <fmt/format.h>

#include <functional>

namespace velk::json {
Json Codec<assistant::providers::catalog::ModelsEndpointStyle>::write(
    const assistant::providers::catalog::ModelsEndpointStyle& v) {
  namespace me = assistant::providers::catalog::models_endpoint;
  if (std::holds_alternative<me::Standard>(v)) return "standard";
  if (std::holds_alternative<me::None>(v)) return "none";
  Json inner = Json::object();
  // Reached only when the variant is neither Standard nor None. A further alternative needs its
  // own branch above, or std::get throws std::bad_variant_access here.
  inner["url"] = std::get<me::OpenAiCompatible>(v).url;
  Json out = Json::object();
  out["open_ai_compatible"] = std::move(inner);
  return out;
}
}  // namespace velk::json

namespace velk::assistant::providers::catalog {
namespace {

// The application's public web address, sent to the routers that credit
// the calling application.
constexpr std::string_view kAppWebAddress = "https://github.com/velk-app/velk";

// The asset name follows from the id: "openai" gives "provider-catalog/openai.svg". Renaming an id
// therefore also changes the logo that is looked for.
std::string logo(std::string_view id) { return fmt::format("provider-catalog/{}.svg", id); }

// Keeps the order of the ids and gives them all the same image flag, so models that differ in
// image support cannot share one call.
std::vector<ModelInfo> curated(const std::vector<std::string_view>& ids, bool images) {
  std::vector<ModelInfo> out;
  for (auto id : ids) out.push_back(model_with_capabilities(id, images));
  return out;
}

// Sets no default base URL, curated models or docs link, as the endpoint is the user's own. The
// protocol id decides which wire format is used.
ProviderCatalogEntry custom(std::string_view id, std::string_view display_name,
                            std::string_view description, std::string_view protocol_id) {
  ProviderCatalogEntry e;
  e.id = id;
  e.display_name = display_name;
  e.description = description;
  e.category = ProviderCategory::Custom;
  e.protocol_id = protocol_id;
  e.base_url_locked = false;
  e.requires_api_key = true;
  e.logo_asset = logo(id);
  return e;
}

// The order here is the order catalog_entries returns. Ids must be unique, because get_entry stops
// at the first match and a later duplicate would never be found.
std::vector<ProviderCatalogEntry> build() {
  std::vector<ProviderCatalogEntry> out;
  out.push_back(hosted_openai("openai", "OpenAI", "GPT models from OpenAI.",
                              "https://api.openai.com/v1", "https://platform.openai.com/api-keys",
                              {"gpt-5.1", "gpt-5.1-mini", "gpt-4.1", "o4-mini"}));
  out.push_back(hosted_openai(
      "deepseek", "DeepSeek", "DeepSeek chat and reasoning models.", "https://api.deepseek.com/v1",
      "https://platform.deepseek.com/api_keys", {"deepseek-chat", "deepseek-reasoner"}));
  out.push_back(hosted_openai("perplexity", "Perplexity", "Sonar models with built-in web search.",
                              "https://api.perplexity.ai", "https://www.perplexity.ai/settings/api",
                              {"sonar", "sonar-pro", "sonar-reasoning"}));
  out.push_back(
      hosted_openai("zai", "Z.ai (GLM)", "Zhipu GLM models via the OpenAI-compatible endpoint.",
                    "https://api.z.ai/api/paas/v4", "https://z.ai/manage-apikey/apikey-list",
                    {"glm-4.6", "glm-4.5-air"}));
  // The empty id list means no curated models. The entry is held in a variable so that the extra
  // headers can be added before it is moved into the table.
  auto openrouter = hosted_openai("openrouter", "OpenRouter",
                                  "One key, hundreds of models routed across providers.",
                                  "https://openrouter.ai/api/v1", "https://openrouter.ai/keys", {});
  openrouter.extra_headers = {{"HTTP-Referer", std::string(kAppWebAddress)}, {"X-Title", "VELK"}};
  out.push_back(std::move(openrouter));

  // Written out because hosted_openai fixes the protocol id to "openai". The base URL repeats
  // kDefaultBaseUrl of the adapter, so the two should be changed together.
  ProviderCatalogEntry anthropic;
  anthropic.id = "anthropic";
  anthropic.display_name = "Anthropic";
  anthropic.description = "Claude models from Anthropic.";
  anthropic.category = ProviderCategory::Hosted;
  anthropic.protocol_id = "anthropic";
  anthropic.default_base_url = "https://api.anthropic.com";
  anthropic.base_url_locked = true;
  anthropic.requires_api_key = true;
  anthropic.logo_asset = logo("anthropic");
  anthropic.curated_models =
      curated({"claude-sonnet-4-5", "claude-opus-4-1", "claude-haiku-4-5"}, true);
  anthropic.docs_url = "https://console.anthropic.com/settings/keys";
  out.push_back(std::move(anthropic));

  ProviderCatalogEntry minimax;
  minimax.id = "minimax";
  minimax.display_name = "MiniMax";
  minimax.description = "MiniMax models via the Anthropic-compatible endpoint.";
  minimax.category = ProviderCategory::Hosted;
  minimax.protocol_id = "anthropic";
  minimax.default_base_url = "https://api.minimax.io/anthropic";
  minimax.base_url_locked = true;
  minimax.requires_api_key = true;
  minimax.logo_asset = logo("minimax");
  minimax.curated_models = curated({"MiniMax-M2"}, false);
  minimax.docs_url = "https://platform.minimax.io";
  // Models are listed at an address outside the "/anthropic" base, which is why the full URL is
  // given and list_models does not derive it.
  minimax.models_endpoint_style =
      models_endpoint::OpenAiCompatible{"https://api.minimax.io/v1/models"};
  // Says for fetched models what the false flag above says for the curated one: no images. Keep
  // the two in step.
  minimax.capabilities = ProviderCaps{.supports_tools = true, .supports_images = false};
  out.push_back(std::move(minimax));

  // The only self-hosted entry here that asks for a key; the three after it pass false.
  out.push_back(self_hosted("litellm", "LiteLLM",
                            "Self-hosted proxy exposing many providers via one OpenAI-compatible "
                            "endpoint.",
                            "http://localhost:4000", true,
                            "https://docs.litellm.ai/docs/simple_proxy"));
  out.push_back(self_hosted("ollama", "Ollama", "Run open models locally.",
                            "http://localhost:11434/v1", false, "https://ollama.com"));
  out.push_back(self_hosted("lmstudio", "LM Studio",
                            "Local model runner with an OpenAI-compatible server.",
                            "http://localhost:1234/v1", false, "https://lmstudio.ai"));
  out.push_back(self_hosted("vllm", "vLLM", "High-throughput self-hosted inference server.",
                            "http://localhost:8000/v1", false, "https://docs.vllm.ai"));
  // The two custom entries differ in protocol id, which selects the OpenAI or the Anthropic format
  // for an endpoint the catalog knows nothing else about.
  out.push_back(custom("custom-openai", "Custom (OpenAI-compatible)",
                       "Any OpenAI-compatible endpoint.", "openai"));
  out.push_back(custom("custom-anthropic", "Custom (Anthropic-compatible)",
                       "Any Anthropic-compatible endpoint.", "anthropic"));
  return out;
}

// A function-local static is initialised once, even when several threads make the first call
// together. The table is const and lives until the program ends, so the reference stays valid.
const std::vector<ProviderCatalogEntry>& entries() {
  static const std::vector<ProviderCatalogEntry> kEntries = build();
  return kEntries;
}

// Bad input shrinks the result instead of failing: without an object holding a "data" array the
// list is empty, and elements without a string id are skipped. {"data":[{"id":"a"},{"id":7},"x"]}
// yields one model, "a".
std::vector<ModelInfo> map_data(const Json& answer,
                                const std::function<ModelInfo(const Json&, std::string)>& make) {
  std::vector<ModelInfo> out;
  if (!answer.is_object()) return out;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return out;
  for (const auto& element : *data) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    out.push_back(make(element, id->get<std::string>()));
  }
  return out;
}

}  // namespace

std::vector<ProviderCatalogEntry> catalog_entries() { return entries(); }

// Compares ids exactly, including case, and returns a copy. An unknown id gives nullopt, which
// callers must expect for connections whose provider is not in the table.
std::optional<ProviderCatalogEntry> get_entry(std::string_view id) {
  for (const auto& e : entries())
    if (e.id == id) return e;
  return std::nullopt;
}

// The id doubles as the display name, and tool support is set to true for every model made here.
ModelInfo model_with_capabilities(std::string_view id, bool supports_images) {
  return ModelInfo{std::string(id), std::string(id), true, supports_images};
}

// The base URL is locked and a key is required. Curated models are marked as taking images, so a
// provider without image support needs its entry adjusted afterwards.
ProviderCatalogEntry hosted_openai(std::string_view id, std::string_view display_name,
                                   std::string_view description, std::string_view base_url,
                                   std::string_view docs_url,
                                   const std::vector<std::string_view>& model_ids) {
  ProviderCatalogEntry e;
  e.id = id;
  e.display_name = display_name;
  e.description = description;
  e.category = ProviderCategory::Hosted;
  e.protocol_id = "openai";
  e.default_base_url = std::string(base_url);
  e.base_url_locked = true;
  e.requires_api_key = true;
  e.logo_asset = logo(id);
  e.curated_models = curated(model_ids, true);
  e.docs_url = std::string(docs_url);
  return e;
}

// The base URL stays editable because the default only suits a server on the same machine and its
// usual port. No models are curated, since what is installed there cannot be known in advance.
ProviderCatalogEntry self_hosted(std::string_view id, std::string_view display_name,
                                 std::string_view description, std::string_view base_url,
                                 bool requires_api_key, std::string_view docs_url) {
  ProviderCatalogEntry e;
  e.id = id;
  e.display_name = display_name;
  e.description = description;
  e.category = ProviderCategory::SelfHosted;
  e.protocol_id = "openai";
  e.default_base_url = std::string(base_url);
  e.base_url_locked = false;
  e.requires_api_key = requires_api_key;
  e.logo_asset = logo(id);
  e.docs_url = std::string(docs_url);
  return e;
}

// The capabilities are not read from the answer: tools and images are both set to true.
std::vector<ModelInfo> models_from_answer(const Json& answer, ListingStyle style) {
  return map_data(answer, [style](const Json& element, std::string id) {
    // Copied before `id` is moved below. It remains the name unless the Anthropic style finds a
    // string "display_name", so {"id":"m1","display_name":"Model One"} is shown as "Model One".
    std::string name = id;
    if (style == ListingStyle::AnthropicStandard) {
      auto dn = element.find("display_name");
      if (dn != element.end() && dn->is_string()) name = dn->get<std::string>();
    }
    return ModelInfo{std::move(id), std::move(name), true, true};
  });
}

std::vector<ModelInfo> models_from_compatible_answer(const Json& answer,
                                                     const std::optional<ProviderCaps>& caps) {
  // Capturing `caps` by reference is sound because map_data has finished calling the lambda before
  // it returns. Without capabilities both flags are true; with those of the minimax entry, tools
  // are true and images false.
  return map_data(answer, [&caps](const Json&, std::string id) {
    std::string name = id;
    return ModelInfo{std::move(id), std::move(name), caps ? caps->supports_tools : true,
                     caps ? caps->supports_images : true};
  });
}

}  // namespace velk::assistant::providers::catalog
