// The workspace file browser's ground rules: resolving the paths the UI
// names inside a workspace root, the protected names that are left alone,
// the records of files and folders, how a file is classified by its name,
// and the bounded walks over a workspace tree (listing, counting, search,
// artifact statistics).
//
// Containment is decided on real locations: a symbolic link inside the
// root that leads outside is never followed when reading, listing,
// searching or counting, and a ".." component anywhere in a relative path
// is refused, so "docs/../.velk" is no way around a protected name.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/fd.h"

namespace velk::workspaces {

// ---- paths and protection ------------------------------------------------

// The directory names that copies, moves, deletions, listings, searches and
// the artifact statistics leave alone: the workspace's metadata, tool
// caches, dependency trees and build outputs. Compared exactly.
bool is_protected_name(std::string_view name);

// Whether `path` is `root` or lies below it, component by component of the
// normalised paths; an empty root contains nothing.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// An existing regular file inside `root`, for reading and downloading.
// Errors: "Path {} is outside the workspace root", "Path {} resolves outside
// the workspace root" (a link leading out), "File not found: {}", "Not a
// file: {}".
std::expected<std::filesystem::path, std::string> resolve_workspace_file_path(
    const std::filesystem::path& root, const std::filesystem::path& relative);

// A path inside `root` that may not exist yet, for writing. Errors: "Path {}
// is outside the workspace root", "Path {} resolves outside the workspace
// root" (an existing part of it is a link leading out).
std::expected<std::filesystem::path, std::string> resolve_workspace_file_target(
    const std::filesystem::path& root, const std::filesystem::path& relative);

struct CopySource {
  std::filesystem::path path;  // canonical
  bool is_directory = false;   // the source itself, not followed
  std::string name;
};

// The source of a copy or a move, named by the UI's request text. Its
// name must be UTF-8 unless `any_name` (a move keeps the name's bytes).
std::expected<CopySource, std::string> resolve_copy_source(const std::filesystem::path& root,
                                                           std::string_view request,
                                                           bool any_name = false);

// The canonical path of an existing folder inside `root` to move into; a
// blank text is the root itself.
std::expected<std::filesystem::path, std::string> resolve_artifact_destination_dir(
    const std::filesystem::path& root, std::string_view destination);

// `path` relative to `root` as text; the root itself is "". Errors: "Path {}
// is outside the workspace root", "Path {} is not valid UTF-8".
std::expected<std::string, std::string> workspace_relative_path(const std::filesystem::path& root,
                                                                const std::filesystem::path& path);

// Whether the file browser must refuse to delete `relative`: decided by the
// first component (absolute, ".", "..", empty and protected names are
// refused), and by any ".." further in.
bool is_protected_artifact_path(std::string_view relative);

// Whether a directory at `path` is left out of listings.
bool should_skip_artifact_dir(const std::filesystem::path& path);

// `path`, inside `root` as the rules above accepted it, opened where it
// really is: links that stay inside are resolved first, then every
// component from the real root is opened with O_NOFOLLOW, so a link
// swapped in since the check is refused (ELOOP, ENOTDIR) rather than
// followed out. ELOOP too when the real location lies outside.
std::expected<UniqueFd, int> open_inside_root(const std::filesystem::path& root,
                                              const std::filesystem::path& path, int flags);

// ---- writing, deleting, copying, moving ----------------------------------
// Every change is made relative to a directory opened as open_inside_root
// opens it; nothing is written through a link, and copies and moves never
// replace an entry that exists.

// Saves `content` as the file `relative` names (resolve_workspace_file_target),
// making its missing folders (0777 before the umask). The file is replaced
// whole (files::write_atomic_at_keeping_mode): an existing file keeps its
// mode, a link at the name is refused. Errors: those of the resolution,
// "Failed to prepare {}: {}" (the folder), "Failed to write {}: {}" (the
// file; the root itself for an empty path).
std::expected<void, std::string> write_workspace_file(const std::filesystem::path& root,
                                                      const std::filesystem::path& relative,
                                                      std::string_view content);

// Removes the entry the request names, a folder with everything below it,
// a link as a link. Refused: the root ("Cannot delete the workspace
// root."), a first component that is a protected name, also where it is
// reached through a link ("Refusing to delete a protected path: {}"),
// ".." anywhere and paths outside ("Path {} is outside the workspace
// root", "Path {} resolves outside the workspace root"). Errors: "Path not
// found: {}: {}", "Failed to delete {}: {}" (a folder may then be half
// gone). {} is the trimmed request.
std::expected<void, std::string> delete_workspace_path(const std::filesystem::path& root,
                                                       std::string_view request);

// The tree of the open directory `from_fd` copied into the open directory
// `to_fd` (`from` and `to` are their paths for the messages): folders with
// a protected name, links, pipes, sockets and devices are left out; files
// keep their permission bits without setuid and setgid. A folder whose
// copy's path would be PATH_MAX bytes or longer is not made (ENAMETOOLONG).
// Errors: "Failed to read `{}`: {}", "Failed to stat `{}`: {}", "Failed to
// create `{}`: {}", "Failed to copy `{}`: {}"; the first one ends the copy.
std::expected<void, std::string> copy_dir_recursive(int from_fd, const std::filesystem::path& from,
                                                    int to_fd, const std::filesystem::path& to);

// A copy of the resolved `source` of the workspace at `source_root` under
// the first free candidate of its name in `destination` (a workspace's
// root): a file with the mode of a new file, a folder through
// copy_dir_recursive, removed again when that fails. The new entry's path.
// Errors: "Failed to resolve the source workspace root: {}", "Failed to
// open `{}`: {}", "`{}` is not a regular file.", "Failed to create `{}`:
// {}", and those of the copies.
std::expected<std::filesystem::path, std::string> copy_artifact_to_unique_destination(
    const std::filesystem::path& source_root, const CopySource& source,
    const std::filesystem::path& destination);

// The resolved `source` (canonical, inside `root`) renamed into the
// resolved folder `destination` under the first free candidate of `name`,
// by renameat2 with RENAME_NOREPLACE: whole or not at all, never over an
// entry, never across file systems. A source already in `destination`
// stays: its path. The path after the move. Errors: "Failed to resolve the
// workspace root: {}", "Failed to move `{}` to `{}`: {}".
std::expected<std::filesystem::path, std::string> move_artifact_to_unique_destination(
    const std::filesystem::path& root, const std::filesystem::path& source,
    const std::filesystem::path& destination, std::string_view name);

// A fork's copy of a workspace's durable files: the tree of `source_root`
// into `destination_root` at the same relative paths, except the source's
// `.velk/config.json`, `.velk/config.json.tmp`, `.velk/images`, `.velk/lock`
// and `.velk/data.sqlite*`. Links are left out (logged at debug), as are
// pipes, sockets and devices; files are created as copy_file_at creates
// them; a folder whose copy's path would be PATH_MAX bytes or longer is not
// made (ENAMETOOLONG). Errors: "Failed to read {}: {}", "Failed to inspect directory
// entry: {}", "Failed to inspect {}: {}", "Failed to create {}: {}",
// "Failed to copy {} to {}: {}"; what was copied before stays.
std::expected<void, std::string> copy_workspace_durable_files(
    const std::filesystem::path& source_root, const std::filesystem::path& destination_root);

// ---- records -------------------------------------------------------------

// Paths on the wire. JSON text must be UTF-8, while a name on disk may be
// any bytes: an entry whose relative path is not UTF-8 carries, beside its
// repaired `path` for display, `pathBytes`, the path's bytes in base64. The
// commands that take a path take that form back (the arguments
// `pathBytes`, `destDirPathBytes` and `relPathBytes` beside the text, a
// {"bytes": ...} import source), so every listed name can be opened, read,
// moved, deleted or imported.
std::optional<std::string> path_bytes_of(std::string_view raw);
// The path a request names: the bytes when they were sent, else the text.
std::expected<std::string, std::string> requested_path(std::string_view text,
                                                       const std::optional<std::string>& bytes);

struct WorkspaceFileEntry {
  std::string path;  // relative to the workspace root
  std::string relative_path;
  std::string name;
  std::string viewer;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> updated_at;  // Unix milliseconds
  std::optional<std::string> preview;
  std::optional<std::string> path_bytes;  // see path_bytes_of
  bool operator==(const WorkspaceFileEntry&) const = default;
  VELK_RECORD(WorkspaceFileEntry, required("path", &T::path),
              required("relativePath", &T::relative_path), required("name", &T::name),
              required("viewer", &T::viewer), optional("size", &T::size),
              optional("updatedAt", &T::updated_at), optional("preview", &T::preview),
              optional("pathBytes", &T::path_bytes));
};

struct WorkspaceDirEntry {
  std::string path;
  std::string name;
  std::string kind;  // "file" or "directory"
  std::optional<std::string> viewer;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> updated_at;
  std::optional<std::uint64_t> child_count;
  std::optional<std::string> path_bytes;  // see path_bytes_of
  VELK_RECORD(WorkspaceDirEntry, required("path", &T::path), required("name", &T::name),
              required("kind", &T::kind), optional("viewer", &T::viewer),
              optional("size", &T::size).written_as_null(),
              optional("updatedAt", &T::updated_at).written_as_null(),
              optional("childCount", &T::child_count).written_as_null(),
              optional("pathBytes", &T::path_bytes));
};

struct WorkspaceFileBytes {
  std::string path;
  std::string mime;
  std::string base64;
  VELK_RECORD(WorkspaceFileBytes, required("path", &T::path), required("mime", &T::mime),
              required("base64", &T::base64));
};

struct WorkspaceFileContent {
  std::string path;
  std::string viewer;
  std::string content;
  VELK_RECORD(WorkspaceFileContent, required("path", &T::path), required("viewer", &T::viewer),
              required("content", &T::content));
};

// ---- classification ------------------------------------------------------

// "canvas", "dashboard", "markdown", "html", "json", "external" or "text".
std::string viewer_for_path(const std::filesystem::path& path);
// "application/octet-stream" for anything not known.
std::string mime_for_path(const std::filesystem::path& path);
// png, jpg/jpeg, gif and webp only.
std::optional<std::string> image_media_type_from_extension(const std::filesystem::path& path);

// The modification time in Unix milliseconds; none before 1970.
std::optional<std::int64_t> file_updated_at(const struct stat& st);

// Full Unicode lower case (names in listings, search queries and paths).
std::string lower_case(std::string_view text);

// ---- entries and walks ---------------------------------------------------

inline constexpr std::size_t kCollectFilesCap = 500;
inline constexpr std::size_t kChildCountCap = 1000;
inline constexpr std::size_t kSearchResultsCap = 1000;

// The entry of a regular file below `root` (links followed, but only to a
// file inside `root`); none otherwise.
std::optional<WorkspaceFileEntry> build_file_entry(const std::filesystem::path& root,
                                                   const std::filesystem::path& path);

// Appends the files below `dir`, depth first in directory order, until
// `out` holds 500. Folders are walked by descriptor, never through a link,
// and no deeper than a path can name. Errors: "Failed to read {}: {}", "Failed to inspect
// directory entry: {}", "Failed to inspect {}: {}"; `out` keeps what it had.
std::expected<void, std::string> collect_files(const std::filesystem::path& dir,
                                               const std::filesystem::path& root,
                                               std::vector<WorkspaceFileEntry>& out,
                                               bool skip_protected);

// The entries of `dir` but protected folders, at most 1000; 0 when it
// cannot be read.
std::uint64_t count_direct_children(const std::filesystem::path& dir);

// Appends the files below `dir` whose lower-cased relative path contains
// `query` (already lower case), until `out` holds 1000. Walked by
// descriptor, never through a link, and no deeper than a path can name.
// Never fails.
void search_artifact_files(const std::filesystem::path& dir, const std::filesystem::path& root,
                           std::string_view query, std::vector<WorkspaceFileEntry>& out);

// Newest first; entries without a time after those with one; then by path.
void sort_workspace_entries(std::vector<WorkspaceFileEntry>& entries);

// Folders first, then by lower-cased name; stable.
void sort_dir_entries(std::vector<WorkspaceDirEntry>& entries);

// ---- artifact statistics -------------------------------------------------

struct ArtifactTreeStats {
  std::int64_t count = 0;
  std::int64_t latest_modified_at = 0;
  bool capped = false;
};

struct ArtifactWalk {
  static constexpr std::int64_t kLimit = 25000;
  std::int64_t limit = kLimit;
  std::int64_t visited = 0;
  std::int64_t count = 0;
  std::int64_t latest = 0;

  void walk(const std::filesystem::path& dir);
  void fold_mtime(const std::filesystem::path& entry);
};

// Never fails: what cannot be read is passed over, times it cannot read
// count as 0.
ArtifactTreeStats artifact_tree_stats(const std::filesystem::path& root);

}  // namespace velk::workspaces
