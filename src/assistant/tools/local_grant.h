// fs_request_grant: the model asks the user for a path its workspace, its
// agent's grants and its run's session grants do not cover. A covered path
// answers at once; otherwise the request waits in the path-grant registry
// until the user answers, a newer request of the run for the same path and
// access replaces it, or the run ends. An allowed path becomes a session
// grant for the rest of the run (an allow-always one has also been saved
// into the agent's settings by the decision command).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "assistant/tools/context.h"
#include "assistant/tools/local_access.h"
#include "config/execution.h"
#include "core/codec.h"

namespace velk::assistant::tools {

struct FsRequestGrantParams {
  std::string path;
  FilesystemPathAccess access = FilesystemPathAccess::ReadOnly;
  std::string reason;
  VELK_RECORD(FsRequestGrantParams, required("path", &T::path), required("access", &T::access),
              required("reason", &T::reason));
};

namespace local {

boost::asio::awaitable<std::expected<Json, std::string>> execute_fs_request_grant(
    const AssistantDeps& deps, const ToolExecutionContext& context, FsRequestGrantParams params);

// Puts the request for `path_text` to the user and waits: an allowed path
// becomes a session grant and the answer is fs_request_grant's result; a
// denial, a superseded request or the run's end is the error. The file
// tools use it too, for a credential location (local_access.h).
boost::asio::awaitable<std::expected<Json, std::string>> ask_path_grant(
    const AssistantDeps& deps, const ToolExecutionContext& context, std::string path_text,
    FilesystemPathAccess access, std::string reason);

// The absolute path to ask for: trimmed, "~" and "~/..." expanded from
// HOME, links followed when it exists, else lexically normalised.
std::expected<std::filesystem::path, std::string> canonicalize_requested_path(
    const std::string& text);

// Whether a grant (the workspace root first) already gives the path with the
// access, the sibling-workspace mask applied.
bool path_already_covered(const GrantList& grants, const std::filesystem::path& path,
                          FilesystemPathAccess access);

// Adds the run's session grant for the path, with an approval origin.
void apply_session_grant(const ToolExecutionContext& context, const std::string& path,
                         FilesystemPathAccess access);

}  // namespace local

}  // namespace velk::assistant::tools
