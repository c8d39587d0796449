#include "commands/system_apps.h"

#include <fmt/format.h>

#include "app_state.h"
// The catalogue module beside this folder, not this folder's header.
#include "../system_apps.h"

namespace velk::commands {

CallResult get_system_apps_settings(const AppHandle& app, const Args&) {
  VELK_TRY(auto settings, system_apps::system_apps_config(*app.state));
  return json::to_value(settings);
}

// The whole record is replaced: a key left out becomes unset. Values are not
// checked here; an unknown id fails only when an open action uses it. A
// failed save keeps the previous choice in force, in memory as on disk.
CallResult set_system_apps_settings(const AppHandle& app, const Args& args) {
  VELK_TRY(auto settings, args.req<SystemAppsConfig>("settings"));
  VELK_TRY(auto saved,
           app.state->config_manager.with(
               [&](ConfigManager& m) {
                 return m.update([&](AppConfig& config) { config.system_apps = settings; });
               },
               "Config lock poisoned"));
  if (!saved)
    return std::unexpected(fmt::format("Failed to save settings: {}", saved.error().text()));
  return Json(nullptr);
}

CallResult system_apps_detect(const AppHandle&, const Args&) {
  return json::to_value(system_apps::detect_system_apps());
}

}  // namespace velk::commands
