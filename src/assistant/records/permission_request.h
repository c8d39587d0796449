// A shell command waiting for the user's approval: its segments that need a
// decision, as the shell tool cuts them (assistant/tools/command_splitter.h),
// the approvals keep them waiting (assistant/waits/pending_requests.h) and
// the UI shows them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec.h"

namespace velk::assistant::tools {

// Opaque: the segment's effect cannot be read from its leading words.
enum class SegmentKind { Simple, Opaque };

// One segment that needs the user's decision.
struct SegmentApproval {
  std::string text;
  std::string suggested_prefix;  // empty: no suggestion
  SegmentKind kind = SegmentKind::Simple;
  bool operator==(const SegmentApproval&) const = default;
  VELK_RECORD(SegmentApproval, required("text", &T::text), required("kind", &T::kind),
              required("suggestedPrefix", &T::suggested_prefix));
};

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

template <>
struct velk::json::Enum<velk::assistant::tools::SegmentKind> {
  static constexpr std::string_view name = "SegmentKind";
  static constexpr std::array values = {
      std::pair{velk::assistant::tools::SegmentKind::Simple, std::string_view("simple")},
      std::pair{velk::assistant::tools::SegmentKind::Opaque, std::string_view("opaque")}};
};
