// Services over the configured skill sources that start-up and the skill
// commands share: finding a source, telling the default one, writing back
// what a git refresh produced, refreshing the default source, and taking a
// source's skills out of a workspace's agents.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_manager.h"
#include "config/skill_source.h"
#include "config/workspace_config.h"

namespace velk::config {

std::optional<SkillSourceConfig> find_source(const std::vector<SkillSourceConfig>& sources,
                                             std::string_view id);

// The app-managed source: the one checked out at the default location.
bool is_default_source(const SkillSourceConfig& source);

// Writes what a refresh produced (the checkout path and the time) into the
// configured source with the same id. Only that is written back, so that a
// change made to the source while git ran (disabling it, say) is kept. The
// stored source, or `copy` when it is gone; a failed save is worded
// "{failure}: {error}", a poisoned lock "Lock error: {}". Blocking.
std::expected<SkillSourceConfig, std::string> store_refreshed_source(ConfigManager& manager,
                                                                     const SkillSourceConfig& copy,
                                                                     std::string_view failure);

// Start-up's refresh of the default skill source from its remote: nothing
// when the source is missing, disabled or local. The error is the warning's
// text ("Lock error: {}", git's failure, "Failed to update default skill
// source: {}"). `manager` must outlive the call.
boost::asio::awaitable<std::expected<void, std::string>> sync_default_skill_source(
    ConfigManager& manager);

// Takes the skills whose ids begin with `prefix` ("<source id>:") out of
// every agent of `ws` that holds one, stamping it and the workspace with
// `now`; whether any did.
bool drop_source_skills(WorkspaceConfig& ws, const std::string& prefix, const AppConfig& config,
                        std::int64_t now);

}  // namespace velk::config
