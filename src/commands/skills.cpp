/*
 * Lists skills and their sources from a copy of the global configuration, and adds, enables,
 * refreshes and deletes sources. Adding and refreshing follow one path: a record is built or
 * found, a git source is synced with no configuration lock held, and only then is the result
 * stored through the configuration manager. Deleting first sweeps the source's skill ids out of
 * the workspaces' agents, then removes the record, and last the git cache. Failures to remove a
 * cache are logged and never change the answer.
 */
#include "commands/skills.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "config/bundled.h"
#include "config/paths.h"
#include "config/skill_git.h"
#include "config/skill_sources.h"
#include "config/skills.h"
#include "config/text.h"
#include "config/workspace_agent.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "workspaces/agent_sweep.h"
#include "workspaces/config.h"

namespace velk::commands {

namespace {

constexpr std::string_view kSkillsTarget = "velk_lib::commands::skills";

// Only `name` is required by the record itself. Which of the others must be present depends on
// `kind`, and `new_source_from` checks that: `uri` for git, `path` for local.
struct AddSkillSourceRequest {
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::string> path;
  std::optional<std::string> uri;
  std::optional<std::string> reference;
  VELK_RECORD(AddSkillSourceRequest, required("name", &T::name), defaulted("kind", &T::kind),
              defaulted("path", &T::path), defaulted("uri", &T::uri),
              defaulted("reference", &T::reference));
};

struct SetSkillSourceEnabledRequest {
  std::string id;
  bool enabled = false;
  VELK_RECORD(SetSkillSourceEnabledRequest, required("id", &T::id),
              required("enabled", &T::enabled));
};

}  // namespace
}  // namespace velk::commands

// The optional members are "defaulted" so that the array form may leave
// them out at its end.

namespace velk::commands {

namespace {

using config::find_source;
using config::is_default_source;
using config::trim_white_space;

// The saved record plus two fields worked out for the answer. The add, enable and refresh commands
// answer the plain record without them.
Json source_response(const SkillSourceConfig& source) {
  Json out = json::to_value(source);
  out["managedKind"] = is_default_source(source) ? Json("bundled") : Json(nullptr);
  out["readOnly"] = true;
  return out;
}

Json source_responses(const std::vector<SkillSourceConfig>& sources) {
  Json out = Json::array();
  for (const auto& s : sources) out.push_back(source_response(s));
  return out;
}

using utf8::ascii_lower;

// Treats blank text as absent: a value of only spaces gives nothing, and " main " gives "main".
// The trimmed text is copied into a string of its own, so the result does not depend on the
// request.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The record an add starts from, before any git work.
std::expected<SkillSourceConfig, std::string> new_source_from(const AddSkillSourceRequest& req) {
  std::string name(trim_white_space(req.name));
  if (name.empty()) return std::unexpected("Skill source name is required.");
  // A missing kind means local, and " Git " is read as "git". An empty kind is not a missing one:
  // it matches neither branch and ends in the unsupported kind error.
  std::string kind = req.kind ? ascii_lower(trim_white_space(*req.kind)) : "local";
  if (kind == "git") {
    auto uri = trimmed_nonempty(req.uri);
    if (!uri) return std::unexpected("Git skill source URI is required.");
    auto source = SkillSourceConfig::new_git(std::move(name), std::move(*uri),
                                             trimmed_nonempty(req.reference), std::nullopt);
    // The checkout folder is named by the source's id, which exists only once `new_git` has made
    // the record, so the path is filled in afterwards.
    std::get<skill_source_kind::Git>(source.source).local_path =
        config::path_text(paths::velk_cache_skill_sources_root() / source.id);
    return source;
  }
  if (kind == "local") {
    auto path = trimmed_nonempty(req.path);
    if (!path) return std::unexpected("Skill source path is required.");
    return SkillSourceConfig::new_local(std::move(name), std::move(*path));
  }
  return std::unexpected(
      fmt::format("Unsupported skill source kind '{}'. Expected 'local' or 'git'.", kind));
}

// Runs a blocking step of an asynchronous body on the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_worker(F f) {
  // `f` is taken by value so that it lives in this coroutine's frame until the pool is done with
  // it. The result type follows the callable's, which may be void, as for the cache removal in
  // `skill_source_add`.
  co_return co_await rt::blocking(std::move(f));
}

// Declared here because `skill_source_delete` calls it before its definition at the end.
boost::asio::awaitable<std::expected<void, std::string>> sweep_workspace_agent_skill_ids(
    std::shared_ptr<AppState> state, std::string source_id);

}  // namespace

CallResult skills_list(const AppHandle& app, const Args&) {
  VELK_TRY(auto config, app.state->app_config());
  return json::to_value(config::discover_skills(config));
}

CallResult skills_catalog(const AppHandle& app, const Args&) {
  VELK_TRY(auto config, app.state->app_config());
  // One discovery run supplies both the skills and the diagnostics, and the sources come from the
  // same configuration copy, so the three parts of the answer belong together.
  auto discovery = config::discover_skills_with_diagnostics(config);
  Json out = Json::object();
  out["sources"] = source_responses(config.skill_sources);
  out["skills"] = json::to_value(discovery.skills);
  out["diagnostics"] = json::to_value(discovery.diagnostics);
  return out;
}

CallResult skill_sources_list(const AppHandle& app, const Args&) {
  VELK_TRY(auto config, app.state->app_config());
  return source_responses(config.skill_sources);
}

CallResult skill_source_set_enabled(const AppHandle& app, const Args& args) {
  VELK_TRY(auto req, args.req<SetSkillSourceEnabledRequest>("request"));
  using Edited = std::expected<std::optional<SkillSourceConfig>, ConfigError>;
  VELK_TRY(Edited edited, app.state->config_manager.with([&](ConfigManager& m) {
    return m.update([&](AppConfig& config) -> std::optional<SkillSourceConfig> {
      // Stops at the first matching id and hands out a copy of the changed record, because the
      // reference must not be used once the manager's lock is released. No match gives an empty
      // optional, which becomes the not found error below.
      for (auto& s : config.skill_sources) {
        if (s.id != req.id) continue;
        s.enabled = req.enabled;
        s.updated_at = rfc3339_now();
        return s;
      }
      return std::nullopt;
    });
  }));
  // Three outcomes are told apart: `with` failing has already returned, an error here is a failed
  // update, and an empty optional below is an unknown id.
  if (!edited)
    return std::unexpected(fmt::format("Failed to update skill source: {}", edited.error().text()));
  if (!*edited) return std::unexpected(fmt::format("Skill source not found: {}", req.id));
  return json::to_value(**edited);
}

boost::asio::awaitable<CallResult> skill_source_add(AppHandle app, Args args) {
  VELK_CO_TRY(auto req, args.req<AddSkillSourceRequest>("request"));
  VELK_CO_TRY(auto source, new_source_from(req));
  // Synced before anything is saved, so a failed sync returns its error without leaving a record
  // in the configuration.
  if (std::holds_alternative<skill_source_kind::Git>(source.source)) {
    VELK_CO_TRY(auto synced,
                co_await config::sync_git_skill_source_blocking(std::move(source), true));
    source = std::move(synced);
  }
  source.updated_at = rfc3339_now();
  auto state = app.state;
  // Captures a copy of `source`, as the record is needed again afterwards, either to discard its
  // cache or to answer it.
  auto save = [state, source]() -> std::expected<void, std::string> {
    VELK_TRY(auto added, state->config_manager.with(
                             [&](ConfigManager& m) { return m.add_skill_source(source); }));
    if (!added)
      return std::unexpected(fmt::format("Failed to add skill source: {}", added.error().text()));
    return {};
  };
  auto saved = co_await off_worker(std::move(save));
  if (!saved) {
    // Nothing will ever refer to the checkout this add made, nor remove it.
    auto discard = [source]() {
      if (auto gone = config::remove_git_cache_if_owned(source); !gone) {
        log::warn(kSkillsTarget, "Failed to remove skill source cache",
                  {log::kv("source_id", source.id), log::kv("error", gone.error())});
      }
    };
    // Awaited before the answer, which stays the save's error whether or not the cache could be
    // removed.
    co_await off_worker(std::move(discard));
    co_return std::unexpected(std::move(saved.error()));
  }
  co_return json::to_value(source);
}

boost::asio::awaitable<CallResult> skill_source_refresh(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("id"));
  auto state = app.state;
  VELK_CO_TRY(auto config, state->app_config());
  auto found = find_source(config.skill_sources, id);
  if (!found) co_return std::unexpected(fmt::format("Skill source not found: {}", id));
  SkillSourceConfig copy = std::move(*found);
  // A local source has nothing to sync: refreshing it only renews `updated_at`.
  if (std::holds_alternative<skill_source_kind::Git>(copy.source)) {
    VELK_CO_TRY(auto synced,
                co_await config::sync_git_skill_source_blocking(std::move(copy), false));
    copy = std::move(synced);
  }
  copy.updated_at = rfc3339_now();

  // The configuration read above may be out of date after a long sync, so the store works through
  // the manager again. The answer is the record it returns, not `copy`.
  auto store = [state, copy]() {
    return config::store_refreshed_source(state->config_manager, copy,
                                          "Failed to update skill source");
  };
  VELK_CO_TRY(auto stored, co_await off_worker(std::move(store)));
  co_return json::to_value(stored);
}

boost::asio::awaitable<CallResult> skill_source_delete(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("id"));
  auto state = app.state;
  VELK_CO_TRY(auto config, state->app_config());
  // An unknown id is not refused yet. The sweep still runs for it, which clears ids left over from
  // a source that is already gone, and the removal then answers not found.
  auto found = find_source(config.skill_sources, id);
  if (found && is_default_source(*found))
    co_return std::unexpected(
        "The default VELK skills source is app-managed and cannot be deleted.");
  // Runs while the source is still configured: if the sweep returns an error, the record and its
  // cache are untouched and the delete can be repeated.
  VELK_CO_TRY_VOID(co_await sweep_workspace_agent_skill_ids(state, id));

  auto remove = [state, id, found]() -> CallResult {
    VELK_TRY(auto removed, state->config_manager.with(
                               [&](ConfigManager& m) { return m.remove_skill_source(id); }));
    if (!removed)
      return std::unexpected(
          fmt::format("Failed to delete skill source: {}", removed.error().text()));
    if (!*removed) return std::unexpected(fmt::format("Skill source not found: {}", id));
    // The cache goes only after the record's removal succeeded, so a source that is still listed
    // keeps its checkout. `found` is the copy taken earlier, as the configuration no longer holds
    // the record.
    if (found) {
      if (auto gone = config::remove_git_cache_if_owned(*found); !gone) {
        log::warn(kSkillsTarget, "Failed to remove skill source cache",
                  {log::kv("source_id", id), log::kv("error", gone.error())});
      }
    }
    return Json(nullptr);
  };
  co_return co_await off_worker(std::move(remove));
}

namespace {

// One broken workspace must not keep a source from being deleted from all
// the others: it is logged and skipped, and its agents keep the ids, which
// resolve to nothing once the source is gone.
boost::asio::awaitable<std::expected<void, std::string>> sweep_workspace_agent_skill_ids(
    std::shared_ptr<AppState> state, std::string source_id) {
  VELK_CO_TRY(auto config, state->app_config());
  workspaces::AgentSweep sweep;
  // The colon closes the source id: for a source `abc` the prefix is `abc:`, which an id beginning
  // with `abcd:` does not match. The configuration is moved into the closure, so each workspace is
  // edited against the same copy.
  sweep.edit = [prefix = source_id + ":", config = std::move(config)](WorkspaceConfig& ws,
                                                                      std::int64_t now) {
    return config::drop_source_skills(ws, prefix, config, now);
  };
  sweep.on_failure = workspaces::SweepFailure::SkipAndLog;
  sweep.log_target = kSkillsTarget;
  co_return co_await workspaces::sweep_workspace_agents(std::move(state), std::move(sweep));
}

}  // namespace

}  // namespace velk::commands
