// Places under a home directory where credentials live: SSH and GnuPG keys,
// the desktop keyrings, password stores, cloud and cluster credentials, the
// browsers' profiles (saved passwords, cookies) and VELK's own home (its
// configuration and workspace databases). A grant of the whole home directory
// does not cover them: the file tools ask for a grant that names them, and
// the sandbox does not mount them.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace velk::credential_paths {

// The credential locations under `home`, as absolute lexical paths (most are
// directories, a few are files). `app_home`, when given and inside `home`, is
// added too. The paths need not exist.
std::vector<std::filesystem::path> under_home(const std::filesystem::path& home,
                                              const std::optional<std::filesystem::path>& app_home);

// The credential location that `path` is, or lies inside, if any. Both `path`
// and `home` must already be absolute and normalised (and, where links
// matter, resolved): this is a lexical, component-wise comparison.
std::optional<std::filesystem::path> containing(const std::filesystem::path& path,
                                                const std::filesystem::path& home,
                                                const std::optional<std::filesystem::path>& app_home);

// Whether a grant of `granted` covers credential location `location` only
// because it is an ancestor of it: true when `granted` lies strictly above
// `location`. A grant that names the location itself, or a path inside it,
// covers it explicitly.
bool covers_only_as_ancestor(const std::filesystem::path& granted, const std::filesystem::path& location);

}  // namespace velk::credential_paths
