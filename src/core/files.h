// File writes that are never seen half-done, and directories that only the
// user can read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"

namespace velk::files {

// The step of an atomic write that failed, for callers whose messages name it
// (the configuration files say "Failed to create temp config file: ...").
enum class WriteStep { Create, Write, Sync, Rename };

struct WriteError {
  WriteStep step;
  std::string message;  // as os_error gives it
  const std::string& text() const { return message; }
};

// Writes `bytes` as `name` in the directory open at `dirfd`, never seen
// half-done: a new temporary file in that directory, under a random name
// (".<name>.<random>.tmp") created with O_CREAT | O_EXCL | O_NOFOLLOW, so
// nothing planted in the directory is ever opened or followed; synced; then
// renamed over `name`, which replaces a symbolic link at `name` rather than
// writing through it; then the directory synced. The new file gets exactly
// `mode`. On failure the temporary file is removed and `name` is untouched.
// `name` is one path component. Workspace trees are written by agents and
// tools, so this is the form for anything written inside them.
std::expected<void, WriteError> write_atomic_at(int dirfd, std::string_view name,
                                                std::string_view bytes, mode_t mode = 0600);

// write_atomic_at for a file that others own the mode of (files written by
// tools in a workspace): an existing `name` keeps its permission bits, a new
// one gets `new_file_mode` less the umask, as open(2) would give it. A
// symbolic link at `name` is refused (ELOOP), never followed or replaced,
// and so is anything that is not a regular file (EISDIR for a directory,
// EINVAL otherwise).
std::expected<void, WriteError> write_atomic_at_keeping_mode(int dirfd, std::string_view name,
                                                             std::string_view bytes,
                                                             mode_t new_file_mode = 0666);

// write_atomic_at in the parent directory of `path`, for the application's
// own files, whose writes never overlap. It first removes the temporaries a
// crash may have left for `path` (unlinked, never followed): ours of the
// random form, and the fixed "<name>.tmp" of earlier builds; when something
// at that fixed name cannot be removed (a directory, say), the write fails
// at the Create step with that error and nothing is written.
std::expected<void, WriteError> write_atomic_steps(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode = 0600);

// write_atomic_steps with only the error's text, e.g. "Permission denied
// (os error 13)".
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode = 0600);

// Reads a whole file.
std::expected<std::string, std::string> read(const std::filesystem::path& path);
// The same into `out`, which keeps its capacity: for loops over many files.
std::expected<void, std::string> read_into(const std::filesystem::path& path, std::string& out);

// Creates `dir` and its missing parents (those with the default mode). Only
// a directory this call creates is given `mode`: an existing one keeps the
// mode and owner it has, which may well not be ours to change.
std::expected<void, std::string> create_dir_with_mode(const std::filesystem::path& dir,
                                                      mode_t mode);

// The one place a private directory (the home, a workspace's `.velk`) is
// made: create_dir_with_mode with 0700.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// One entry of a directory listing: its name, and its type as the listing
// gave it without following links (file_type::unknown when the file system
// does not say).
struct DirEntry {
  std::string name;
  std::filesystem::file_type type = std::filesystem::file_type::unknown;
};

// Lists `dir` in the order the system gives, "." and ".." left out. An entry
// the listing reports as an error is skipped and the listing goes on; only
// when it keeps failing without moving on does it end there, keeping what it
// had listed. The error is the errno of opening the directory.
std::expected<std::vector<DirEntry>, int> list_dir(const std::filesystem::path& dir);

// ---- walking directories by descriptor ------------------------------------
// Trees that agents and models write are walked through open descriptors,
// each directory opened relative to the one before with O_NOFOLLOW, so a
// link swapped in between a check and a use is never followed.

// Where an open descriptor really is (links resolved); empty when the
// system does not say.
std::filesystem::path fd_location(int fd);

// The directory `name` (one component) inside the open directory `dirfd`,
// never through a link. The error is the errno.
std::expected<UniqueFd, int> open_dir_at(int dirfd, const std::string& name);

// `relative` below the directory `base`, opened one component at a time
// with O_NOFOLLOW: every component but the last as a directory, the last
// with `flags` (O_NOFOLLOW and O_CLOEXEC added). Only plain names are
// taken; ".", "", "/" and ".." anywhere are EINVAL. An empty `relative`
// opens `base` itself. `base` is opened as it is, links and all: it is
// the trusted starting point.
std::expected<UniqueFd, int> open_beneath(const std::filesystem::path& base,
                                          const std::filesystem::path& relative, int flags);

// The entries of the open directory `fd` from its start, in the order the
// system gives, "." and ".." left out. Unlike list_dir, an entry the
// listing cannot give fails the whole listing with its errno.
std::expected<std::vector<DirEntry>, int> read_dir_at(int fd);

// The entry's type without following links: the listing's, else asked of
// the file system (fstatat with AT_SYMLINK_NOFOLLOW).
std::expected<std::filesystem::file_type, int> entry_type_at(int dirfd, const DirEntry& entry);

// Makes the directories of `relative` below the open directory `base_fd`
// where they are missing (mkdirat with `mode`, before the umask), each
// opened with O_NOFOLLOW before the next is looked at; the last one open.
// Plain names only, as open_beneath takes them; an empty `relative` opens
// `base_fd` itself again.
std::expected<UniqueFd, int> open_dirs_creating_at(int base_fd,
                                                   const std::filesystem::path& relative,
                                                   mode_t mode = 0777);

// Removes the entry `name` of the open directory `dirfd`, a directory with
// everything beneath it. Walked by descriptor: a link is unlinked, never
// followed, wherever it is met. However deep the tree, it takes one
// directory descriptor and no call stack per level. Stops at the first
// failure, leaving what it had not removed yet; a folder moved out of the
// tree while it is removed is such a failure (ENOENT).
std::expected<void, int> remove_tree_at(int dirfd, const std::string& name);

// Every byte from the current offset of `from` to its end, appended at the
// current offset of `to`; in the kernel where the two file systems allow.
std::expected<void, int> copy_bytes(int from, int to);

// The regular file `from_name` of the directory `from_dirfd` copied to the
// new file `to_name` of `to_dirfd`: created with O_EXCL | O_NOFOLLOW, so
// nothing that exists there (a file, a planted link) is replaced or written
// through, and given the source's permission bits without setuid and
// setgid. A source that is not a regular file (a link, a pipe, a device:
// opened without following or blocking, then looked at) is left alone:
// false. A failed copy removes the file it created. The error is the errno.
std::expected<bool, int> copy_file_at(int from_dirfd, const std::string& from_name, int to_dirfd,
                                      const std::string& to_name);

// ---- names that never replace ----------------------------------------------

// The name tried at `attempt` (from 0) for `name` in a folder: the name
// itself first, then "stem (n)" followed by the extension, split at the
// last dot unless that dot starts the name ("report (1).pdf", "archive.tar
// (1).gz", ".env (1)", "notes (1).").
std::string candidate_name(std::string_view name, std::uint32_t attempt);
// `folder` joined with candidate_name.
std::filesystem::path destination_candidate(const std::filesystem::path& folder,
                                            std::string_view name, std::uint32_t attempt);

// What create_unique_at made: the free name it took, open.
struct UniqueEntry {
  std::string name;
  UniqueFd fd;
};

// The candidate tried when creating failed, and the errno.
struct UniqueError {
  std::string name;
  int error = 0;
};

enum class EntryKind { File, Directory };

// Creates the first free candidate of `name` in the open directory `dirfd`:
// a file opened for writing with O_CREAT | O_EXCL | O_NOFOLLOW, or one
// directory (mkdirat, then opened with O_NOFOLLOW), with `mode` before the
// umask. The creation itself takes the name, so two callers at once never
// get the same one; any entry already there, a dangling link included,
// moves on to the next candidate. No upper bound.
std::expected<UniqueEntry, UniqueError> create_unique_at(int dirfd, std::string_view name,
                                                         EntryKind kind, mode_t mode);

// A copy of the open file `source_fd` (rewound first) as a new file under
// the first free candidate of `name` in the open folder `folder_fd`, with
// the mode of a new file (0666 before the umask). `source` and `folder` are
// the paths shown in messages and joined for the answer: the new file's
// path. Errors: "Failed to create `{}`: {}" (the candidate), "Failed to
// rewind `{}`: {}", "Failed to copy `{}`: {}" (the source); a failed copy
// removes its file.
std::expected<std::filesystem::path, std::string> copy_to_unique_destination_at(
    int source_fd, const std::filesystem::path& source, int folder_fd,
    const std::filesystem::path& folder, std::string_view name);

// copy_to_unique_destination_at for a file named by its path (links
// followed: a host file the user picked) into `folder`. Adds "Failed to
// open `{}`: {}" (the source or the folder).
std::expected<std::filesystem::path, std::string> copy_to_unique_destination(
    const std::filesystem::path& source, const std::filesystem::path& folder,
    std::string_view name);

// "<strerror> (os error N)" for errno `err`.
std::string os_error(int err);

// An open lock file (0600, created when missing, never through a link) and
// the flock taken on it. Closing it, which the destructor does, drops the
// lock; so does the end of the process, however it ends.
class LockFile {
 public:
  LockFile() = default;

  // The error is "Failed to open {path}: {os error}".
  static std::expected<LockFile, std::string> open(const std::filesystem::path& path);

  // flock(operation), retried when interrupted; the errno when refused
  // (EWOULDBLOCK for a LOCK_NB request another holder blocks).
  std::expected<void, int> lock(int operation);

  bool held() const { return static_cast<bool>(fd_); }

 private:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace velk::files
