#include "app/app_info.h"

#include <mutex>
#include <utility>

namespace velk {

namespace {

const UpdaterSettings& built_updater_settings() {
  static const UpdaterSettings settings{
      .endpoints = {"https://github.com/velk-app/velk/releases/latest/download/latest.json"},
      .pubkey =
          "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVBMUUwQzBGRkVFMEQwMEQKUldRTjBPRCtE"
          "d3dlV3B1Z1RkbEpRMU0rMDF6UFJVcVl1dklEeHp0SnJpZWlyQ1g2OTVwWHJSVlYK",
      .ca_file = std::nullopt,
  };
  return settings;
}

// Process-wide, beside the build's constants it stands in for: the feed and
// the key are the program's, read with or without a state, and the window's
// and velk-cmd's --automation switch replaces them
// (app_updates::honour_update_test_environment) before any state exists.
// Only tests replace them.
std::mutex& updater_settings_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<UpdaterSettings>& updater_settings_override() {
  static std::optional<UpdaterSettings> replaced;
  return replaced;
}

}  // namespace

const AppIdentity& app_identity() {
  static const AppIdentity identity{
      .product_name = "velk",
      .version = "26.8.14",
      .identifier = "local.velk.VELK",
      .description = "Desktop multi-agent orchestration app with MCP-native tools",
      .package_name = "velk",
      .authors = "velk-app",
  };
  return identity;
}

UpdaterSettings updater_settings() {
  std::lock_guard lock(updater_settings_mutex());
  if (auto& replaced = updater_settings_override()) return *replaced;
  return built_updater_settings();
}

void set_updater_settings_for_testing(UpdaterSettings settings) {
  std::lock_guard lock(updater_settings_mutex());
  updater_settings_override() = std::move(settings);
}

void reset_updater_settings_for_testing() {
  std::lock_guard lock(updater_settings_mutex());
  updater_settings_override().reset();
}

}  // namespace velk
