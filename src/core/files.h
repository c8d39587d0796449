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

// Creates `dir` and its missing parents; `dir` itself gets `mode` (applied
// also when it already exists and is ours to change).
std::expected<void, std::string> create_dir_with_mode(const std::filesystem::path& dir, mode_t mode);

// The one place a workspace's `.velk` metadata directory is made: 0700.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// "<strerror> (os error N)" for errno `err`.
std::string os_error(int err);

}  // namespace velk::files
