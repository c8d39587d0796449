/*
 * Knows a fixed set of editors and terminals and finds out which of them the host has.
 * detect_system_apps runs each table through the same command check and asks xdg-mime for the
 * default text editor, while find_editor and find_terminal look rows up by id. The tables are
 * constant and have static storage, so spans and pointers into them stay valid. The user's own
 * choice is read separately, from the configuration.
 */
#include "system_apps.h"

#include <chrono>
#include <utility>

#include "app_state.h"
#include "assistant/providers/cli_detect.h"
#include "config/text.h"
#include "core/process.h"

namespace velk::system_apps {

namespace {

// Argument templates shared by several rows. The braces mark places to be filled in; nothing in
// this file substitutes them.
constexpr std::string_view kGotoPath[] = {"--goto", "{path}"};
constexpr std::string_view kPath[] = {"{path}"};

// Row order is also the order of the detected list. The last flag is true for Neovim, Vim and
// Helix, which run inside a terminal.
constexpr EditorSpec kEditors[] = {
    {"vscode", "Visual Studio Code", "code", kGotoPath, kPath, false},
    {"cursor", "Cursor", "cursor", kGotoPath, kPath, false},
    {"zed", "Zed", "zed", kPath, kPath, false},
    {"sublime", "Sublime Text", "subl", kPath, kPath, false},
    {"vscodium", "VSCodium", "codium", kGotoPath, kPath, false},
    {"nvim", "Neovim", "nvim", kPath, kPath, true},
    {"vim", "Vim", "vim", kPath, kPath, true},
    {"helix", "Helix", "hx", kPath, kPath, true},
};

constexpr std::string_view kWorkingDirectoryArg[] = {"--working-directory", "{dir}"};
constexpr std::string_view kWorkingDirectoryEq[] = {"--working-directory={dir}"};
constexpr std::string_view kWorkdir[] = {"--workdir", "{dir}"};
constexpr std::string_view kDirectory[] = {"--directory", "{dir}"};
constexpr std::string_view kDashD[] = {"-D", "{dir}"};
constexpr std::string_view kStartCwd[] = {"start", "--cwd", "{dir}"};

// The last column is the separator placed before a command to run. It is empty for kitty and foot,
// which take the command as plain trailing arguments.
constexpr TerminalSpec kTerminals[] = {
    {"ptyxis", "Ptyxis", "ptyxis", kWorkingDirectoryArg, "--"},
    {"gnome-terminal", "GNOME Terminal", "gnome-terminal", kWorkingDirectoryEq, "--"},
    {"konsole", "Konsole", "konsole", kWorkdir, "-e"},
    {"ghostty", "Ghostty", "ghostty", kWorkingDirectoryEq, "-e"},
    {"kitty", "kitty", "kitty", kDirectory, ""},
    {"alacritty", "Alacritty", "alacritty", kWorkingDirectoryArg, "-e"},
    {"foot", "foot", "foot", kDashD, ""},
    {"wezterm", "WezTerm", "wezterm", kStartCwd, "--"},
};

// `xdg-mime` answers at once; one that hangs must not hold the settings tab.
constexpr auto kXdgMimeTimeout = std::chrono::seconds(10);

// Copies id and name of each row whose command exists on the host, so the result does not refer
// back to the table.
template <class Spec>
std::vector<SystemAppEntry> installed(std::span<const Spec> rows) {
  std::vector<SystemAppEntry> found;
  for (const auto& row : rows) {
    if (assistant::providers::command_exists(std::string(row.command)))
      found.push_back({std::string(row.id), std::string(row.name)});
  }
  return found;
}

// A failed start, a time-out and a non-zero exit all give nullopt: the name is optional and its
// absence is no error for the caller.
std::optional<std::string> system_editor_name() {
  auto cmd = assistant::providers::get_host_command("xdg-mime");
  cmd.args = {"query", "default", "text/plain"};
  proc::RunOptions options;
  options.timeout = kXdgMimeTimeout;
  options.max_output_bytes = 64 * 1024;
  auto out = proc::run_blocking(std::move(cmd), std::move(options));
  if (!out || !out->success()) return std::nullopt;
  return editor_name_from_desktop_id(config::lossy_utf8(out->stdout_text));
}

}  // namespace

std::span<const EditorSpec> editors() { return kEditors; }
std::span<const TerminalSpec> terminals() { return kTerminals; }

const EditorSpec* find_editor(std::string_view id) {
  for (const auto& row : kEditors)
    if (row.id == id) return &row;
  return nullptr;
}

const TerminalSpec* find_terminal(std::string_view id) {
  for (const auto& row : kTerminals)
    if (row.id == id) return &row;
  return nullptr;
}

// Takes the last dotted part of a desktop id: "org.gnome.TextEditor.desktop" with a newline
// becomes "TextEditor", and "code.desktop" becomes "code".
std::optional<std::string> editor_name_from_desktop_id(std::string_view output) {
  std::string_view id = config::trim_white_space(output);
  constexpr std::string_view kSuffix = ".desktop";
  // The suffix must go before the search for the last dot, which would otherwise find the suffix's
  // own dot and return "desktop".
  if (id.ends_with(kSuffix)) id.remove_suffix(kSuffix.size());
  if (auto dot = id.rfind('.'); dot != std::string_view::npos) id.remove_prefix(dot + 1);
  // Blank output ends here, as does a bare ".desktop".
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Blocks its caller: one command check per table row, then a child process that may take up to
// kXdgMimeTimeout.
SystemAppsStatus detect_system_apps() {
  SystemAppsStatus status;
  status.editors = installed(editors());
  status.terminals = installed(terminals());
  status.system_editor_name = system_editor_name();
  return status;
}

std::expected<SystemAppsConfig, std::string> system_apps_config(AppState& state) {
  // The lambda returns by value, so the caller gets a copy made under the lock and not a reference
  // into the live configuration.
  return state.config_manager.with([](ConfigManager& m) { return m.get().system_apps; },
                                   "Config lock poisoned");
}

}  // namespace velk::system_apps
