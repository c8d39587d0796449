// One running instance per application home. Two copies on one home would
// each recover the other's live runs as interrupted and overwrite each
// other's config.json, so the second one stops before touching anything.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/files.h"

namespace velk::startup {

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
std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(const std::filesystem::path& home);

}  // namespace velk::startup
