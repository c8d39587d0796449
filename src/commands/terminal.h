// The terminal commands: interactive shells on pseudo-terminals for the UI's
// terminal panel. `terminal_open` starts a shell and streams its output over
// the call's channel (the session's reader and flusher, terminals/terminals.h);
// `terminal_write`, `terminal_resize` and `terminal_close` reach a session
// of the application's registry by id.
//
// Threads: asynchronous bodies. The open's choices and its spawn run on the
// blocking pool (the home directory and the host's shell may be asked of
// the Flatpak host); writes go to the session's own writer thread and are
// awaited, so a shell that does not read never holds a worker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "core/process.h"

namespace velk {
struct AppState;
}

namespace velk::commands {

// The shell's working directory: a cwd that is not only white space
// (trimmed, unchecked); else the root of a known workspace; else the user's
// home; else "/". May ask the Flatpak host for the home: off the workers.
std::filesystem::path resolve_cwd(const AppState& state,
                                  const std::optional<std::string>& workspace_id,
                                  const std::optional<std::string>& cwd);

// SHELL when it names something that exists, else /bin/bash when it exists,
// else /bin/sh.
std::string native_shell();

// The login-shell field of a passwd entry (the text after the last ":"),
// when it is a path; nothing for anything else.
std::optional<std::string> login_shell_of(std::string_view passwd_entry);
// The host user's login shell, asked of the Flatpak host; nothing when the
// host does not answer with one. Blocks.
std::optional<std::string> probe_flatpak_host_shell();
// The host's shell, probed on the first call of the process and kept
// ("bash" when the probe gives nothing). Blocks on the first call.
std::string flatpak_host_shell();

// The shell's command line, through the one host-command builder: the shell
// itself with TERM and COLORTERM set, or inside Flatpak (`in_flatpak` is
// host::in_flatpak()'s answer) `script` running it on the host, with the
// marker in a trailing comment so that the host's processes of the session
// can be found.
proc::Command build_shell_command(bool in_flatpak, const std::filesystem::path& cwd,
                                  const std::string& shell, const std::string& marker);

// Starts a short-lived thread that sends SIGWINCH to the host processes
// whose command line holds the marker; every failure of it is ignored.
void send_host_winch(std::string marker);

boost::asio::awaitable<CallResult> terminal_open(AppHandle app, Args args);
boost::asio::awaitable<CallResult> terminal_write(AppHandle app, Args args);
boost::asio::awaitable<CallResult> terminal_resize(AppHandle app, Args args);
boost::asio::awaitable<CallResult> terminal_close(AppHandle app, Args args);

}  // namespace velk::commands
