// What one sandboxed shell command may see and use: the workspace, the other
// granted paths with their access, a scratch directory for /tmp, the
// environment it starts with, and whether the network and the desktop
// session bus are reachable.
//
// A profile is built afresh for every command from the grants the caller has
// already resolved (the workspace's own entry may be among them) and the
// agent's sandbox settings; nothing is cached between calls except what the
// scratch module keeps about its directories.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/execution.h"

namespace velk::assistant::sandbox {

// One path to mount besides the workspace: absolute and lexically
// normalised.
struct SandboxPathGrant {
  std::filesystem::path path;
  FilesystemPathAccess access = FilesystemPathAccess::ReadOnly;
  bool operator==(const SandboxPathGrant&) const = default;
};

// The command's environment, by name in byte order (the launcher passes the
// variables in this order).
struct SandboxEnv {
  std::map<std::string, std::string> vars;

  // The filter over any sequence of (name, value) pairs, in the order given.
  static SandboxEnv filtered_from_iter(
      const std::vector<std::pair<std::string, std::string>>& pairs,
      const std::filesystem::path& home, bool session_bus_allowed);
  // The same over this process's environment; variables whose name or value
  // is not UTF-8 are left out.
  static SandboxEnv filtered_from_current(const std::filesystem::path& home,
                                          bool session_bus_allowed);

  const std::string* get(std::string_view name) const;
  bool operator==(const SandboxEnv&) const = default;
};

struct SandboxProfile {
  std::filesystem::path workspace;               // always mounted read-write
  std::vector<SandboxPathGrant> grants;          // in the order of the resolved grants
  std::optional<std::filesystem::path> scratch;  // mounted as /tmp; none: an empty /tmp
  SandboxEnv env;
  bool network_enabled = false;
  bool session_bus_allowed = false;
};

namespace profile {

// The root of lexical path work: "." dropped, ".." removes the last kept
// component (never the root), a trailing separator ignored. No disk access.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// Whether `path` is `prefix` or lies below it, on whole components of the
// normalised paths (/home/ann is under /home, not under /home/an).
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The directory that hides sibling workspaces: the workspace's parent when
// that parent lies strictly inside `root` (the home directory); else none.
std::optional<std::filesystem::path> workspace_mask(
    const std::filesystem::path& workspace, const std::optional<std::filesystem::path>& root);

// The profile for one command in `workspace`. `grants` are the effective
// grants in their resolved order (paths absolute); an entry equal to the
// workspace is dropped whatever its access, so the workspace stays
// writable. The home directory is $HOME, or the workspace when HOME is
// unset; the scratch directory is prepared here (it takes the scratch lock)
// when the workspace has a mask.
SandboxProfile build(const std::filesystem::path& workspace,
                     const std::vector<SandboxPathGrant>& grants,
                     const ExecutionSandboxConfig& settings);

}  // namespace profile

}  // namespace velk::assistant::sandbox
