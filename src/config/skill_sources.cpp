/*
 * Works on configured skill sources by id and on the agents that select their skills. Start-up's
 * refresh picks the default source out of a copied list and runs git on that copy, outside any
 * `with` call, so the configuration stays usable during a slow clone. Only after git succeeds does
 * the write-back look up the live record by id inside one `update`; a failed git run leaves the
 * stored record as it was.
 */
#include "config/skill_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "config/bundled.h"
#include "config/skill_git.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::config {

std::optional<SkillSourceConfig> find_source(const std::vector<SkillSourceConfig>& sources,
                                             std::string_view id) {
  auto it = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.id == id; });
  if (it == sources.end()) return std::nullopt;
  return *it;
}

bool is_default_source(const SkillSourceConfig& source) {
  return config::bundled::is_bundled_source_at(source, config::bundled::bundled_skills_root());
}

std::expected<SkillSourceConfig, std::string> store_refreshed_source(ConfigManager& manager,
                                                                     const SkillSourceConfig& copy,
                                                                     std::string_view failure) {
  using Edited = std::expected<SkillSourceConfig, ConfigError>;
  // Two failures are kept apart: the outer result is that of `with` and is passed on unchanged,
  // while the inner one comes from `update` and gets the `failure` prefix below.
  VELK_TRY(Edited edited, manager.with([&](ConfigManager& m) -> Edited {
    return m.update([&](AppConfig& config) -> SkillSourceConfig {
      for (auto& s : config.skill_sources) {
        if (s.id != copy.id) continue;
        auto* git = std::get_if<skill_source_kind::Git>(&s.source);
        const auto* synced = std::get_if<skill_source_kind::Git>(&copy.source);
        if (git && synced) git->local_path = synced->local_path;
        s.updated_at = copy.updated_at;
        return s;
      }
      // No record has this id any more, so the copy is returned without being added: a source
      // deleted while git ran stays deleted.
      return copy;
    });
  }));
  VELK_TRY_FMT(auto value, std::move(edited), "{}", failure);
  return value;
}

boost::asio::awaitable<std::expected<void, std::string>> sync_default_skill_source(
    ConfigManager& manager) {
  VELK_CO_TRY(auto sources, manager.with([](ConfigManager& m) { return m.get_skill_sources(); }));
  auto found = std::find_if(sources.begin(), sources.end(), is_default_source);
  if (found == sources.end() || !found->enabled ||
      !std::holds_alternative<skill_source_kind::Git>(found->source)) {
    co_return std::expected<void, std::string>{};
  }
  SkillSourceConfig copy = std::move(*found);
  // A first clone that fails leaves no half-made checkout behind; an
  // existing checkout is never removed.
  VELK_CO_TRY(copy, co_await sync_git_skill_source_blocking(std::move(copy), true));
  copy.updated_at = rfc3339_now();

  auto store = [&manager, copy]() -> std::expected<void, std::string> {
    VELK_TRY_VOID(store_refreshed_source(manager, copy, "Failed to update default skill source"));
    return {};
  };
  co_return co_await rt::blocking(std::move(store));
}

// The colon ending `prefix` keeps similar ids apart: "a1:" matches "a1:docs" but not "a12:docs".
bool drop_source_skills(WorkspaceConfig& ws, const std::string& prefix, const AppConfig& config,
                        std::int64_t now) {
  bool any = false;
  for (auto& agent : ws.agents) {
    auto ids = config::workspace_config::refs_to_skill_ids(agent.selected_skills, config);
    auto matches = [&](const std::string& s) { return s.starts_with(prefix); };
    // Agents without a match are passed over before the conversion back, so their references and
    // time stay exactly as they were.
    if (std::none_of(ids.begin(), ids.end(), matches)) continue;
    std::erase_if(ids, matches);
    agent.selected_skills = config::workspace_config::skill_ids_to_refs(ids, config);
    agent.updated_at = now;
    any = true;
  }
  if (any) ws.updated_at = now;
  return any;
}

}  // namespace velk::config
