// Owner of the global configuration file and of the one in-memory AppConfig
// read from it.
//
// Locking: the configuration sits behind the manager's own plain mutex, the
// one lock of the configuration (the application state holds the manager
// itself, with no lock around it). Every operation holds the lock for its whole
// run and calls nothing outside the manager meanwhile, except the edit given
// to `update`/`update_mcp_server`, which must not call the manager (the lock
// is not re-entrant). Nothing waits on another task under the lock.
//
// Changes: an edit runs on a copy, the copy is saved (written whole to a new
// temporary file beside it, synced, renamed over config.json:
// files::write_atomic), and only then replaces
// the configuration in memory, all under one holding of the lock. A failed
// save answers the error and leaves both the file and `get` as they were, so
// memory never runs ahead of the file; saves never overlap.
//
// An edit that throws marks the lock poisoned (see core/locks.h); every
// later operation then throws ConfigLockPoisoned and the manager is unusable.
// Command bodies and tasks call the manager through `with`, which turns that
// into the error text they answer ("Lock error: {}").
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "config/config_error.h"
#include "core/locks.h"
#include "core/try.h"

namespace velk {

class ConfigLockPoisoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConfigManager {
 public:
  // The start-up load from <home>/config.json: creates the home directory
  // (0700) when missing; starts from the default configuration when the file
  // is absent, else reads it (a file that does not read is left untouched);
  // fills a provider connection's empty protocol or provider id from the
  // other; keeps the default skill source registered. Saves only when one of
  // these changed something, so an unchanged file is not rewritten.
  static std::expected<ConfigManager, ConfigError> create();

  ConfigManager(ConfigManager&&) noexcept = default;
  ConfigManager& operator=(ConfigManager&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }

  // Runs `f(ConfigManager&)`, answering a poisoned lock as "<prefix>: {}"
  // with the lock's text ("Lock error: poisoned lock: another task failed
  // inside"). `f` makes one or a few manager calls and nothing else.
  template <class F>
  auto with(F&& f, std::string_view prefix = "Lock error")
      -> std::expected<std::invoke_result_t<F&, ConfigManager&>, std::string>;

  // A deep copy of the whole configuration.
  AppConfig get() const;

  // Runs `edit(AppConfig&)` on a copy and saves it; its value is answered
  // only after the save succeeded.
  template <class F>
  auto update(F&& edit) -> std::expected<std::invoke_result_t<F&, AppConfig&>, ConfigError>;

  // Runs `edit(McpServerConfig&)` on the first server whose id is `id`
  // (nothing is edited when none has it) and saves in both cases.
  template <class F>
  std::expected<void, ConfigError> update_mcp_server(std::string_view id, F&& edit);

  // Writes the current configuration.
  std::expected<void, ConfigError> save();

  std::expected<void, ConfigError> add_mcp_server(McpServerConfig server);
  std::optional<McpServerConfig> get_mcp_server(std::string_view id) const;
  std::vector<McpServerConfig> get_mcp_servers() const;
  // Removes every server with the id; true when one was removed. Saves also
  // when none was.
  std::expected<bool, ConfigError> remove_mcp_server(std::string_view id);

  std::expected<void, ConfigError> add_skill_source(SkillSourceConfig source);
  std::vector<SkillSourceConfig> get_skill_sources() const;
  std::expected<bool, ConfigError> remove_skill_source(std::string_view id);

  std::expected<void, ConfigError> add_provider_connection(ProviderConnection connection);
  std::optional<ProviderConnection> get_provider_connection(std::string_view id) const;
  std::vector<ProviderConnection> get_provider_connections() const;
  // Replaces the first connection with the record's id; a record whose id no
  // connection has is dropped, not appended. Saves in both cases.
  std::expected<void, ConfigError> update_provider_connection(ProviderConnection connection);
  std::expected<bool, ConfigError> remove_provider_connection(std::string_view id);

  std::optional<AiProvider> get_ai_provider() const;
  std::expected<void, ConfigError> set_ai_provider(AiProvider provider);
  // Saves also when it was unset.
  std::expected<void, ConfigError> clear_ai_provider();

 private:
  ConfigManager(std::filesystem::path path, AppConfig config);

  // Proof that the inner lock is held: only `locked` makes one, and hands
  // it to its function for the time it holds the lock.
  class Held {
    friend class ConfigManager;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
  };

  // The atomic write, under the inner lock: saves never overlap.
  std::expected<void, ConfigError> save_to_file(const Held& held, const AppConfig& config) const;

  // Runs `f(const Held&, AppConfig&)` under the inner lock; a poisoned lock
  // throws.
  template <class F>
  auto locked(F&& f) const;

  std::filesystem::path path_;
  // Behind a pointer so that the manager can be moved into the state.
  std::unique_ptr<Guarded<AppConfig>> config_;
};

template <class F>
auto ConfigManager::locked(F&& f) const {
  auto r = config_->with([&f](AppConfig& config) {
    const Held held;
    return f(held, config);
  });
  if (!r) throw ConfigLockPoisoned(r.error());
  return std::move(*r);
}

template <class F>
auto ConfigManager::with(F&& f, std::string_view prefix)
    -> std::expected<std::invoke_result_t<F&, ConfigManager&>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, ConfigManager&>>) {
      f(*this);
      return {};
    } else {
      return f(*this);
    }
  } catch (const ConfigLockPoisoned& poisoned) {
    std::string text(prefix);
    text += ": ";
    text += poisoned.what();
    return std::unexpected(std::move(text));
  }
}

template <class F>
auto ConfigManager::update(F&& edit)
    -> std::expected<std::invoke_result_t<F&, AppConfig&>, ConfigError> {
  using R = std::invoke_result_t<F&, AppConfig&>;
  return locked([&](const Held& held, AppConfig& live) -> std::expected<R, ConfigError> {
    AppConfig next = live;
    if constexpr (std::is_void_v<R>) {
      edit(next);
      VELK_TRY_VOID(save_to_file(held, next));
      live = std::move(next);
      return {};
    } else {
      R value = edit(next);
      VELK_TRY_VOID(save_to_file(held, next));
      live = std::move(next);
      return value;
    }
  });
}

template <class F>
std::expected<void, ConfigError> ConfigManager::update_mcp_server(std::string_view id, F&& edit) {
  return update([&](AppConfig& config) {
    for (auto& server : config.mcp_servers) {
      if (server.id == id) {
        edit(server);
        return;
      }
    }
  });
}

}  // namespace velk
