// The global configuration record, `config.json` in the application's home:
// workspace directories, the optional single AI provider choice, MCP servers,
// skill sources, provider connections, system applications and the
// scheduler's pause flag. camelCase keys; the member records keep their own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/mcp_server.h"
#include "config/provider_connection.h"
#include "config/skill_source.h"
#include "config/system_apps.h"
#include "core/codec.h"

namespace velk {

namespace ai_provider {
struct Opencode {
  std::optional<std::string> model;
  bool operator==(const Opencode&) const = default;
  VELK_RECORD(Opencode, optional("model", &T::model));
};
struct Claude {
  std::optional<std::string> model;
  bool operator==(const Claude&) const = default;
  VELK_RECORD(Claude, optional("model", &T::model));
};
struct Gemini {
  std::optional<std::string> model;
  bool operator==(const Gemini&) const = default;
  VELK_RECORD(Gemini, optional("model", &T::model));
};
struct Codex {
  std::optional<std::string> model;
  bool operator==(const Codex&) const = default;
  VELK_RECORD(Codex, optional("model", &T::model));
};
struct Custom {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> model;
  bool operator==(const Custom&) const = default;
  VELK_RECORD(Custom, required("command", &T::command), defaulted("args", &T::args),
              optional("model", &T::model));
};
}  // namespace ai_provider

using AiProvider = std::variant<ai_provider::Opencode, ai_provider::Claude, ai_provider::Gemini,
                                ai_provider::Codex, ai_provider::Custom>;

namespace types {
// "~/.velk/workspaces", the one default workspace directory.
std::vector<std::string> default_workspace_dirs();
}  // namespace types

struct AppConfig {
  std::uint32_t version = 1;  // kept as read; nothing interprets it
  // Entries stay as written; readers expand a leading "~".
  std::vector<std::string> workspace_dirs = types::default_workspace_dirs();
  std::optional<AiProvider> ai_provider;
  std::vector<McpServerConfig> mcp_servers;
  std::vector<SkillSourceConfig> skill_sources;
  std::vector<ProviderConnection> provider_connections;
  SystemAppsConfig system_apps;
  bool scheduler_paused = false;

  // The default configuration is what an empty object reads as.
  static AppConfig defaults() { return {}; }

  // Every workspace directory with its leading "~" expanded, in configured
  // order: the one way the directories are read.
  std::vector<std::filesystem::path> expanded_workspace_dirs() const;

  bool operator==(const AppConfig&) const = default;
  VELK_RECORD(AppConfig, defaulted("version", &T::version),
              defaulted("workspaceDirs", &T::workspace_dirs, &velk::types::default_workspace_dirs),
              optional("aiProvider", &T::ai_provider), defaulted("mcpServers", &T::mcp_servers),
              defaulted("skillSources", &T::skill_sources),
              defaulted("providerConnections", &T::provider_connections),
              defaulted("systemApps", &T::system_apps),
              defaulted("schedulerPaused", &T::scheduler_paused));
};

// The file's text form: one object, pretty-printed with two spaces, UTF-8
// unescaped, no final line break. Reading errors carry line and column.
std::expected<AppConfig, std::string> app_config_from_text(std::string_view text);
std::string app_config_to_text(const AppConfig& config);

}  // namespace velk

template <>
struct velk::json::Tagged<velk::AiProvider> {
  static constexpr std::string_view name = "AiProvider";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 5> tags = {"opencode", "claude", "gemini", "codex",
                                                           "custom"};
  static constexpr std::array<std::string_view, 5> variants = {"Opencode", "Claude", "Gemini",
                                                               "Codex", "Custom"};
};

// The file holds one object: unlike the member records, the configuration
// is not read from the array form.
template <>
struct velk::json::Codec<velk::AppConfig> {
  static Result<velk::AppConfig> read(const Json& v, Decoder& d) {
    if (!v.is_object()) return std::unexpected(d.invalid_type(v, "struct AppConfig"));
    return read_record<velk::AppConfig>(v, d, "struct AppConfig");
  }
  static Json write(const velk::AppConfig& v) {
    Json out = Json::object();
    write_fields(v, out);
    return out;
  }
};
