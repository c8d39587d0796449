/*
 * Serves the single `aiProvider` setting by reading the arguments, asking the provider detection
 * code or the configuration manager, and turning the result into JSON. Setting a provider
 * validates it first, while reading reports what is configured without validating it again.
 */
#include "commands/provider.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "assistant/providers/cli_detect.h"

namespace velk::commands {

CallResult get_provider_models(const AppHandle&, const Args& args) {
  VELK_TRY(auto type, args.req<std::string>("providerType"));
  return json::to_value(assistant::providers::get_models_for_provider(type));
}

CallResult validate_ai_provider(const AppHandle&, const Args& args) {
  VELK_TRY(auto provider, args.req<AiProvider>("provider"));
  VELK_TRY(auto checked, assistant::providers::validate_provider(provider));
  return json::to_value(checked);
}

CallResult get_available_ai_providers(const AppHandle&, const Args&) {
  return json::to_value(assistant::providers::get_available_providers());
}

CallResult clear_ai_provider(const AppHandle& app, const Args&) {
  // Two results are nested: the outer one is the access to the manager, the inner one the change
  // itself. Only a failure of the change gets the prefix below.
  VELK_TRY(auto cleared,
           app.state->config_manager.with([](ConfigManager& m) { return m.clear_ai_provider(); }));
  VELK_TRY_VOID_FMT(std::move(cleared), "Failed to clear provider");
  return Json(nullptr);
}

// A failed save keeps the old setting in force (the configuration changes
// only once the file is written).
CallResult set_ai_provider(const AppHandle& app, const Args& args) {
  VELK_TRY(auto provider, args.req<AiProvider>("provider"));
  // Comes before the save, so a provider that fails validation leaves the setting untouched. The
  // answer is this result, not the provider sent in.
  VELK_TRY(auto checked, assistant::providers::validate_provider(provider));
  VELK_TRY(auto saved, app.state->config_manager.with(
                           [&](ConfigManager& m) { return m.set_ai_provider(provider); }));
  VELK_TRY_VOID_FMT(std::move(saved), "Failed to save provider");
  return json::to_value(checked);
}

CallResult get_ai_provider(const AppHandle& app, const Args&) {
  VELK_TRY(auto config, app.state->app_config());
  const auto& current = config.ai_provider;
  Json out = Json::object();
  // With nothing set, the answer holds a null `provider` and no `name` key.
  if (current) {
    out["provider"] = json::to_value(*current);
    out["name"] = assistant::providers::provider_display_name(*current);
  } else {
    out["provider"] = nullptr;
  }
  out["is_configured"] = current.has_value();
  return out;
}

}  // namespace velk::commands
