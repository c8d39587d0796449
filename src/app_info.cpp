/*
 * Holds the build's identity and update settings as function-local statics, so callers share one
 * instance and the returned references stay valid until static destruction at exit; changing a
 * value here changes it for whoever reads it.
 */
#include "app_info.h"

namespace velk {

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

const UpdaterSettings& updater_settings() {
  static const UpdaterSettings settings{
      .endpoints = {"https://github.com/velk-app/velk/releases/latest/download/latest.json"},
      .pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVBMUUwQzBGRkVFMEQwMEQKUldRTjBPRCtEd3dlV3B1Z1RkbEpRMU0rMDF6UFJVcVl1dklEeHp0SnJpZWlyQ1g2OTVwWHJSVlYK",
  };
  return settings;
}

}  // namespace velk
