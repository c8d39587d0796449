// File writes that are never seen half-done, and directories that only the
// user can read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace velk::files {

// Writes `bytes` to a sibling temporary file ("<name>.tmp" in the same
// directory), syncs it, renames it over `path` and syncs the directory. The
// new file gets `mode`; on failure the temporary file is removed and `path`
// is untouched. The error is the system's text (strerror), e.g.
// "Permission denied (os error 13)".
std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode = 0600);

// The step of an atomic write that failed, for callers whose messages name it
// (the configuration files say "Failed to create temp config file: ...").
enum class WriteStep { Create, Write, Sync, Rename };

struct WriteError {
  WriteStep step;
  std::string message;  // as os_error gives it
};

// write_atomic, telling which step failed.
std::expected<void, WriteError> write_atomic_steps(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode = 0600);

// Reads a whole file.
std::expected<std::string, std::string> read(const std::filesystem::path& path);
// The same into `out`, which keeps its capacity: for loops over many files.
std::expected<void, std::string> read_into(const std::filesystem::path& path, std::string& out);

// Creates `dir` and its missing parents; `dir` itself gets `mode` (applied
// also when it already exists and is ours to change).
std::expected<void, std::string> create_dir_with_mode(const std::filesystem::path& dir, mode_t mode);

// The one place a workspace's `.velk` metadata directory is made: 0700.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// "<strerror> (os error N)" for errno `err`.
std::string os_error(int err);

// An open lock file (0600, created when missing, never through a link) and
// the flock taken on it. Closing it, which the destructor does, drops the
// lock; so does the end of the process, however it ends.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // The error is "Failed to open {path}: {os error}".
  static std::expected<LockFile, std::string> open(const std::filesystem::path& path);

  // flock(operation), retried when interrupted; the errno when refused
  // (EWOULDBLOCK for a LOCK_NB request another holder blocks).
  std::expected<void, int> lock(int operation);

  bool held() const { return fd_ >= 0; }

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velk::files
