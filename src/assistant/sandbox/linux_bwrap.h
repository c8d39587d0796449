// Runs one SandboxCommand inside bubblewrap: fresh namespaces, the system
// directories read-only, an empty /tmp or the workspace's scratch
// directory, the workspace read-write (its metadata directory read-only),
// the grants with their access, sibling workspaces hidden under an empty
// directory, credential locations that a grant covers only by containing
// them hidden, a cleared environment refilled from the profile, no
// capabilities, and the session bus through a filtering proxy when the
// agent allows it.
//
// With network on, the sandbox shares the host's network but reaches none
// of its abstract Unix sockets: bwrap is started inside a Landlock domain
// that scopes them (abstract_scope.h), or, where the kernel cannot do
// that (and inside a Flatpak), in a network namespace of its own behind
// pasta, a user-mode network stack.
//
// bwrap is started directly, or on the host through `flatpak-spawn --host`
// when the application runs inside a Flatpak (tested afresh at each step).
// Failures of bubblewrap's own set-up come back as sentences for the user;
// those that mean the sandbox cannot run on this host begin with
// "Sandboxed shell is unavailable".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/sandbox/runner.h"
#include "core/process.h"

namespace velk::assistant::sandbox::linux_bwrap {

inline constexpr std::string_view kLabel = "Sandboxed shell command";

// A host file reached through a symbolic link out of a read-only system
// directory: mounted at the link's (normalised) target.
struct RuntimeFileBind {
  std::filesystem::path source;  // fully resolved on the host
  std::filesystem::path target;
  bool operator==(const RuntimeFileBind&) const = default;
};

// The session bus socket to mount: the proxy's socket on the host, at the
// place of the bus socket inside the sandbox.
struct SessionBusBind {
  std::filesystem::path host_socket;
  std::filesystem::path sandbox_socket;
};

// What the argument list depends on besides the command.
// How a sandbox with network is kept from the host's abstract sockets.
enum class NetworkIsolation {
  AbstractScope,  // the host's network, bwrap started in a scoping Landlock domain
  UserModeStack,  // a network namespace of its own behind pasta
};

struct LaunchContext {
  bool in_flatpak = false;
  NetworkIsolation network_isolation = NetworkIsolation::AbstractScope;
  std::vector<RuntimeFileBind> runtime_binds;  // left out inside a Flatpak
  // Only looked at when the profile allows the session bus; none then
  // means the command runs without one.
  std::optional<SessionBusBind> session_bus;
};

boost::asio::awaitable<std::expected<SandboxCommandOutput, std::string>> run(
    SandboxCommand command);

// Drops the grants whose host paths are gone, with a warning each.
boost::asio::awaitable<void> prune_missing_grants(SandboxProfile& profile);
boost::asio::awaitable<bool> host_path_exists(std::filesystem::path path);

std::expected<std::vector<std::string>, std::string> bwrap_args(const SandboxCommand& command,
                                                                const LaunchContext& context);

// The program and arguments that start bwrap with `args`, on the host
// inside a Flatpak (tied to our bus connection, so that it ends with us),
// under pasta when the sandbox gets a user-mode network stack.
proc::Command launch_command(std::vector<std::string> args, bool user_mode_network = false);

// For /etc/resolv.conf and /etc/localtime, those links whose target lies
// outside the system directories already mounted.
std::vector<RuntimeFileBind> runtime_file_binds(const std::vector<std::filesystem::path>& files = {
                                                    "/etc/resolv.conf", "/etc/localtime"});
std::optional<RuntimeFileBind> resolve_runtime_symlink_bind(const std::filesystem::path& path);

// The directories to create inside the sandbox before `path` can be
// mounted: its parent's ancestors from the top, the root left out.
std::vector<std::filesystem::path> private_parent_dirs_for(const std::filesystem::path& path);

bool looks_like_bwrap_setup_failure(const SandboxCommandOutput& output);
std::string classify_bwrap_failure(std::string_view stderr_text);

}  // namespace velk::assistant::sandbox::linux_bwrap
