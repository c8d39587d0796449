// Where the shell tool waits for the user's decisions on a command's
// segments. The registry of pending approvals (its supersession, events,
// attention counts and abandonment guard) answers here once it exists;
// until then a process-wide service is installed by whoever runs tools
// (tests, the tool driver), and without one a command that needs approval
// is refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "assistant/tools/command_splitter.h"
#include "assistant/tools/mod.h"
#include "config/workspace_config.h"

namespace velk::assistant::tools {

// What the user is asked: every segment that needs a decision, in order.
struct PermissionRequest {
  std::string request_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;  // always absent here
  std::string command;
  std::vector<SegmentApproval> segments;
};

class ShellApprovals {
 public:
  virtual ~ShellApprovals() = default;
  // The user's decisions, one per segment in order, or the failure text of
  // a request that was superseded or could not be put to the user.
  virtual boost::asio::awaitable<std::expected<std::vector<SegmentDecision>, std::string>> decide(
      const AppHandle& app, const ToolExecutionContext& context, PermissionRequest request) = 0;
};

void set_shell_approvals(std::shared_ptr<ShellApprovals> approvals);
std::shared_ptr<ShellApprovals> shell_approvals();

}  // namespace velk::assistant::tools

template <>
struct velk::json::Record<velk::assistant::tools::PermissionRequest> {
  using T = velk::assistant::tools::PermissionRequest;
  static constexpr std::string_view name = "PermissionRequest";
  static constexpr auto fields = std::make_tuple(
      required("requestId", &T::request_id), optional("workspaceId", &T::workspace_id).written_as_null(),
      optional("agentId", &T::agent_id).written_as_null(),
      optional("agentName", &T::agent_name).written_as_null(), required("command", &T::command),
      required("segments", &T::segments));
};
