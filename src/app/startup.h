// Start-up of the backend, in its fixed order: the instance lock, the TLS
// library, the temporary directory, the configuration manager, the agent
// CLIs found on the host, the workspace index and the process-wide
// services, gathered into the one AppState. The window's start-up and
// velk-cmd share it; logging is the caller's.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "agents/scheduler.h"
#include "agents/tmp.h"
#include "app/app.h"
#include "core/files.h"

namespace velk::startup {

// The instance lock: one running instance per application home. Two copies
// on one home would each recover the other's live runs as interrupted and
// overwrite each other's config.json, so the second one stops before
// touching anything.
inline constexpr const char* kAlreadyRunningText = "VELK is already running.";

// An exclusive flock on <home>/instance.lock, held while the lock file is.
using InstanceLock = files::LockFile;

struct InstanceLockError {
  enum class Kind { AlreadyRunning, Io } kind;
  std::string message;
  const std::string& text() const { return message; }
};

// Creates the home (0700) when it is missing and takes the lock without waiting.
// AlreadyRunning when another process holds it; Io when the lock file cannot
// be made (the caller goes on: the configuration step reports the real
// problem with the home).
std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(
    const std::filesystem::path& home);

}  // namespace velk::startup

namespace velk {

class ConfigManager;

// Held for the process's life: the instance lock on the home and the shared
// lease on the temporary directory.
struct ProcessLeases {
  startup::InstanceLock instance;
  agents::tmp::TmpDirLease tmp;
};

}  // namespace velk

namespace velk::startup {

struct StartupError {
  // AlreadyRunning: another process has this home. Fatal: the process stops.
  enum class Kind { AlreadyRunning, Fatal } kind;
  std::string message;  // for standard error
  const std::string& text() const { return message; }
};

struct Backend {
  AppHandle app;
};

// The first step of start_backend, taken alone by the window before its web
// view touches the home: the host's home and the instance lock.
std::expected<std::shared_ptr<ProcessLeases>, StartupError> lock_home();

// The rest of start-up on the leases lock_home took. Runs on any thread but
// a run-time worker; the window runs it beside its own start.
std::expected<Backend, StartupError> start_backend(std::shared_ptr<ProcessLeases> leases,
                                                   std::shared_ptr<EventEmitter> events);

// Both steps, in order.
std::expected<Backend, StartupError> start_backend(std::shared_ptr<EventEmitter> events);

// Appends a connection for each detected agent CLI id, in order, each saved
// on its own; a failed save is logged and the next id is tried.
void register_cli_connections(ConfigManager& manager, std::span<const std::string> provider_ids);

// start_backend for callers that only want the handle (velk-cmd, tests).
std::expected<AppHandle, std::string> build_headless(std::shared_ptr<EventEmitter> events);

// Stops the run time after every task has answered.
void shutdown_headless(AppHandle& app);

}  // namespace velk::startup
