/*
 * Creates the self-updater's shared state and starts the start-up check as a task of its own; the
 * check's body writes one debug line and ends, without touching the locks or the slot.
 */
#include "app_updates.h"

#include <boost/asio/awaitable.hpp>

#include "app.h"
#include "core/log.h"

namespace velk::app_updates {
namespace {

constexpr const char* kTarget = "velk_lib::app_updates";

// Keeps its own copy of the handle: the check outlives the caller.
boost::asio::awaitable<void> startup_check(AppHandle app) {
  log::debug(kTarget, "Update check is not available in this build");
  // With no co_await in the body, this statement is what makes the function a coroutine.
  co_return;
}

}  // namespace

AppUpdateRuntime::AppUpdateRuntime()
    : last_check_slot(std::make_shared<Guarded<std::optional<AppUpdateLastCheck>>>()),
      package_cache(std::make_shared<Guarded<PackageCache>>()),
      check_lock(std::make_shared<rt::AsyncMutex>()),
      install_lock(std::make_shared<rt::AsyncMutex>()) {}

void spawn_startup_check(const AppHandle& app) { rt::spawn(startup_check(app), "start-up update check"); }

}  // namespace velk::app_updates
