#include "startup.h"

#include "app_state.h"
#include "core/log.h"
#include "core/runtime.h"

namespace velk::startup {

std::expected<AppHandle, std::string> build_headless(std::shared_ptr<EventEmitter> events) {
  AppHandle app;
  app.state = std::make_shared<AppState>();
  app.events = std::move(events);
  return app;
}

void shutdown_headless(AppHandle& app) {
  rt::shutdown();
  app.state.reset();
}

}  // namespace velk::startup
