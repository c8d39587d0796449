/*
 * Pins the built-in provider catalogue and the parsing of model lists. The catalogue tests fix the
 * order of the entries, their exact JSON and the lookup by id, so a changed entry has to be
 * changed here too. The last test feeds one deliberately uneven answer through the different
 * listing styles to show which models survive and how each is named. The tests share no state and
 * need neither network nor keyring.
 */
#include "assistant/providers/catalog.h"

#include <gtest/gtest.h>

namespace velk::assistant::providers::catalog {
namespace {

TEST(Catalog, EntriesInOrder) {
  const auto entries = catalog_entries();
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "deepseek", "perplexity", "zai", "openrouter",
                                           "anthropic", "minimax", "litellm", "ollama", "lmstudio",
                                           "vllm", "custom-openai", "custom-anthropic"}));
  EXPECT_EQ(entries, catalog_entries());
  for (const auto& e : entries) EXPECT_EQ(e.logo_asset, "provider-catalog/" + e.id + ".svg");
  // The positions follow the list above: 9 is lmstudio, 8 is ollama and 7 is litellm. Inserting an
  // entry before them shifts these checks.
  EXPECT_EQ(entries[9].default_base_url, "http://localhost:1234/v1");
  EXPECT_FALSE(entries[8].requires_api_key);
  EXPECT_TRUE(entries[7].requires_api_key);
}

TEST(Catalog, JsonForms) {
  // Key order counts in this comparison, and unset values must appear as null instead of
  // vanishing. The j delimiter is needed because the display name contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(json::to_text(*get_entry("custom-anthropic")),
            R"j({"id":"custom-anthropic","displayName":"Custom (Anthropic-compatible)",)j"
            R"j("description":"Any Anthropic-compatible endpoint.","category":"custom",)j"
            R"j("protocolId":"anthropic","defaultBaseUrl":null,"baseUrlLocked":false,)j"
            R"j("requiresApiKey":true,"logoAsset":"provider-catalog/custom-anthropic.svg",)j"
            R"j("curatedModels":[],"docsUrl":null,"extraHeaders":[],)j"
            R"j("modelsEndpointStyle":"standard","capabilities":null})j");
  const Json minimax = json::to_value(*get_entry("minimax"));
  // The style is a plain string when standard, but an object keyed by its kind when it carries a
  // URL.
  EXPECT_EQ(json::dump(minimax["modelsEndpointStyle"]),
            R"({"open_ai_compatible":{"url":"https://api.minimax.io/v1/models"}})");
  EXPECT_EQ(json::dump(minimax["capabilities"]),
            R"({"supportsTools":true,"supportsImages":false})");
  EXPECT_EQ(
      json::dump(minimax["curatedModels"]),
      R"([{"id":"MiniMax-M2","displayName":"MiniMax-M2","supportsTools":true,"supportsImages":false}])");
  const Json openrouter = json::to_value(*get_entry("openrouter"));
  EXPECT_EQ(openrouter["extraHeaders"][1], Json::array({"X-Title", "VELK"}));
  EXPECT_EQ(openrouter["extraHeaders"][0][0], "HTTP-Referer");
  for (const auto& e : catalog_entries()) {
    if (e.id == "minimax") continue;
    const Json j = json::to_value(e);
    EXPECT_EQ(j["modelsEndpointStyle"], "standard") << e.id;
    EXPECT_TRUE(j["capabilities"].is_null()) << e.id;
    if (e.id != "openrouter") {
      EXPECT_EQ(j["extraHeaders"], Json::array()) << e.id;
    }
  }
}

TEST(Catalog, LookupIsExact) {
  EXPECT_TRUE(get_entry("openai").has_value());
  // Neither case nor surrounding blanks are forgiven, and claude-code has no entry.
  for (const char* id : {"OpenAI", " openai", "openai ", "claude-code", ""})
    EXPECT_FALSE(get_entry(id).has_value()) << id;
}

TEST(Catalog, ModelListsFromAnswers) {
  // The entries with id 7 and with no id are dropped. For b the numeric display name gives way to
  // the id, but the empty one of c is a valid string, so the Anthropic style keeps it and yields
  // "c/".
  const Json answer =
      *json::parse(R"({"data":[{"id":"a","display_name":"Model A"},{"id":7},{"name":"x"},)"
                   R"({"id":"b","display_name":3},{"id":"c","display_name":""}]})");
  auto names = [](const std::vector<ModelInfo>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id + "/" + m.display_name);
    return out;
  };
  EXPECT_EQ(names(models_from_answer(answer, ListingStyle::AnthropicStandard)),
            (std::vector<std::string>{"a/Model A", "b/b", "c/"}));
  EXPECT_EQ(names(models_from_answer(answer, ListingStyle::OpenAiStandard)),
            (std::vector<std::string>{"a/a", "b/b", "c/c"}));
  // The catalogue's capabilities are applied to the listed models; minimax declares no image
  // support.
  for (const auto& m : models_from_compatible_answer(answer, get_entry("minimax")->capabilities))
    EXPECT_FALSE(m.supports_images) << m.id;
  // A missing data field, or one that is not an array, gives an empty list and not a failure.
  EXPECT_TRUE(models_from_answer(*json::parse(R"({"object":"list"})"), ListingStyle::OpenAiStandard)
                  .empty());
  EXPECT_TRUE(
      models_from_answer(*json::parse(R"({"data":{}})"), ListingStyle::OpenAiStandard).empty());
}

}  // namespace
}  // namespace velk::assistant::providers::catalog
