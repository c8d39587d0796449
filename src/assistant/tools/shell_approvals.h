// Where the shell tool waits for the user's decisions on a command's
// segments. Start-up installs the application's registry of pending
// approvals (approvals::registry_shell_approvals: supersession, events,
// attention counts and the abandonment guard); tests may install their own,
// and without one a command that needs approval is refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "assistant/tools/approval_requests.h"
#include "assistant/tools/command_splitter.h"
#include "assistant/tools/context.h"
#include "config/workspace_config.h"

namespace velk::assistant::tools {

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
