/*
 * Converts the configuration record to and from JSON text through the codec declared beside it,
 * and expands the configured workspace directories afresh on each call, leaving the stored strings
 * as they were written.
 */
#include "config/app_config.h"

#include "config/paths.h"

namespace velk {

std::vector<std::string> types::default_workspace_dirs() { return {"~/.velk/workspaces"}; }

std::vector<std::filesystem::path> AppConfig::expanded_workspace_dirs() const {
  std::vector<std::filesystem::path> out;
  out.reserve(workspace_dirs.size());
  for (const auto& dir : workspace_dirs) out.push_back(paths::expand_tilde(dir));
  return out;
}

std::expected<AppConfig, std::string> app_config_from_text(std::string_view text) {
  return json::from_text<AppConfig>(text);
}

std::string app_config_to_text(const AppConfig& config) { return json::to_text_pretty(config); }

}  // namespace velk
