// The file tools: fs_list, fs_glob, fs_read and fs_write, every path
// through the grants of local_access.h.
//
// What is opened is checked, not only what was named: a directory or file
// is opened first and the location of the open descriptor is tested
// against the grants, and entries below it are opened relative to it
// without following links. A write opens its parent directory that way and
// replaces the final name through that descriptor (a sibling temporary,
// synced, renamed over it, the old mode kept); a link at the final name is
// refused. The workspace's own configuration, database and lock are never
// written, and a write into a git repository's own files needs the user's
// approval. A read takes only regular files and reads no further than the
// slice it returns needs.
//
// Threads: the work runs on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "assistant/tools/context.h"
#include "assistant/tools/local.h"

namespace velk::assistant::tools::local {

inline constexpr std::uint64_t kListDefault = 200, kListMax = 2000;
inline constexpr std::uint64_t kReadDefault = 20000, kReadMax = 200000;

// An entry as answered: its path already as text (`agent_path_string`).
struct FilesystemEntry {
  std::string path;
  std::string kind;  // "file", "directory", "symlink", "other"
};

Json serialize_entries(std::vector<FilesystemEntry> entries);

// Blocking.
std::expected<Json, std::string> fs_list(const ToolExecutionContext& context,
                                         const FsListParams& params);
std::expected<Json, std::string> fs_glob(const ToolExecutionContext& context,
                                         const FsGlobParams& params);
std::expected<Json, std::string> fs_read(const ToolExecutionContext& context,
                                         const FsReadParams& params);
std::expected<Json, std::string> fs_write(const ToolExecutionContext& context,
                                          const FsWriteParams& params);

// A write whose real location is in a git repository's own files (its
// `.git` directory, a `.git` file, a repository directory by another name):
// that location, which execute_fs_write puts to the user for approval before
// writing; fs_write alone refuses it.
std::optional<std::filesystem::path> git_write_needing_approval(const ToolExecutionContext& context,
                                                                const FsWriteParams& params);

// fs_list, fs_read and fs_write first ask the user for a grant of a path in
// a credential location that only a grant above it would cover
// (local_access.h), naming themselves by `tool`; fs_write then asks for
// approval of a write into a git repository's own files.
boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_list(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string_view tool,
    FsListParams params);
boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_glob(
    const ToolExecutionContext& context, FsGlobParams params);
boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_read(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string_view tool,
    FsReadParams params);
boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_write(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string_view tool,
    FsWriteParams params);

}  // namespace velk::assistant::tools::local
