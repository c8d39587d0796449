// What an agent may do when it acts: its sandbox, the paths outside the
// workspace it may use, its shell access and the web tools. One value type
// with one JSON form (camelCase keys) wherever it is stored or sent.
//
// A value-initialised record is the record default: every member the reader
// fills for an absent key is the same value as in `defaults()`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec.h"

namespace velk {

namespace types {
// The ten built-in blocked command prefixes, "rm" to "reboot"; a new list on
// every call.
std::vector<std::string> default_restricted_shell_blocklist();
}  // namespace types

enum class SandboxNetworkConfig { Enabled, Disabled };
// The refusing value comes first here, the reverse of SandboxNetworkConfig;
// the order shows in error messages.
enum class SandboxSessionBusConfig { Deny, Allow };
enum class FilesystemPathAccess { ReadOnly, ReadWrite };
enum class ShellAccessMode { Off, Restricted, Full };

struct ExecutionSandboxConfig {
  SandboxNetworkConfig network = SandboxNetworkConfig::Enabled;
  SandboxSessionBusConfig session_bus = SandboxSessionBusConfig::Allow;
  bool operator==(const ExecutionSandboxConfig&) const = default;
  VELK_RECORD(ExecutionSandboxConfig, defaulted("network", &T::network),
              defaulted("sessionBus", &T::session_bus));
};

namespace grant_origin {
struct Manual {
  bool operator==(const Manual&) const = default;
  VELK_RECORD(Manual);
};
struct CredentialsPreset {
  bool operator==(const CredentialsPreset&) const = default;
  VELK_RECORD(CredentialsPreset);
};
struct Approval {
  std::string reason;
  std::int64_t granted_at_unix_ms = 0;
  bool operator==(const Approval&) const = default;
  VELK_RECORD(Approval, required("reason", &T::reason),
              required("grantedAtUnixMs", &T::granted_at_unix_ms));
};
}  // namespace grant_origin

using GrantOrigin =
    std::variant<grant_origin::Manual, grant_origin::CredentialsPreset, grant_origin::Approval>;

// A path outside the workspace, kept as text exactly as given: its users
// resolve it, these records neither check nor normalise it.
struct FilesystemPathGrant {
  std::string path;
  FilesystemPathAccess access = FilesystemPathAccess::ReadOnly;
  std::optional<GrantOrigin> origin;
  bool operator==(const FilesystemPathGrant&) const = default;
  VELK_RECORD(FilesystemPathGrant, required("path", &T::path), required("access", &T::access),
              optional("origin", &T::origin));
};

struct FilesystemCapabilityConfig {
  std::vector<FilesystemPathGrant> extra_paths;
  bool operator==(const FilesystemCapabilityConfig&) const = default;
  VELK_RECORD(FilesystemCapabilityConfig, defaulted("extraPaths", &T::extra_paths));
};

// The prefix lists are stored as given (not trimmed, deduplicated or
// sorted); the shell policy reads the allowed ones through
// effective_allowed_command_prefixes.
struct ShellCapabilityConfig {
  ShellAccessMode mode = ShellAccessMode::Off;
  std::vector<std::string> allowed_command_prefixes;
  // The built-in blocklist stands only for an absent key: a stored empty
  // list stays empty.
  std::vector<std::string> blocked_command_prefixes = types::default_restricted_shell_blocklist();

  static ShellCapabilityConfig defaults() { return {}; }

  // The allowed prefixes trimmed of white space, without empty entries and
  // without later repeats, in stored order.
  std::vector<std::string> effective_allowed_command_prefixes() const;

  bool operator==(const ShellCapabilityConfig&) const = default;
  VELK_RECORD(ShellCapabilityConfig, defaulted("mode", &T::mode),
              defaulted("allowedCommandPrefixes", &T::allowed_command_prefixes),
              defaulted("blockedCommandPrefixes", &T::blocked_command_prefixes,
                        &velk::types::default_restricted_shell_blocklist));
};

struct WebCapabilityConfig {
  bool enabled = false;
  bool operator==(const WebCapabilityConfig&) const = default;
  VELK_RECORD(WebCapabilityConfig, defaulted("enabled", &T::enabled));
};

struct ExecutionCapabilityConfig {
  ExecutionSandboxConfig sandbox;
  FilesystemCapabilityConfig filesystem;
  ShellCapabilityConfig shell;
  WebCapabilityConfig web;

  static ExecutionCapabilityConfig defaults() { return {}; }

  bool operator==(const ExecutionCapabilityConfig&) const = default;
  VELK_RECORD(ExecutionCapabilityConfig, defaulted("sandbox", &T::sandbox),
              defaulted("filesystem", &T::filesystem), defaulted("shell", &T::shell),
              defaulted("web", &T::web));
};

namespace config::workspace_config {
// The capabilities a new agent starts with: the record default plus a
// read-only grant of the user's home (when one is known) and the built-in
// allowed prefixes; the shell stays off. Reads the environment on each call.
ExecutionCapabilityConfig default_agent_execution();
}  // namespace config::workspace_config

}  // namespace velk

template <>
struct velk::json::Enum<velk::SandboxNetworkConfig> {
  static constexpr std::string_view name = "SandboxNetworkConfig";
  static constexpr std::array values = {
      std::pair{velk::SandboxNetworkConfig::Enabled, std::string_view("enabled")},
      std::pair{velk::SandboxNetworkConfig::Disabled, std::string_view("disabled")}};
};

template <>
struct velk::json::Enum<velk::SandboxSessionBusConfig> {
  static constexpr std::string_view name = "SandboxSessionBusConfig";
  static constexpr std::array values = {
      std::pair{velk::SandboxSessionBusConfig::Deny, std::string_view("deny")},
      std::pair{velk::SandboxSessionBusConfig::Allow, std::string_view("allow")}};
};

template <>
struct velk::json::Enum<velk::FilesystemPathAccess> {
  static constexpr std::string_view name = "FilesystemPathAccess";
  static constexpr std::array values = {
      std::pair{velk::FilesystemPathAccess::ReadOnly, std::string_view("read_only")},
      std::pair{velk::FilesystemPathAccess::ReadWrite, std::string_view("read_write")}};
};

template <>
struct velk::json::Enum<velk::ShellAccessMode> {
  static constexpr std::string_view name = "ShellAccessMode";
  static constexpr std::array values = {
      std::pair{velk::ShellAccessMode::Off, std::string_view("off")},
      std::pair{velk::ShellAccessMode::Restricted, std::string_view("restricted")},
      std::pair{velk::ShellAccessMode::Full, std::string_view("full")}};
};

template <>
struct velk::json::Tagged<velk::GrantOrigin> {
  static constexpr std::string_view name = "GrantOrigin";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> tags = {"manual", "credentialsPreset",
                                                           "approval"};
  static constexpr std::array<std::string_view, 3> variants = {"Manual", "CredentialsPreset",
                                                               "Approval"};
};
