// bash_exec: one command line run with /bin/sh inside the sandbox, in a
// working directory the agent may reach, under the agent's command policy;
// what the policy leaves open waits for the user's decision on each
// segment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assistant/sandbox/profile.h"
#include "assistant/tools/command_splitter.h"
#include "assistant/tools/context.h"
#include "core/codec.h"

namespace velk::assistant::tools {

struct BashExecParams {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_output_chars;
  VELK_RECORD(BashExecParams, required("command", &T::command), defaulted("cwd", &T::cwd),
              defaulted("timeoutMs", &T::timeout_ms),
              defaulted("maxOutputChars", &T::max_output_chars));
};

namespace local {

inline constexpr std::uint64_t kShellTimeoutDefault = 300000, kShellTimeoutMax = 1800000;
inline constexpr std::uint64_t kShellOutputDefault = 20000, kShellOutputMax = 200000;

boost::asio::awaitable<std::expected<Json, std::string>> execute_bash_exec(
    const AssistantDeps& deps, const ToolExecutionContext& context, BashExecParams params);

std::expected<std::filesystem::path, std::string> resolve_shell_cwd(
    const ToolExecutionContext& context, const std::optional<std::string>& cwd);
std::vector<std::string> shell_argv(const std::string& command);
std::string augment_timeout_error(const std::string& error, std::uint64_t limit_ms, bool requested);

// The sandbox profile of one command: the grants of the call, the
// workspace's scratch directory and the agent's sandbox settings.
std::expected<sandbox::SandboxProfile, std::string> sandbox_profile(
    const ToolExecutionContext& context, const std::filesystem::path& root);

// Waits for the user's decisions and applies them to the run's lists.
boost::asio::awaitable<std::expected<void, std::string>> await_user_permission(
    const AssistantDeps& deps, const ToolExecutionContext& context, const std::string& command,
    std::vector<SegmentApproval> segments);

}  // namespace local

}  // namespace velk::assistant::tools
