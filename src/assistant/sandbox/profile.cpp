/*
 * Assembles what one sandboxed command may see: grants, network and bus switches, scratch
 * directory and environment. build settles the home directory first, because both the mask that
 * decides whether there is a scratch directory and the HOME variable of the environment depend on
 * it. The environment works as an allow list: the process's variables are split into pairs, passed
 * through keeps, and completed with PATH and HOME. Path questions go to the lexical path helpers,
 * so symbolic links are not resolved here.
 */
#include "assistant/sandbox/profile.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "assistant/sandbox/scratch.h"
#include "config/text.h"
#include "core/lexical_path.h"

extern char** environ;

namespace velk::assistant::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Sockets and helpers that reach outside the sandbox: agents, container
// engines, password prompts, the display and the buses.
constexpr std::array<std::string_view, 16> kDropped = {"SSH_AUTH_SOCK",
                                                       "SSH_AGENT_PID",
                                                       "DOCKER_HOST",
                                                       "PODMAN_HOST",
                                                       "GIT_ASKPASS",
                                                       "SSH_ASKPASS",
                                                       "XDG_RUNTIME_DIR",
                                                       "WAYLAND_DISPLAY",
                                                       "DBUS_SYSTEM_BUS_ADDRESS",
                                                       "DBUS_SESSION_BUS_ADDRESS",
                                                       "DISPLAY",
                                                       "GPG_TTY",
                                                       "XAUTHORITY",
                                                       "CONTAINER_HOST",
                                                       "GPG_AGENT_INFO",
                                                       "SUDO_ASKPASS"};

constexpr std::array<std::string_view, 4> kKept = {"PATH", "LANG", "TERM", "TZ"};

bool contains(auto const& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool keeps(std::string_view name, bool session_bus_allowed) {
  // This exception has to come before the drop list, which names both variables: with the bus
  // allowed XDG_RUNTIME_DIR is kept here, without it the next test drops it.
  if (session_bus_allowed && (name == "XDG_RUNTIME_DIR" || name == "DBUS_SESSION_BUS_ADDRESS"))
    return true;
  if (contains(kDropped, name)) return false;
  // A name on neither list is dropped too: LC_ALL passes by its prefix, EDITOR does not pass.
  return contains(kKept, name) || name.starts_with("LC_");
}

}  // namespace

SandboxEnv SandboxEnv::filtered_from_iter(
    const std::vector<std::pair<std::string, std::string>>& pairs, const fs::path& home,
    bool session_bus_allowed) {
  SandboxEnv env;
  for (const auto& [name, value] : pairs) {
    // Plain assignment, so a repeated name takes its last value: PATH=/a followed by PATH=/b
    // leaves /b.
    if (keeps(name, session_bus_allowed)) env.vars[name] = value;
  }
  // An inherited PATH stays as it is, even an empty one; the default fills in when there was none.
  // HOME is not on the kept list, so the command sees the caller's `home` and not the inherited
  // value.
  env.vars.try_emplace("PATH", kDefaultPath);
  env.vars["HOME"] = config::path_text(home);
  return env;
}

SandboxEnv SandboxEnv::filtered_from_current(const fs::path& home, bool session_bus_allowed) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // environ itself can be null, for instance after clearenv, hence the test before the
  // dereference.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The first '=' separates, so A=b=c gives the name A and the value b=c.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = entry.substr(0, eq);
    auto value = entry.substr(eq + 1);
    if (!config::is_utf8(name) || !config::is_utf8(value)) continue;
    pairs.emplace_back(std::string(name), std::string(value));
  }
  return filtered_from_iter(pairs, home, session_bus_allowed);
}

const std::string* SandboxEnv::get(std::string_view name) const {
  // The pointer refers into the map and is good until that entry is erased or the environment is
  // destroyed.
  auto it = vars.find(std::string(name));
  return it == vars.end() ? nullptr : &it->second;
}

namespace profile {

fs::path normalize_path(const fs::path& path) { return lexical_path::normalize(path); }

bool starts_with(const fs::path& path, const fs::path& prefix) {
  return lexical_path::is_inside(path, prefix);
}

bool same_path(const fs::path& a, const fs::path& b) { return lexical_path::same(a, b); }

std::optional<fs::path> workspace_mask(const fs::path& workspace,
                                       const std::optional<fs::path>& root) {
  // A relative or empty root would make every path "inside" it.
  if (!root || !root->is_absolute()) return std::nullopt;
  auto ws = normalize_path(workspace);
  if (!ws.has_relative_path()) return std::nullopt;  // the root directory has no parent
  auto parent = ws.parent_path();
  // With the root /home/ann, the workspace /home/ann/work/proj gives /home/ann/work, while
  // /home/ann/proj gives none because its parent is the home itself.
  if (!starts_with(parent, *root) || same_path(parent, *root)) return std::nullopt;
  return parent;
}

SandboxProfile build(const fs::path& workspace, const std::vector<SandboxPathGrant>& grants,
                     const ExecutionSandboxConfig& settings) {
  SandboxProfile p;
  p.workspace = workspace;
  for (const auto& g : grants) {
    if (same_path(g.path, workspace)) continue;
    p.grants.push_back(g);
  }
  p.network_enabled = settings.network == SandboxNetworkConfig::Enabled;
  p.session_bus_allowed = settings.session_bus == SandboxSessionBusConfig::Allow;

  // An empty HOME is treated as unset: it names no directory.
  const char* home_env = std::getenv("HOME");
  // Falling back to the workspace also means no scratch directory: the parent of /w/p is not
  // inside /w/p, so workspace_mask returns none.
  fs::path home = home_env && *home_env ? fs::path(home_env) : workspace;
  if (auto mask = workspace_mask(workspace, home)) {
    // The scratch root lies beside the workspace and is shared with its siblings. A failure there
    // arrives as an empty optional and does not stop the build.
    p.scratch = scratch::ensure_session_scratch(*mask / ".scratch", workspace);
  }
  p.env = SandboxEnv::filtered_from_current(home, p.session_bus_allowed);
  return p;
}

}  // namespace profile

}  // namespace velk::assistant::sandbox
