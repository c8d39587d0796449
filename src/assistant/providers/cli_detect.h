// Probes of the host: its home directory and the agent CLIs installed on it,
// and the commands that start programs there. Probes never fail: a probe
// that cannot start, or that exits unsuccessfully, is a negative answer.
//
// Everything here blocks the calling thread while its probes run (through
// proc::run_blocking), so none of it belongs on the GTK main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"

namespace velk::providers {

// Inside Flatpak, the host's HOME as the host reports it (a non-empty answer
// of `sh -c 'echo $HOME'` run on the host); otherwise, or when that gives
// nothing, the HOME variable when set and valid UTF-8 (even empty), else
// nothing.
std::optional<std::filesystem::path> get_home_dir();

// The program, reached through `flatpak-spawn --host` inside a sandbox. The
// caller appends the program's arguments.
proc::Command get_host_command(std::string program);

// The program with its environment additions and working directory. Inside
// a sandbox the variables travel as `--env=K=V` to the host process and are
// not set on flatpak-spawn; the working directory is that of the process
// started here either way. The caller appends the program's arguments.
proc::Command build_host_cli_command(std::string program,
                                     std::vector<std::pair<std::string, std::string>> env,
                                     std::optional<std::filesystem::path> cwd);

// Inside a sandbox, whether the host's `test -x` accepts the path; outside,
// whether it names a regular file (links followed, executable bit ignored).
bool command_exists_at_path(const std::string& path);

// Found by the host's `which`, or present in one of the per-user program
// directories under the home.
bool command_exists(const std::string& program);

// An absolute path for the program, found the same way as command_exists;
// a program that already contains "/" comes back unchanged, unchecked.
std::optional<std::string> resolve_command_path(const std::string& program);

// The ids of the supported agent CLIs found on the host, in the order
// "claude-code", "codex", "opencode"; possibly empty.
std::vector<std::string> detect_supported_cli_providers();

}  // namespace velk::providers
