// The editors and terminal emulators the "open in…" actions can start: the
// built-in catalogue of both, with the command lines that start them, the
// detection of which are installed on the host, the user's stored choice
// (`SystemAppsConfig`, kept in the global configuration), and the launchers
// that open a path with the desktop, an editor or in a terminal emulator.
//
// Threads: detection runs one probe process after another (one per
// catalogue row, then `xdg-mime`) and blocks until all have ended, so it
// belongs on the blocking pool, never on the GTK main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/system_apps.h"
#include "core/codec.h"

namespace velk::system_apps {

// "{path}" in the arguments stands for the opened file or folder.
struct EditorSpec {
  std::string_view id;
  std::string_view name;
  std::string_view command;
  std::span<const std::string_view> file_args;    // the path is a file
  std::span<const std::string_view> folder_args;  // the path is a directory
  bool in_terminal = false;                       // must run inside a terminal emulator
};

// "{dir}" in `cwd_args` stands for the directory the emulator opens at.
// `exec_prefix` goes between `cwd_args` and a command the emulator is to
// run; empty when the command follows `cwd_args` directly.
struct TerminalSpec {
  std::string_view id;
  std::string_view name;
  std::string_view command;
  std::span<const std::string_view> cwd_args;
  std::string_view exec_prefix;
};

// The catalogue, in table order (for terminals also the order of the
// automatic choice).
std::span<const EditorSpec> editors();
std::span<const TerminalSpec> terminals();
const EditorSpec* find_editor(std::string_view id);
const TerminalSpec* find_terminal(std::string_view id);

struct SystemAppEntry {
  std::string id;
  std::string name;
  bool operator==(const SystemAppEntry&) const = default;
  VELK_RECORD(SystemAppEntry, required("id", &T::id), required("name", &T::name));
};

struct SystemAppsStatus {
  std::vector<SystemAppEntry> editors;
  std::vector<SystemAppEntry> terminals;
  std::optional<std::string> system_editor_name;
  bool operator==(const SystemAppsStatus&) const = default;
  VELK_RECORD(SystemAppsStatus, required("editors", &T::editors),
              required("terminals", &T::terminals),
              optional("systemEditorName", &T::system_editor_name).written_as_null());
};

// The installed catalogue rows (by `host::command_exists`, in table
// order) and the name of the desktop's default text editor. Never fails: a
// probe that cannot run counts as "not found".
SystemAppsStatus detect_system_apps();

// The short name in `xdg-mime query default text/plain`'s output: trimmed,
// without a trailing ".desktop", the part after the last "."; nothing when
// that leaves nothing.
std::optional<std::string> editor_name_from_desktop_id(std::string_view output);

// ---- opening paths -------------------------------------------------------
// Every launcher starts its program detached (proc::spawn_detached), on the
// host through flatpak-spawn inside a sandbox, and returns once it started:
// a program that starts and then fails is not reported. "{path}" and
// "{dir}" are replaced by the path as text (invalid UTF-8 replaced).
// Errors: "Failed to launch `{}`: {}" naming the requested program.

using Launch = std::expected<void, std::string>;

// The canonical path of `relative` (absent or blank: the root itself)
// below the canonical `root`; an absolute `relative` stands for itself.
// Errors: "Workspace root not accessible: {}", "Path not found: {}",
// "Path escapes the workspace root." (a link inside that leads out too).
std::expected<std::filesystem::path, std::string> resolve_contained_path(
    const std::filesystem::path& root, std::optional<std::string_view> relative);

// The template split at runs of white space: the first piece is the
// program as it stands, every further piece an argument with each
// `placeholder` replaced by `value` (inserted after the split, so a value
// with spaces stays one argument). Error: "Custom command is empty.".
struct ProgramLine {
  std::string program;
  std::vector<std::string> args;
};
std::expected<ProgramLine, std::string> parse_custom_template(std::string_view template_text,
                                                              std::string_view placeholder,
                                                              std::string_view value);

Launch spawn_host_detached(const std::string& program, std::vector<std::string> args,
                           std::optional<std::filesystem::path> dir);

// `xdg-open` with the path. A file that would run rather than open (a
// desktop launcher by name or content, a file with an executable bit) is
// never handed to it: its folder is opened instead.
Launch open_with_system(const std::filesystem::path& path);
// By the `editor` setting: the desktop's opener, the custom template, or a
// catalogue row (in a terminal emulator when the row says so).
Launch open_in_editor(const SystemAppsConfig& config, const std::filesystem::path& path,
                      bool is_dir);
// A terminal emulator at `dir` by the `terminal` setting, running
// `command` when it is not empty; unset or "auto" chooses one (the
// `xdg-terminal-exec` helper, then $TERMINAL, then the first catalogue row
// installed).
Launch run_in_terminal(const SystemAppsConfig& config, const std::filesystem::path& dir,
                       const std::vector<std::string>& command);
Launch spawn_terminal_spec(const TerminalSpec& row, const std::filesystem::path& dir,
                           const std::vector<std::string>& command);

}  // namespace velk::system_apps
