// The self-updater's state for the life of the process: the last check's
// result, at most one downloaded package, and the two locks that keep checks,
// background downloads and installs from running over each other. Nothing of
// it is persisted.
//
// Locks: the slot and the cache are plain mutexes held only to copy or
// replace a value, never together and never across a wait. `check_lock` is
// held for a whole update check, `install_lock` for a whole background
// download or install; the two are never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/locks.h"
#include "core/runtime.h"

namespace velk {
struct AppHandle;
}

namespace velk::app_updates {

// An update a check found. The rest of the record (and its JSON) comes with
// update support.
struct AppUpdateInfo {
  std::string version;  // as the updater reports it
  bool downloaded = false;
};

// The result of one update check.
struct AppUpdateLastCheck {
  std::optional<AppUpdateInfo> update;  // none when no newer version exists
};

// A complete, signature-checked update package. The updater's update handle
// that installs it joins here with the updater.
struct DownloadedPackage {
  std::string version;  // its identity, compared byte for byte
  std::vector<std::uint8_t> bytes;
};

struct PackageCache {
  std::optional<DownloadedPackage> package;  // at most one
};

// Every member is a shared handle: copies of the runtime share its state.
struct AppUpdateRuntime {
  // The fresh state: no last check, no package, both locks free.
  AppUpdateRuntime();

  std::shared_ptr<Guarded<std::optional<AppUpdateLastCheck>>> last_check_slot;
  std::shared_ptr<Guarded<PackageCache>> package_cache;
  std::shared_ptr<rt::AsyncMutex> check_lock;
  std::shared_ptr<rt::AsyncMutex> install_lock;
};

// Starts the start-up update check as a task and returns at once; whatever
// fails stays inside that task.
void spawn_startup_check(const AppHandle& app);

}  // namespace velk::app_updates
