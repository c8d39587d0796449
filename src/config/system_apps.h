// The stored form of the user's editor and terminal emulator choice,
// `systemApps` in the global configuration. The configuration only keeps and
// replaces it whole; what the values mean belongs to the desktop integration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/codec.h"

namespace velk {

struct SystemAppsConfig {
  std::optional<std::string> editor;
  std::optional<std::string> editor_custom_command;
  std::optional<std::string> terminal;
  std::optional<std::string> terminal_custom_command;

  bool operator==(const SystemAppsConfig&) const = default;
  VELK_RECORD(SystemAppsConfig, optional("editor", &T::editor).written_as_null(),
              optional("editorCustomCommand", &T::editor_custom_command).written_as_null(),
              optional("terminal", &T::terminal).written_as_null(),
              optional("terminalCustomCommand", &T::terminal_custom_command).written_as_null());
};

}  // namespace velk

// All four keys are always written, an unset one as null.
