// The built-in provider catalogue: the hosted services, self-hosted servers
// and custom endpoints the connection form offers, with their defaults,
// suggested models, extra headers and how each lists its models. Compiled
// in; never stored or changed at run time.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec.h"

namespace velk::assistant::providers {

// One model of a provider. Sent to the UI, never read back.
struct ModelInfo {
  std::string id;
  std::string display_name;
  bool supports_tools = true;
  bool supports_images = true;

  bool operator==(const ModelInfo&) const = default;
  VELK_RECORD(ModelInfo, required("id", &T::id), required("displayName", &T::display_name),
              required("supportsTools", &T::supports_tools),
              required("supportsImages", &T::supports_images));
};

namespace catalog {

enum class ProviderCategory { Hosted, SelfHosted, Cli, Custom };

// How a provider's model list is obtained.
namespace models_endpoint {
struct Standard {  // the adapter's own models endpoint
  bool operator==(const Standard&) const = default;
};
struct None {  // no live list: the curated models
  bool operator==(const None&) const = default;
};
struct OpenAiCompatible {  // a URL that answers like an OpenAI models endpoint
  std::string url;
  bool operator==(const OpenAiCompatible&) const = default;
};
}  // namespace models_endpoint
using ModelsEndpointStyle = std::variant<models_endpoint::Standard, models_endpoint::None,
                                         models_endpoint::OpenAiCompatible>;

// When present on an entry, overrides every other source of these flags.
struct ProviderCaps {
  bool supports_tools = true;
  bool supports_images = true;
  bool operator==(const ProviderCaps&) const = default;
  VELK_RECORD(ProviderCaps, required("supportsTools", &T::supports_tools),
              required("supportsImages", &T::supports_images));
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct ProviderCatalogEntry {
  std::string id;
  std::string display_name;
  std::string description;
  ProviderCategory category = ProviderCategory::Custom;
  std::string protocol_id;  // "openai" or "anthropic"
  std::optional<std::string> default_base_url;
  bool base_url_locked = false;  // a hint for the UI; the backend stores any base URL
  bool requires_api_key = true;
  std::string logo_asset;
  std::vector<ModelInfo> curated_models;
  std::optional<std::string> docs_url;
  std::vector<Header> extra_headers;
  ModelsEndpointStyle models_endpoint_style;
  std::optional<ProviderCaps> capabilities;

  bool operator==(const ProviderCatalogEntry&) const = default;
  VELK_RECORD(ProviderCatalogEntry, required("id", &T::id),
              required("displayName", &T::display_name), required("description", &T::description),
              required("category", &T::category), required("protocolId", &T::protocol_id),
              optional("defaultBaseUrl", &T::default_base_url).written_as_null(),
              required("baseUrlLocked", &T::base_url_locked),
              required("requiresApiKey", &T::requires_api_key),
              required("logoAsset", &T::logo_asset), required("curatedModels", &T::curated_models),
              optional("docsUrl", &T::docs_url).written_as_null(),
              required("extraHeaders", &T::extra_headers),
              required("modelsEndpointStyle", &T::models_endpoint_style),
              optional("capabilities", &T::capabilities).written_as_null());
};

// The thirteen entries, in the order the UI lists them; a new list each call.
std::vector<ProviderCatalogEntry> catalog_entries();
// The entry whose id is exactly `id` (case-sensitive, untrimmed).
std::optional<ProviderCatalogEntry> get_entry(std::string_view id);

ModelInfo model_with_capabilities(std::string_view id, bool supports_images);
ProviderCatalogEntry hosted_openai(std::string_view id, std::string_view display_name,
                                   std::string_view description, std::string_view base_url,
                                   std::string_view docs_url,
                                   const std::vector<std::string_view>& model_ids);
ProviderCatalogEntry self_hosted(std::string_view id, std::string_view display_name,
                                 std::string_view description, std::string_view base_url,
                                 bool requires_api_key, std::string_view docs_url);

// A models endpoint's answer ({"data": [...]}) as a model list, in answer
// order. Elements whose "id" is not a string are skipped; an answer
// without a "data" array gives an empty list.
enum class ListingStyle {
  OpenAiStandard,     // id as display name, tools and images supported
  AnthropicStandard,  // "display_name" when it is a string, else the id
};
std::vector<ModelInfo> models_from_answer(const Json& answer, ListingStyle style);
// An open_ai_compatible endpoint's answer: flags from the entry's
// capabilities, true without them.
std::vector<ModelInfo> models_from_compatible_answer(const Json& answer,
                                                     const std::optional<ProviderCaps>& caps);

}  // namespace catalog
}  // namespace velk::assistant::providers

template <>
struct velk::json::Enum<velk::assistant::providers::catalog::ProviderCategory> {
  using E = velk::assistant::providers::catalog::ProviderCategory;
  static constexpr std::string_view name = "ProviderCategory";
  static constexpr std::array values = {std::pair{E::Hosted, std::string_view("hosted")},
                                        std::pair{E::SelfHosted, std::string_view("self_hosted")},
                                        std::pair{E::Cli, std::string_view("cli")},
                                        std::pair{E::Custom, std::string_view("custom")}};
};

// Written only: "standard", "none" or {"open_ai_compatible": {"url": ...}}.
template <>
struct velk::json::Codec<velk::assistant::providers::catalog::ModelsEndpointStyle> {
  static Json write(const velk::assistant::providers::catalog::ModelsEndpointStyle& v);
};

// Written only, as a two-element array [name, value].
template <>
struct velk::json::Codec<velk::assistant::providers::catalog::Header> {
  static Json write(const velk::assistant::providers::catalog::Header& h) {
    return Json::array({h.name, h.value});
  }
};
