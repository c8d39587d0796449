// Building the backend: the application state and its services, in start-up
// order. The window's start-up and velk-cmd share it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app.h"

namespace velk::startup {

// Builds the backend without a window (velk-cmd, tests). Logging must be
// installed by the caller.
std::expected<AppHandle, std::string> build_headless(std::shared_ptr<EventEmitter> events);

// Stops the run time after every task has answered.
void shutdown_headless(AppHandle& app);

}  // namespace velk::startup
