#include "startup.h"

#include <utility>

#include "app_state.h"
#include "config/config_manager.h"
#include "core/log.h"
#include "core/runtime.h"
#include "workspace_index.h"

namespace velk::startup {

std::expected<AppHandle, std::string> build_headless(std::shared_ptr<EventEmitter> events) {
  auto manager = ConfigManager::create();
  if (!manager) {
    return std::unexpected(
        "Failed to initialize configuration manager. Check that the config directory is "
        "accessible.: " +
        manager.error().diagnostic());
  }
  // Registering the agent CLIs found on the host (when no provider
  // connection exists yet) belongs here, before the copy the scan reads.
  auto index = WorkspaceIndex::scan(manager->get());

  AppHandle app;
  app.state = std::make_shared<AppState>(std::move(*manager), std::move(index));
  app.events = std::move(events);
  return app;
}

void shutdown_headless(AppHandle& app) {
  rt::shutdown();
  app.state.reset();
}

}  // namespace velk::startup
