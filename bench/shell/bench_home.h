// The home the start-up benchmarks start the app in.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "config/config_manager.h"
#include "config/workspace_config.h"
#include "core/ids.h"

namespace velk::bench {

// A home whose one workspace directory holds `count` workspaces; the skill
// sources are off so that no start waits on the network.
inline std::filesystem::path make_home(const std::filesystem::path& root, int count) {
  const std::filesystem::path home = root / "home";
  const std::filesystem::path workspaces = root / "workspaces";
  std::filesystem::create_directories(workspaces);
  setenv("VELK_HOME", home.c_str(), 1);
  auto manager = ConfigManager::create();
  if (!manager) throw std::runtime_error(manager.error().text());
  auto saved = manager->update([&](AppConfig& config) {
    config.workspace_dirs = {workspaces.string()};
    for (auto& source : config.skill_sources) source.enabled = false;
  });
  if (!saved) throw std::runtime_error(saved.error().text());
  for (int i = 0; i < count; ++i) {
    const std::string id = new_uuid();
    auto ws =
        WorkspaceConfig::create(id, "Workspace " + std::to_string(i), now_ms() - i, new_uuid());
    if (!config::workspace_config::save(workspaces / id, ws))
      throw std::runtime_error("cannot write a workspace");
  }
  return home;
}

}  // namespace velk::bench
