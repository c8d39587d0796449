#include "core/credential_paths.h"

#include <array>
#include <string_view>

#include "core/lexical_path.h"

namespace velk::credential_paths {

namespace fs = std::filesystem;

namespace {

// Relative to the home directory. Browser profiles hold saved passwords and
// session cookies; the Flatpak and Snap copies of the browsers keep theirs
// under ~/.var/app and ~/snap.
constexpr std::array<std::string_view, 28> kUnderHome = {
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
};

}  // namespace

std::vector<fs::path> under_home(const fs::path& home, const std::optional<fs::path>& app_home) {
  std::vector<fs::path> out;
  out.reserve(kUnderHome.size() + 1);
  for (auto rel : kUnderHome) out.push_back((home / rel).lexically_normal());
  if (app_home && app_home->is_absolute()) {
    auto a = app_home->lexically_normal();
    if (a != home.lexically_normal() && lexical_path::is_inside(a, home)) out.push_back(std::move(a));
  }
  return out;
}

std::optional<fs::path> containing(const fs::path& path, const fs::path& home,
                                   const std::optional<fs::path>& app_home) {
  if (!lexical_path::is_inside(path, home)) {
    // VELK's home may lie outside the user's home; it is still protected.
    if (app_home && app_home->is_absolute() && lexical_path::is_inside(path, app_home->lexically_normal()))
      return app_home->lexically_normal();
    return std::nullopt;
  }
  // VELK's home inside the user's home is in the list unless it is the
  // home itself, which would make everything a credential location.
  for (auto& loc : under_home(home, app_home))
    if (lexical_path::is_inside(path, loc)) return loc;
  return std::nullopt;
}

bool covers_only_as_ancestor(const fs::path& granted, const fs::path& location) {
  auto g = granted.lexically_normal();
  auto l = location.lexically_normal();
  return lexical_path::is_inside(l, g) && !lexical_path::is_inside(g, l);
}

}  // namespace velk::credential_paths
