// The agent CLIs installed on the host and the command that starts one
// there; the probes themselves are core/host_probe.h. Probes never fail: a
// probe that cannot start, or that exits unsuccessfully, is a negative
// answer.
//
// Everything here blocks the calling thread while its probes run (through
// proc::run_blocking), so none of it belongs on the GTK main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "core/codec.h"
#include "core/process.h"

namespace velk::assistant::providers {

// The outcome of checking one legacy provider's program. Sent to the UI,
// never read back.
struct AvailableProvider {
  AiProvider provider;
  std::string name;                    // the display name
  std::string command;                 // the program
  std::optional<std::string> version;  // no check fills it
  bool available = false;
  std::optional<std::string> error;

  static AvailableProvider unavailable(AiProvider provider, std::string error);
  bool operator==(const AvailableProvider&) const = default;
  VELK_RECORD(AvailableProvider, required("provider", &T::provider), required("name", &T::name),
              required("command", &T::command), optional("version", &T::version),
              required("available", &T::available), optional("error", &T::error));
};

// One entry of a legacy provider's fixed model list (the model record of
// provider connections, ModelInfo, is another).
struct LegacyModelInfo {
  std::string id;
  std::string name;
  std::string description;
  bool recommended = false;
  bool operator==(const LegacyModelInfo&) const = default;
  VELK_RECORD_NAMED(LegacyModelInfo, "ModelInfo", required("id", &T::id),
                    required("name", &T::name), required("description", &T::description),
                    required("recommended", &T::recommended));
};

// The display name and program of a legacy provider: "Claude Code" and
// "claude", ...; a custom provider's command is both.
std::string provider_display_name(const AiProvider& provider);
std::string provider_command(const AiProvider& provider);

// The program with its environment additions and working directory. Inside
// a sandbox the variables travel as `--env=K=V` to the host process and are
// not set on flatpak-spawn; the working directory is that of the process
// started here either way. The caller appends the program's arguments.
proc::Command build_host_cli_command(std::string program,
                                     std::vector<std::pair<std::string, std::string>> env,
                                     std::optional<std::filesystem::path> cwd);

// Whether the provider's program is on the host: available, or unavailable
// with "Command '{}' not found. Please install {}.".
AvailableProvider check_provider(const AiProvider& provider);

// The available record, or the check's error text ("Provider not
// available" when it has none).
std::expected<AvailableProvider, std::string> validate_provider(const AiProvider& provider);

// OpenCode, Claude Code, Gemini CLI and Codex (without a model), each
// checked on a thread of its own at the same time; always four records in
// that order.
std::vector<AvailableProvider> get_available_providers();

// The fixed model list of "opencode", "claude", "gemini" or "codex" (exact
// words); empty for anything else.
std::vector<LegacyModelInfo> get_models_for_provider(std::string_view provider_type);

// The ids of the supported agent CLIs found on the host, in the order
// "claude-code", "codex", "opencode"; possibly empty.
std::vector<std::string> detect_supported_cli_providers();

}  // namespace velk::assistant::providers
