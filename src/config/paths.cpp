/*
 * Works out where the application keeps its files, from environment variables first and the user's
 * home second. Nothing is cached in this code, so a changed variable takes effect on the next
 * call.
 */
#include "config/paths.h"

#include <cstdlib>
#include <string>

#include "core/host_probe.h"
#include "core/lexical_path.h"

namespace velk::paths {

std::optional<std::filesystem::path> user_home() { return host::home(); }

std::optional<std::filesystem::path> user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg) {
    std::filesystem::path dir(xdg);
    // An empty or relative value fails this test and falls through to the home directory, as if
    // the variable were unset.
    if (dir.is_absolute()) return dir;
  }
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> agent_tmp_dir() {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return *config / "velk" / "tmp";
}

std::filesystem::path velk_home() {
  const char* v = std::getenv("VELK_HOME");
  if (v && *v) return std::filesystem::path(v);
  auto home = user_home();
  if (home) return *home / ".velk";
  return ".velk";
}

std::filesystem::path expand_tilde(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (s == "~") {
    auto home = user_home();
    return home ? *home : p;
  }
  // "~/x" becomes <home>/x, while "~bob/x" matches neither form and stays as written. Without a
  // known home the path also comes back unchanged.
  if (s.starts_with("~/")) {
    auto home = user_home();
    if (!home) return p;
    return *home / s.substr(2);
  }
  return p;
}

std::filesystem::path velk_cache_skill_sources_root() {
  return velk_home() / "cache" / "skill-sources";
}

std::filesystem::path config_file() { return velk_home() / "config.json"; }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return lexical_path::same(a, b, lexical_path::Dots::AsWritten);
}

}  // namespace velk::paths
