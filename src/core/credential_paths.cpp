#include "core/credential_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "core/lexical_path.h"

namespace velk::credential_paths {

namespace fs = std::filesystem;

namespace {

// Relative to the home directory. Browser profiles hold saved passwords and
// session cookies; the Flatpak and Snap copies of the browsers keep theirs
// under ~/.var/app and ~/snap.
constexpr std::array<std::string_view, 39> kUnderHome = {
    ".ssh",
    ".gnupg",
    ".local/share/keyrings",
    ".password-store",
    ".netrc",
    ".aws",
    ".config/gcloud",
    ".azure",
    ".kube",
    ".docker/config.json",
    ".mozilla",
    ".librewolf",
    ".thunderbird",
    ".config/google-chrome",
    ".config/google-chrome-beta",
    ".config/google-chrome-unstable",
    ".config/chromium",
    ".config/BraveSoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".config/opera",
    ".local/share/epiphany",
    ".var/app/org.mozilla.firefox",
    ".var/app/org.chromium.Chromium",
    ".var/app/com.google.Chrome",
    ".var/app/com.brave.Browser",
    "snap/firefox",
    "snap/chromium",
    // The agent CLIs' own sign-ins, which the CLIs read on the host.
    ".claude/.credentials.json",
    ".claude.json",
    ".codex/auth.json",
    ".local/share/opencode/auth.json",
    // Tokens of the common developer tools.
    ".config/gh",
    ".git-credentials",
    ".npmrc",
    ".pypirc",
    ".cargo/credentials",
    ".cargo/credentials.toml",
    // VELK's configuration folder: the agent CLIs' MCP configurations with
    // their runs' bearer tokens, and Claude Code's debug file.
    ".config/velk",
};

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

// Process-wide: the credential files are the user's, on disk; start-up and
// the sandbox note theirs, and every check reads them.
std::mutex identities_mutex;
std::vector<Identity> identities;

std::optional<Identity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

}  // namespace

std::vector<fs::path> under_home(const fs::path& home, const std::optional<fs::path>& app_home,
                                 const std::optional<fs::path>& app_config) {
  std::vector<fs::path> out;
  out.reserve(kUnderHome.size() + 2);
  for (auto rel : kUnderHome) out.push_back((home / rel).lexically_normal());
  for (const auto* app : {&app_home, &app_config}) {
    if (!*app || !(*app)->is_absolute()) continue;
    auto a = (*app)->lexically_normal();
    if (a != home.lexically_normal() && lexical_path::is_inside(a, home) &&
        std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(std::move(a));
  }
  return out;
}

std::optional<fs::path> containing(const fs::path& path, const fs::path& home,
                                   const std::optional<fs::path>& app_home,
                                   const std::optional<fs::path>& app_config) {
  // Every process's arguments and environment, an agent CLI's token among
  // them, under a grant of the root.
  if (lexical_path::is_inside(path, "/proc")) return fs::path("/proc");
  if (!lexical_path::is_inside(path, home)) {
    // VELK's own folders may lie outside the user's home; they are still
    // protected.
    for (const auto* app : {&app_home, &app_config})
      if (*app && (*app)->is_absolute() &&
          lexical_path::is_inside(path, (*app)->lexically_normal()))
        return (*app)->lexically_normal();
    return std::nullopt;
  }
  // VELK's home inside the user's home is in the list unless it is the
  // home itself, which would make everything a credential location.
  for (auto& loc : under_home(home, app_home, app_config))
    if (lexical_path::is_inside(path, loc)) return loc;
  return std::nullopt;
}

void note_identities(const std::vector<fs::path>& locations, const std::optional<fs::path>& home) {
  std::vector<Identity> found;
  for (const auto& l : locations) {
    // The home itself, or a folder above it, would make everything one.
    if (home && lexical_path::is_inside(home->lexically_normal(), l.lexically_normal())) continue;
    if (auto id = identity_of(l)) found.push_back(*id);
  }
  std::lock_guard lock(identities_mutex);
  for (const auto& id : found)
    if (std::find(identities.begin(), identities.end(), id) == identities.end())
      identities.push_back(id);
}

std::optional<fs::path> noted_identity_containing(const fs::path& real) {
  std::vector<Identity> known;
  {
    std::lock_guard lock(identities_mutex);
    known = identities;
  }
  if (known.empty() || !real.is_absolute()) return std::nullopt;
  for (fs::path p = real.lexically_normal();; p = p.parent_path()) {
    if (auto id = identity_of(p); id && std::find(known.begin(), known.end(), *id) != known.end())
      return p;
    if (p == p.root_path() || p.empty()) break;
  }
  return std::nullopt;
}

bool covers_only_as_ancestor(const fs::path& granted, const fs::path& location) {
  auto g = granted.lexically_normal();
  auto l = location.lexically_normal();
  return lexical_path::is_inside(l, g) && !lexical_path::is_inside(g, l);
}

}  // namespace velk::credential_paths
