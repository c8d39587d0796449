// What the tools put to the user and what they get back: a shell command's
// segments waiting for approval, a path waiting for a grant, and the
// decisions (the path grant's are records of their own, in
// assistant/records/path_grant.h). The approvals keep the waiting requests
// (assistant/approvals/); the tools ask through the shell approvals
// (shell_approvals.h) and the application's services (assistant/services.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/records/path_grant.h"
#include "assistant/tools/command_splitter.h"
#include "config/workspace_config.h"
#include "core/codec.h"

namespace velk::assistant::tools {

// What the user is asked: every segment that needs a decision, in order.
struct PermissionRequest {
  std::string request_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;  // the shell tool leaves it absent
  std::string command;
  std::vector<SegmentApproval> segments;
  VELK_RECORD(PermissionRequest, required("requestId", &T::request_id),
              optional("workspaceId", &T::workspace_id).written_as_null(),
              optional("agentId", &T::agent_id).written_as_null(),
              optional("agentName", &T::agent_name).written_as_null(),
              required("command", &T::command), required("segments", &T::segments));
};

}  // namespace velk::assistant::tools
