/*
 * Works out the user's home directory, derives the program's own directories from it and compares
 * paths by their text. Inside Flatpak the home comes from a look-up cached for the process;
 * elsewhere HOME and then the password database are consulted on each call. VELK_HOME, when set
 * and not empty, replaces the derived data directory, and the cache and config paths follow it.
 */
#include "paths.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "assistant/providers/cli_detect.h"
#include "core/host_command.h"

namespace velk::paths {

namespace {

std::optional<std::filesystem::path> platform_home() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed limit, hence the fallback size. The strings in `pw`
  // point into `buf`, so the path must be built before this function returns.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return std::filesystem::path(result->pw_dir);
  return std::nullopt;
}

// The host's home, asked once per process: the answer does not change while
// we run, and asking means starting a process on the host.
const std::optional<std::filesystem::path>& real_home() {
  static std::once_flag once;
  static std::optional<std::filesystem::path> cell;
  std::call_once(once, [] {
    cell = assistant::providers::get_home_dir();
    if (!cell) cell = platform_home();
  });
  return cell;
}

// Splits the text without touching the disk, so symbolic links are not resolved and ".." stays a
// component. "/a//./b/" gives "/", "a", "b"; "./a" gives ".", "a" and so differs from "a".
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  bool absolute = !s.empty() && s[0] == '/';
  if (absolute) out.emplace_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty()) {
      // A leading "." of a relative path counts; later ones do not.
      if (part != "." || (first && !absolute)) out.push_back(part);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> user_home() {
  if (host::in_flatpak()) return real_home();
  return platform_home();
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
  // "~name" matches neither form and comes back unchanged, as does the whole path when no home is
  // found.
  if (s.starts_with("~/")) {
    auto home = user_home();
    if (!home) return p;
    return *home / s.substr(2);
  }
  return p;
}

std::filesystem::path velk_cache_skill_sources_root() { return velk_home() / "cache" / "skill-sources"; }

std::filesystem::path config_file() { return velk_home() / "config.json"; }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

}  // namespace velk::paths
