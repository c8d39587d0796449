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
// `app_config` (VELK's configuration folder) likewise.
std::vector<std::filesystem::path> under_home(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& app_home,
    const std::optional<std::filesystem::path>& app_config = std::nullopt);

// The credential location that `path` is, or lies inside, if any; /proc
// (other processes' arguments and environments) is one wherever the home is. Both `path`
// and `home` must already be absolute and normalised (and, where links
// matter, resolved): this is a lexical, component-wise comparison.
std::optional<std::filesystem::path> containing(
    const std::filesystem::path& path, const std::filesystem::path& home,
    const std::optional<std::filesystem::path>& app_home,
    const std::optional<std::filesystem::path>& app_config = std::nullopt);

// A location keeps what it holds when it is renamed: the device and inode
// of each existing location are noted (for the process's life), so that a
// path whose real location lies in a noted directory, or is a noted file,
// is told wherever it has been moved to.
// A location that is `home` or lies above it is not noted.
void note_identities(const std::vector<std::filesystem::path>& locations,
                     const std::optional<std::filesystem::path>& home);
// The nearest of `real` and its ancestors that is a noted location, as it
// is named now. `real` must be absolute with its links followed.
std::optional<std::filesystem::path> noted_identity_containing(const std::filesystem::path& real);

// Whether a grant of `granted` covers credential location `location` only
// because it is an ancestor of it: true when `granted` lies strictly above
// `location`. A grant that names the location itself, or a path inside it,
// covers it explicitly.
bool covers_only_as_ancestor(const std::filesystem::path& granted,
                             const std::filesystem::path& location);

}  // namespace velk::credential_paths
