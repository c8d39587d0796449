// Which paths a tool call may reach: the workspace root, the agent's extra
// paths and the run's session grants, resolved into one ordered list per
// call; a requested path is resolved against it, refused when no grant
// covers it (or, for writes, when the most specific covering grants are
// read-only), and kept away from sibling workspaces by the workspace mask.
//
// Paths are compared on their text, lexically normalised, component by
// component. The real-location check repeats the test on the paths with
// their symbolic links followed; the file tools apply it to the directory
// or file they actually opened, so nothing can be swapped in between the
// check and the use.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assistant/sandbox/profile.h"
#include "assistant/tools/context.h"
#include "config/execution.h"

namespace velk::assistant::tools::local {

struct ResolvedGrant {
  std::filesystem::path path;
  FilesystemPathAccess access = FilesystemPathAccess::ReadOnly;
};

using GrantList = std::vector<ResolvedGrant>;

using sandbox::profile::normalize_path;
std::expected<ResolvedGrant, std::string> resolve_grant(const FilesystemPathGrant& grant);
// Creates <root>/.velk/memory/journal; the root as the context holds it.
std::expected<std::filesystem::path, std::string> ensure_workspace_root(
    const ToolExecutionContext& context);
std::expected<GrantList, std::string> filesystem_grants(const ToolExecutionContext& context);
bool grant_masked_for_candidate(const std::filesystem::path& grant,
                                const std::filesystem::path& candidate,
                                const std::optional<std::filesystem::path>& mask);
std::expected<std::filesystem::path, std::string> resolve_allowed_path(const std::string& requested,
                                                                       const GrantList& grants,
                                                                       bool needs_write);
std::expected<void, std::string> ensure_fs_reachable(const std::filesystem::path& path);
std::expected<std::filesystem::path, std::string> resolve_allowed_existing_path(
    const std::string& requested, const GrantList& grants);
GrantList retain_flatpak_reachable_grants(GrantList grants);
std::string agent_path_string(const std::filesystem::path& path);

// The host user's home (host::home).
std::optional<std::filesystem::path> real_host_home();

// The coverage test on real locations: `real` is a path with its links
// already followed (an opened directory's own location, say); the grants
// and the host home are resolved here. The error names `shown`.
std::expected<void, std::string> check_real_location(const std::filesystem::path& real,
                                                     const std::filesystem::path& shown,
                                                     const GrantList& grants, bool needs_write);

// The same for a path that may not exist: its longest existing leading part
// is resolved and the rest appended.
std::expected<void, std::string> check_real_location_of(const std::filesystem::path& candidate,
                                                        const GrantList& grants, bool needs_write);

// Credential locations (core/credential_paths.h) are covered only by a grant
// that names them or a path inside them, never by one of a folder above
// them such as the whole home: both tests above refuse such a path with
// credential_text. `home` and `app_home` (VELK's own home) in the form of
// `path` (lexical, or with links followed).
std::optional<std::filesystem::path> credential_location_of(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& home,
    const std::optional<std::filesystem::path>& app_home,
    const std::optional<std::filesystem::path>& app_config = std::nullopt);
// credential_location_of for a lexical path, the homes as they are.
std::optional<std::filesystem::path> lexical_credential(const std::filesystem::path& path);
// The path with its links followed as far as it exists (a dangling link to
// where it points), the rest appended: what the real-location check tests.
std::filesystem::path real_location_of(const std::filesystem::path& path);
// credential_location_of for a path with its links followed, the homes
// resolved the same way; else the noted location (by device and inode)
// that the path lies in, wherever it was moved to.
std::optional<std::filesystem::path> real_credential(const std::filesystem::path& real);
std::string credential_text(const std::filesystem::path& shown,
                            const std::filesystem::path& location);
// Notes the identities of the credential locations that exist now
// (credential_paths::note_identities); start-up does it first.
void note_credential_identities();

// The path a file tool asks the user to grant before it goes on: the
// requested path (with its links followed, or as written when only that
// form is in a credential location) when a grant above its credential
// location is all that would cover it. Nothing when it is covered, refused
// for another reason, or no credential location is involved.
std::optional<std::filesystem::path> credential_grant_needed(const std::string& requested,
                                                             const GrantList& grants,
                                                             bool needs_write);

}  // namespace velk::assistant::tools::local
