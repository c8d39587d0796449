/*
 * Builds the ordered grant list of a call and decides whether a path falls under it.
 * filesystem_grants puts the workspace root first, and the later steps rely on that place: the
 * first grant is the base for relative paths and the source of the workspace mask. The same
 * coverage test, covered, runs twice on a path: resolve_allowed_path applies it to the lexical
 * text, check_real_location to paths with their links followed, each with a mask and credential
 * location in the matching form. Passing the first test says nothing about where links lead, so a
 * caller needs both, as resolve_allowed_existing_path shows.
 */
#include "assistant/tools/local_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "assistant/sandbox/profile.h"
#include "config/paths.h"
#include "config/text.h"
#include "core/credential_paths.h"
#include "core/file_names.h"
#include "core/files.h"
#include "core/host_command.h"
#include "core/host_probe.h"
#include "core/lexical_path.h"

namespace velk::assistant::tools::local {

namespace fs = std::filesystem;
namespace profile = sandbox::profile;

namespace {

// The root directory counts as a component, so /a/b gives 3. covered ranks grants by this number.
std::size_t component_count(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

std::string outside_text(const fs::path& p) {
  return fmt::format("Path {} is outside the agent's allowed filesystem grants",
                     agent_path_string(p));
}

// Steps 3 and 5 of the lexical test, over any list of grant paths; a grant
// above the candidate's credential location does not count.
std::expected<void, std::string> covered(const fs::path& candidate, const GrantList& grants,
                                         const std::optional<fs::path>& mask,
                                         const std::optional<fs::path>& credential,
                                         bool needs_write, const fs::path& shown) {
  // Pointers into `grants`, which stays unchanged for the whole call.
  std::vector<const ResolvedGrant*> covering;
  bool only_above_credential = false;
  for (const auto& g : grants) {
    if (!profile::starts_with(candidate, g.path) ||
        grant_masked_for_candidate(g.path, candidate, mask))
      continue;
    // Skipped but remembered: another grant may still cover the path, and if none does, the error
    // can name the credential location instead of calling the path ungranted. `credential` is
    // therefore set whenever the flag is.
    if (credential && credential_paths::covers_only_as_ancestor(g.path, *credential)) {
      only_above_credential = true;
      continue;
    }
    covering.push_back(&g);
  }
  if (covering.empty() && only_above_credential)
    return std::unexpected(credential_text(shown, *credential));
  if (covering.empty()) return std::unexpected(outside_text(shown));
  if (!needs_write) return {};
  // For a write the deepest covering grants decide. With /w read-write and /w/docs read-only,
  // /w/docs/a is covered by both; the depths are 2 and 3, so the read-only grant wins and the
  // write is refused, while /w/b stays writable.
  std::size_t deepest = 0;
  for (const auto* g : covering)
    deepest = std::max(deepest, component_count(normalize_path(g->path)));
  // Several grants can share the greatest depth, since the list may hold one path with both
  // accesses; a single read-write one among them is enough.
  for (const auto* g : covering)
    if (component_count(normalize_path(g->path)) == deepest &&
        g->access == FilesystemPathAccess::ReadWrite)
      return {};
  return std::unexpected(
      fmt::format("Path {} is not writable for this agent", agent_path_string(shown)));
}

// The path with its links followed as far as it exists; a dangling link
// is followed to where it points, so that creating its target cannot
// escape.
fs::path real_of(const fs::path& p, int depth = 0) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  // exists follows links, so a symlink that does not exist is a dangling one. Links that lead back
  // to themselves look the same; the limit of 40 steps ends that recursion.
  if (!ec && fs::is_symlink(st) && !fs::exists(p, ec) && depth < 40) {
    auto target = fs::read_symlink(p, ec);
    // A relative target counts from the folder that holds the link, not from the current
    // directory.
    if (!ec) return real_of(target.is_absolute() ? target : p.parent_path() / target, depth + 1);
  }
  // Resolves the longest existing leading part and appends the rest. If that fails, the path is
  // judged on its lexical form instead of being dropped.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? normalize_path(p) : normalize_path(r);
}

// VELK's own home as an absolute lexical path, if it is one.
std::optional<fs::path> app_home() {
  fs::path p = paths::velk_home();
  // A relative home cannot be matched by prefix against absolute paths, so it counts as unknown.
  if (!p.is_absolute()) return std::nullopt;
  return profile::normalize_path(p);
}

// VELK's configuration folder (the agent CLIs' MCP configurations, with
// their runs' tokens, are written below it), if it is an absolute path.
std::optional<fs::path> app_config() {
  auto config = paths::user_config_dir();
  if (!config || !config->is_absolute()) return std::nullopt;
  return profile::normalize_path(*config / "velk");
}

// Resolves a relative path against the first grant, the same way as resolve_allowed_path, but
// without testing coverage.
fs::path lexical_candidate(const std::string& requested, const GrantList& grants) {
  fs::path text(requested);
  if (text.is_absolute() || grants.empty()) return normalize_path(text);
  return normalize_path(normalize_path(grants.front().path) / text);
}

}  // namespace

std::string credential_text(const fs::path& shown, const fs::path& location) {
  return fmt::format(
      "Path {} is in the credential location {}, which a grant of a folder above it does not "
      "cover; it needs "
      "a grant that names it",
      agent_path_string(shown), agent_path_string(location));
}

std::optional<fs::path> lexical_credential(const fs::path& candidate) {
  std::optional<fs::path> home;
  if (auto h = real_host_home()) home = profile::normalize_path(*h);
  return credential_location_of(candidate, home, app_home(), app_config());
}

fs::path real_location_of(const fs::path& path) { return real_of(path); }

// The homes must be resolved like `real` itself: if /home links to /var/home, a resolved path
// starts with /var/home and would not match the unresolved home.
std::optional<fs::path> real_credential(const fs::path& real) {
  std::optional<fs::path> home, app = app_home(), config = app_config();
  if (auto h = real_host_home()) home = real_of(*h);
  if (app) app = real_of(*app);
  if (config) config = real_of(*config);
  // Done before the lookup below, so that locations created since the last call are also known by
  // identity.
  note_credential_identities();
  if (auto by_place = credential_location_of(real, home, app, config)) return by_place;
  // A location renamed away from its place is still what it was.
  return credential_paths::noted_identity_containing(real);
}

void note_credential_identities() {
  std::vector<fs::path> locations;
  std::optional<fs::path> home;
  if (auto h = real_host_home()) {
    home = normalize_path(*h);
    locations = credential_paths::under_home(*home, app_home(), app_config());
  }
  // Added whether or not the host home is known, so VELK's own folders are noted even without it.
  for (const auto& a : {app_home(), app_config()})
    if (a) locations.push_back(*a);
  credential_paths::note_identities(locations, home);
}

std::optional<fs::path> credential_location_of(const fs::path& path,
                                               const std::optional<fs::path>& home,
                                               const std::optional<fs::path>& app,
                                               const std::optional<fs::path>& config) {
  if (home) return credential_paths::containing(path, *home, app, config);
  // Without a known home only VELK's own folders can be told.
  for (const auto* a : {&app, &config})
    if (*a && profile::starts_with(path, **a)) return **a;
  return std::nullopt;
}

std::string agent_path_string(const fs::path& path) { return config::path_text(path); }

std::optional<fs::path> real_host_home() { return host::home(); }

// A relative grant is resolved against the process's current directory, unlike a requested path,
// which is resolved against the first grant. Links are not followed here.
std::expected<ResolvedGrant, std::string> resolve_grant(const FilesystemPathGrant& grant) {
  fs::path p(grant.path);
  if (p.is_absolute()) return ResolvedGrant{normalize_path(p), grant.access};
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to resolve current directory: {}", ec.message()));
  return ResolvedGrant{normalize_path(cwd / p), grant.access};
}

// Creating the folders on each call makes repeated calls harmless: directories that already exist
// are not an error.
std::expected<fs::path, std::string> ensure_workspace_root(const ToolExecutionContext& context) {
  if (!context.workspace_root)
    return std::unexpected(std::string(
        "Agent workspace is unavailable because this session is not tied to an automation"));
  std::error_code ec;
  fs::create_directories(*context.workspace_root / ".velk" / "memory" / "journal", ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to create agent workspace {}: {}",
                                       agent_path_string(*context.workspace_root), ec.message()));
  return *context.workspace_root;
}

std::expected<GrantList, std::string> filesystem_grants(const ToolExecutionContext& context) {
  VELK_TRY(auto root, ensure_workspace_root(context));
  // The root has to stay in front; relative paths and the mask are taken from the first entry.
  GrantList list{{root, FilesystemPathAccess::ReadWrite}};
  auto add = [&](const FilesystemPathGrant& g) -> std::expected<void, std::string> {
    VELK_TRY(auto r, resolve_grant(g));
    // Just exact repeats are dropped. The same path with another access is kept, so a read-write
    // session grant can lift a read-only extra path.
    bool known = std::any_of(list.begin(), list.end(), [&](const ResolvedGrant& e) {
      return e.path == r.path && e.access == r.access;
    });
    if (!known) list.push_back(std::move(r));
    return {};
  };
  for (const auto& g : context.execution.filesystem.extra_paths) VELK_TRY_VOID(add(g));
  for (const auto& g : context.session_grants_snapshot()) VELK_TRY_VOID(add(g));
  return list;
}

// A grant strictly above the mask does not reach into it. With the mask /h/ws, a grant of /h
// covers /h/doc but not /h/ws/b, while a grant of /h/ws or /h/ws/b still counts there. Without a
// mask no grant is masked.
bool grant_masked_for_candidate(const fs::path& grant, const fs::path& candidate,
                                const std::optional<fs::path>& mask) {
  return mask && profile::starts_with(candidate, *mask) && profile::starts_with(*mask, grant) &&
         !profile::same_path(*mask, grant);
}

std::expected<fs::path, std::string> resolve_allowed_path(const std::string& requested,
                                                          const GrantList& grants,
                                                          bool needs_write) {
  // Comes first because system calls end a path at a NUL, so the text tested and the file reached
  // could differ.
  VELK_TRY_VOID(files::refuse_nul(requested));
  fs::path text(requested);
  fs::path candidate;
  if (text.is_absolute()) {
    candidate = normalize_path(text);
  } else {
    if (grants.empty())
      return std::unexpected(std::string("No filesystem grants are configured for this agent"));
    candidate = normalize_path(normalize_path(grants.front().path) / text);
  }
  std::optional<fs::path> mask;
  // An empty list is possible here for an absolute path; covered then refuses it as outside the
  // grants.
  if (!grants.empty()) mask = profile::workspace_mask(grants.front().path, real_host_home());
  VELK_TRY_VOID(
      covered(candidate, grants, mask, lexical_credential(candidate), needs_write, candidate));
  return candidate;
}

// Compares lexical text against the home. Outside Flatpak, or with no known home, nothing is
// refused.
std::expected<void, std::string> ensure_fs_reachable(const fs::path& path) {
  const auto& home = real_host_home();
  if (!home || !host::in_flatpak() || profile::starts_with(path, *home)) return {};
  return std::unexpected(
      fmt::format("`{}` is granted but unreachable by fs_* tools in the Flatpak build, which can "
                  "only see your home "
                  "directory. Use bash_exec for this path — it runs on the host and can reach "
                  "every granted path.",
                  agent_path_string(path)));
}

std::expected<void, std::string> check_real_location(const fs::path& real, const fs::path& shown,
                                                     const GrantList& grants, bool needs_write) {
  // The grants are resolved in the same order, so the first is still the workspace root when the
  // mask is taken from it. Comparing a resolved path with unresolved grants would refuse files
  // under a granted folder that is itself reached through a link.
  GrantList resolved;
  resolved.reserve(grants.size());
  for (const auto& g : grants) resolved.push_back({real_of(g.path), g.access});
  std::optional<fs::path> home;
  if (auto h = real_host_home()) home = real_of(*h);
  std::optional<fs::path> mask;
  if (!resolved.empty()) mask = profile::workspace_mask(resolved.front().path, home);
  const fs::path candidate = normalize_path(real);
  return covered(candidate, resolved, mask, real_credential(candidate), needs_write, shown);
}

// Reruns both coverage tests and looks at why they refuse. The real form is tried first, so when
// both are refused for a credential location, the user is asked about the place the links lead to.
std::optional<fs::path> credential_grant_needed(const std::string& requested,
                                                const GrantList& grants, bool needs_write) {
  if (files::has_nul(requested) || grants.empty()) return std::nullopt;
  const fs::path lexical = lexical_candidate(requested, grants);
  const fs::path real = real_of(lexical);
  auto refused_for_credential = [&](const fs::path& candidate, bool is_real) {
    auto r = is_real ? check_real_location(candidate, candidate, grants, needs_write)
                     : covered(candidate, grants,
                               profile::workspace_mask(grants.front().path, real_host_home()),
                               lexical_credential(candidate), needs_write, candidate);
    // Recognises the reason by its wording: this phrase has to stay in credential_text's message,
    // or no grant would be asked for.
    return !r && r.error().find("credential location") != std::string::npos;
  };
  if (refused_for_credential(real, true)) return real;
  if (refused_for_credential(lexical, false)) return lexical;
  return std::nullopt;
}

std::expected<void, std::string> check_real_location_of(const fs::path& candidate,
                                                        const GrantList& grants, bool needs_write) {
  return check_real_location(real_of(candidate), candidate, grants, needs_write);
}

std::expected<fs::path, std::string> resolve_allowed_existing_path(const std::string& requested,
                                                                   const GrantList& grants) {
  // Coverage is tested before existence, so for a path outside the grants the error does not
  // reveal whether it exists.
  VELK_TRY(auto candidate, resolve_allowed_path(requested, grants, false));
  VELK_TRY_VOID(ensure_fs_reachable(candidate));
  VELK_TRY_VOID(check_real_location_of(candidate, grants, false));
  std::error_code ec;
  // status follows links, so a dangling link is reported as missing, and so is a path whose status
  // cannot be read.
  if (!fs::exists(fs::status(candidate, ec)) || ec)
    return std::unexpected(fmt::format("Path does not exist: {}", agent_path_string(candidate)));
  return candidate;
}

// The remaining grants keep their order, which matters because the first one is the base for
// relative paths.
GrantList retain_flatpak_reachable_grants(GrantList grants) {
  const auto& home = real_host_home();
  if (!home || !host::in_flatpak()) return grants;
  std::erase_if(grants,
                [&](const ResolvedGrant& g) { return !profile::starts_with(g.path, *home); });
  return grants;
}

}  // namespace velk::assistant::tools::local
