// Per-workspace scratch directories that back a sandboxed command's /tmp.
//
// Workspaces that share a parent directory inside the home share one scratch
// root, `<parent>/.scratch`, with a directory per workspace named by its
// scratch id and a `.trash` for what is being deleted. A workspace's
// directory is emptied the first time it is used in a run of the
// application and then kept from command to command; at that moment the
// other directories of the root that this run has not used and that are
// more than seven days old are swept into the trash.
//
// Only what this module made is ever deleted: the root carries a marker
// file written when the root is created (a root without it is left alone
// and the command gets an empty in-memory /tmp), and deletions touch only
// entries named in the scratch-id form directly in the root or in the UUID
// form directly in the trash.
//
// Threads: ensure_session_scratch holds one process-wide plain mutex for
// its whole body and does its file work on the calling thread; recursive
// deletions run detached on the run time's blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::assistant::sandbox::scratch {

inline constexpr std::string_view kTrashName = ".trash";
inline constexpr std::string_view kMarkerName = ".velk-scratch";
// Entries older than this (strictly) are swept.
inline constexpr std::int64_t kMaxAgeSeconds = 604800;

// "<name>-<16 hex digits>": the workspace folder's name with every character
// outside [A-Za-z0-9_.-] made "_", cut to 40 characters ("ws" when that
// leaves nothing), and the FNV-1a 64 hash of the whole path's UTF-8 text.
std::string workspace_scratch_id(const std::filesystem::path& workspace);

// Whether `name` has the form of a scratch id, or of a trash entry.
bool is_scratch_id(std::string_view name);
bool is_trash_name(std::string_view name);

// The workspace's scratch directory in `root`, prepared on first use in this
// run; nothing when it cannot be had (logged). Never fails.
std::optional<std::filesystem::path> ensure_session_scratch(const std::filesystem::path& root,
                                                            const std::filesystem::path& workspace);

// Makes `dir` (an entry of `root`) exist and be empty; the old directory, if
// there was one, is moved into the trash and its new place returned.
std::expected<std::optional<std::filesystem::path>, std::string> reset_scratch_dir(
    const std::filesystem::path& root, const std::filesystem::path& dir);

// remove_entry on the blocking pool when called on a run-time worker,
// otherwise at once.
void spawn_delete(const std::filesystem::path& root, const std::filesystem::path& path);

// Deletes `path` (a directory with its contents, or the entry itself for a
// file or a link, never a link's target) only when it lies directly in
// `root` under a scratch-id name or directly in the trash under a UUID name;
// anything else is refused and logged.
void remove_entry(const std::filesystem::path& root, const std::filesystem::path& path);

// Tests: forget which ids this run has prepared, and fix the clock of the
// sweep (Unix nanoseconds; nothing means the real clock).
void forget_prepared_for_testing();
void set_now_for_testing(std::optional<std::int64_t> unix_ns);

}  // namespace velk::assistant::sandbox::scratch
