// A path waiting for the user's grant and the user's decision on it: what
// the path-grant tool puts to the user, the approvals keep waiting and the
// application's services (assistant/services.h) hand back.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "assistant/records/path_grant_fwd.h"
#include "config/workspace_config.h"
#include "core/codec.h"

namespace velk::assistant::tools {

// Always-decisions are saved for the requesting agent; that is the only scope.
using PermissionScope = DecisionScope;

// What the user is asked about one path.
struct PathGrantRequest {
  std::string request_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;  // the path-grant tool leaves it absent
  std::string requested_path;             // canonical and absolute
  FilesystemPathAccess requested_access = FilesystemPathAccess::ReadOnly;
  std::string reason;
  VELK_RECORD(PathGrantRequest, required("requestId", &T::request_id),
              optional("workspaceId", &T::workspace_id).written_as_null(),
              optional("agentId", &T::agent_id).written_as_null(),
              optional("agentName", &T::agent_name).written_as_null(),
              required("requestedPath", &T::requested_path),
              required("requestedAccess", &T::requested_access), required("reason", &T::reason));
};

namespace path_grant_decision {
struct Deny {
  bool operator==(const Deny&) const = default;
  VELK_RECORD(Deny);
};
struct AllowOnce {
  std::string path;
  FilesystemPathAccess access = FilesystemPathAccess::ReadOnly;
  bool operator==(const AllowOnce&) const = default;
  VELK_RECORD(AllowOnce, required("path", &T::path), required("access", &T::access));
};
struct AllowAlways {
  std::string path;
  FilesystemPathAccess access = FilesystemPathAccess::ReadOnly;
  PermissionScope scope = PermissionScope::Agent;
  bool operator==(const AllowAlways&) const = default;
  VELK_RECORD(AllowAlways, required("path", &T::path), required("access", &T::access),
              required("scope", &T::scope));
};
}  // namespace path_grant_decision

}  // namespace velk::assistant::tools

template <>
struct velk::json::Tagged<velk::assistant::tools::PathGrantDecision> {
  static constexpr std::string_view name = "PathGrantDecision";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> tags = {"deny", "allowOnce", "allowAlways"};
  static constexpr std::array<std::string_view, 3> variants = {"Deny", "AllowOnce", "AllowAlways"};
};
