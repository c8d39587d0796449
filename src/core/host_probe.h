// Facts about the host asked of the host itself: the user's home directory
// and where a program is installed. Inside a Flatpak sandbox every probe
// runs on the host through core/host_command.h. Probes never fail: a probe
// that cannot start, or that exits unsuccessfully, is a negative answer.
//
// The probes block the calling thread while they run (through
// proc::run_blocking), so none of them belongs on the main thread or a
// run-time worker: each checks that first (rt::require_may_block). `home`
// is no probe but asks `get_home_dir` once inside Flatpak, so its first call
// there must come from a thread that may block.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/process.h"

namespace velk::host {

// Runs a probe to its end; nothing when it could not be started or failed.
std::optional<proc::Output> run_probe(proc::Command cmd, proc::RunOptions opts = {});

// The program, reached through `flatpak-spawn --host` inside a sandbox. The
// caller appends the program's arguments.
proc::Command get_host_command(std::string program);

// What the host says HOME is, asked afresh: inside Flatpak a non-empty
// answer of `sh -c 'echo $HOME'` run on the host; otherwise, or when that
// gives nothing, the HOME variable when set and valid UTF-8 (even empty),
// else nothing. The program lookup below uses it as it is.
std::optional<std::filesystem::path> get_home_dir();

// The user's home directory, by the one rule every module uses: inside
// Flatpak the host's answer (get_home_dir, asked once per process and kept),
// else HOME when set and not empty, else the account database's entry, else
// nothing. An empty HOME names no directory, so it does not count. HOME is
// read on every call.
std::optional<std::filesystem::path> home();

// Inside a sandbox, whether the host's `test -x` accepts the path; outside,
// whether it names a regular file (links followed, executable bit ignored).
bool command_exists_at_path(const std::string& path);

// Found by the host's `which`, or present in one of the per-user program
// directories under the home.
bool command_exists(const std::string& program);

// An absolute path for the program, found the same way as command_exists;
// a program that already contains "/" comes back unchanged, unchecked.
std::optional<std::string> resolve_command_path(const std::string& program);

}  // namespace velk::host
