/*
 * Loads the configuration at start-up, then serves reads and edits of it under one lock. Loading
 * repairs the record before the manager is built and saves through it if anything changed. Readers
 * copy values out through locked, while the mutators hand a small edit to update, which returns
 * the edit's own value. Every write ends in save_to_file, whose Held argument can be had only
 * inside locked.
 */
#include "config/config_manager.h"

#include <sys/stat.h>

#include <algorithm>

#include "config/bundled.h"
#include "config/paths.h"
#include "config/text.h"
#include "core/files.h"
#include "core/log.h"
#include "core/thread_check.h"
#include "core/try.h"

namespace velk {

namespace {

constexpr std::string_view kConfigManagerTarget = "velk_lib::config";

// The file describes the user's servers and connections: only the user may
// read it, and only the user may list the home that holds it.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kHomeMode = 0700;

// The phrase becomes the operation of an Io error, so a failed rename reads "Failed to rename temp
// config file: ..." in its text.
std::string_view operation_of(files::WriteStep step) {
  switch (step) {
    case files::WriteStep::Create:
      return "create temp config file";
    case files::WriteStep::Write:
      return "write temp config file";
    case files::WriteStep::Sync:
      return "sync temp config file";
    case files::WriteStep::Rename:
      return "rename temp config file";
  }
  return "save config file";
}

// Fills an empty protocol or provider id from the other one; older files
// carried only one of them.
bool repair_provider_ids(AppConfig& config) {
  bool changed = false;
  for (auto& c : config.provider_connections) {
    // At most one of the two checks acts on a connection: "" and "x" become "x" and "x", after
    // which the second finds nothing empty. If both ids are empty, neither acts and the connection
    // stays as it is.
    if (c.protocol_id.empty() && !c.provider_id.empty()) {
      c.protocol_id = c.provider_id;
      changed = true;
    }
    if (c.provider_id.empty() && !c.protocol_id.empty()) {
      c.provider_id = c.protocol_id;
      changed = true;
    }
  }
  return changed;
}

// Removes every element with the id; true when one was.
template <class T>
bool remove_by_id(std::vector<T>& items, std::string_view id) {
  return std::erase_if(items, [&](const T& item) { return item.id == id; }) > 0;
}

template <class T>
std::optional<T> find_by_id(const std::vector<T>& items, std::string_view id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& item) { return item.id == id; });
  if (it == items.end()) return std::nullopt;
  // Answers a copy, because callers search under the lock and the result outlives it. With
  // duplicate ids the first element wins.
  return *it;
}

}  // namespace

ConfigManager::ConfigManager(std::filesystem::path path, AppConfig config)
    : path_(std::move(path)), config_(std::make_unique<Guarded<AppConfig>>(std::move(config))) {}

std::expected<ConfigManager, ConfigError> ConfigManager::create() {
  std::filesystem::path path = paths::config_file();
  std::filesystem::path dir = path.parent_path();
  // An existing home keeps the permissions the user gave it.
  if (auto made = files::create_dir_with_mode(dir, kHomeMode); !made)
    return std::unexpected(ConfigError::io("create config directory", made.error()));

  AppConfig config;
  bool changed = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto text = files::read(path);
    if (!text) return std::unexpected(ConfigError::io("read config file", text.error()));
    // Checked before parsing, so bad bytes are reported as an Io error and not as a Parse error.
    if (!config::is_utf8(*text))
      return std::unexpected(
          ConfigError::io("read config file", "stream did not contain valid UTF-8"));
    VELK_TRY_MAP(auto parsed, app_config_from_text(*text), ConfigError::parse);
    config = std::move(parsed);
    changed = repair_provider_ids(config);
  } else {
    log::info(kConfigManagerTarget, "No configuration file; starting from the defaults",
              {log::kv("path", path.string())});
  }
  // The call stands alone as the condition, so it runs even when the ids were already repaired. On
  // a start from the defaults there are no sources yet, so it adds one and the file gets written.
  if (config::bundled::ensure_bundled_skill_source(config)) changed = true;

  ConfigManager manager(std::move(path), std::move(config));
  if (changed) {
    // A failed save makes the whole start-up load fail, so no manager is handed out whose repairs
    // are missing from the file.
    VELK_TRY_VOID(manager.save());
  }
  return manager;
}

std::expected<void, ConfigError> ConfigManager::save_to_file(const Held&,
                                                             const AppConfig& config) const {
  // A write and an fsync: never on the main thread or a run-time worker.
  rt::require_may_block();
  std::string text;
  try {
    // The text is complete before the disk is touched. An exception leaving this function would
    // pass through the lock and poison it, so it is turned into an error value here.
    text = app_config_to_text(config);
  } catch (const std::exception& e) {
    return std::unexpected(ConfigError::serialize(e.what()));
  }
  auto written = files::write_atomic_steps(path_, text, kFileMode);
  if (!written) {
    auto error =
        ConfigError::io(std::string(operation_of(written.error().step)), written.error().message);
    log::warn(kConfigManagerTarget, "Failed to save configuration",
              {log::kv("path", path_.string()), log::kv("error", error.text())});
    return std::unexpected(std::move(error));
  }
  return {};
}

AppConfig ConfigManager::get() const {
  // The lambda returns by value, so the copy is finished while the lock is still held; the other
  // getters rely on the same.
  return locked([](const Held&, AppConfig& config) { return config; });
}

std::expected<void, ConfigError> ConfigManager::save() {
  // Nothing is edited, so the live configuration is written directly, without the copy that update
  // makes.
  return locked([&](const Held& held, AppConfig& config) { return save_to_file(held, config); });
}

std::expected<void, ConfigError> ConfigManager::add_mcp_server(McpServerConfig server) {
  // Ids are not checked for duplicates. If two servers share one, lookup and editing reach the
  // first, while removal takes both.
  return update([&](AppConfig& c) { c.mcp_servers.push_back(std::move(server)); });
}

std::optional<McpServerConfig> ConfigManager::get_mcp_server(std::string_view id) const {
  return locked([&](const Held&, AppConfig& c) { return find_by_id(c.mcp_servers, id); });
}

std::vector<McpServerConfig> ConfigManager::get_mcp_servers() const {
  return locked([](const Held&, AppConfig& c) { return c.mcp_servers; });
}

std::expected<bool, ConfigError> ConfigManager::remove_mcp_server(std::string_view id) {
  // The bool passes through update as the edit's value, so true means the removal is already
  // saved; a failed save gives the error instead.
  return update([&](AppConfig& c) { return remove_by_id(c.mcp_servers, id); });
}

std::expected<void, ConfigError> ConfigManager::add_skill_source(SkillSourceConfig source) {
  return update([&](AppConfig& c) { c.skill_sources.push_back(std::move(source)); });
}

std::vector<SkillSourceConfig> ConfigManager::get_skill_sources() const {
  return locked([](const Held&, AppConfig& c) { return c.skill_sources; });
}

std::expected<bool, ConfigError> ConfigManager::remove_skill_source(std::string_view id) {
  // Removing the default source lasts only until create next runs, which registers one again if no
  // other source matches.
  return update([&](AppConfig& c) { return remove_by_id(c.skill_sources, id); });
}

std::expected<void, ConfigError> ConfigManager::add_provider_connection(
    ProviderConnection connection) {
  return update([&](AppConfig& c) { c.provider_connections.push_back(std::move(connection)); });
}

std::optional<ProviderConnection> ConfigManager::get_provider_connection(
    std::string_view id) const {
  return locked([&](const Held&, AppConfig& c) { return find_by_id(c.provider_connections, id); });
}

std::vector<ProviderConnection> ConfigManager::get_provider_connections() const {
  return locked([](const Held&, AppConfig& c) { return c.provider_connections; });
}

std::expected<void, ConfigError> ConfigManager::update_provider_connection(
    ProviderConnection connection) {
  return update([&](AppConfig& c) {
    for (auto& existing : c.provider_connections) {
      if (existing.id == connection.id) {
        existing = std::move(connection);
        // This leaves only the lambda; update still goes on to save. Stopping here also matters
        // because connection has been moved from and must not be compared again.
        return;
      }
    }
  });
}

std::expected<bool, ConfigError> ConfigManager::remove_provider_connection(std::string_view id) {
  return update([&](AppConfig& c) { return remove_by_id(c.provider_connections, id); });
}

std::optional<AiProvider> ConfigManager::get_ai_provider() const {
  return locked([](const Held&, AppConfig& c) { return c.ai_provider; });
}

std::expected<void, ConfigError> ConfigManager::set_ai_provider(AiProvider provider) {
  // The whole variant is replaced, so a model, command or arguments set for the previous provider
  // do not carry over.
  return update([&](AppConfig& c) { c.ai_provider = std::move(provider); });
}

std::expected<void, ConfigError> ConfigManager::clear_ai_provider() {
  // Until the save succeeds only the copy is cleared, so after a failure get_ai_provider still
  // answers the earlier choice.
  return update([](AppConfig& c) { c.ai_provider.reset(); });
}

}  // namespace velk
