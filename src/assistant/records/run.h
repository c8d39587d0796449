// A run is one turn of the assistant in a session; a tool invocation is one
// call of a tool during a run. Both are only written as JSON (they come back
// from the database through the store's row decoders); their usage and
// notices are also read, from their stored columns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"

namespace velk::assistant {

// Queued, Running and WaitingForTool are the active statuses: a session
// with such a run has an active run, and start-up recovery fails them.
enum class RunStatus {
  Queued,
  Running,
  WaitingForTool,
  Completed,
  CompletedWithWarnings,
  Failed,
  Cancelled,
};

inline bool is_active(RunStatus status) {
  return status == RunStatus::Queued || status == RunStatus::Running ||
         status == RunStatus::WaitingForTool;
}

enum class RunTrigger {
  UserMessage,
  Retry,
  Scheduled,
  ManualAutomation,
  InterAgentCall,
  WorkspaceTask,
};

// Pending and Running are unfinished: failed with their run, and at start-up.
enum class ToolCallStatus { Pending, Running, Completed, Failed };

enum class RunNoticeKind {
  CommandDenied,
  PathDenied,
  SandboxUnavailable,
  PathGranted,
  PathGrantDenied,
};

// Token counts as the provider reported them; each may be missing.
struct RunUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> total_tokens;

  // Folds one usage report of a streaming answer into this one: each count
  // becomes the largest reported, a missing one takes the other's. Reports
  // repeat running totals, so adding them would count tokens twice; maxima
  // also cannot overflow. `total_tokens` is merged like the rest, not
  // recomputed.
  void merge_turn_report(const RunUsage& other);

  bool operator==(const RunUsage&) const = default;
  VELK_RECORD(RunUsage, optional("inputTokens", &T::input_tokens),
              optional("outputTokens", &T::output_tokens),
              optional("reasoningTokens", &T::reasoning_tokens),
              optional("totalTokens", &T::total_tokens));
};

struct RunNotice {
  RunNoticeKind kind = RunNoticeKind::CommandDenied;
  std::string message;         // shown to the user
  std::int64_t timestamp = 0;  // Unix milliseconds

  bool operator==(const RunNotice&) const = default;
  VELK_RECORD(RunNotice, required("kind", &T::kind), required("message", &T::message),
              required("timestamp", &T::timestamp));
};

struct AssistantRun {
  std::string id;
  std::string session_id;
  RunStatus status = RunStatus::Queued;
  RunTrigger trigger = RunTrigger::UserMessage;
  std::string connection_id;
  std::string protocol_id;
  std::string model_id;
  std::int64_t started_at = 0;  // Unix milliseconds, when stored
  std::optional<std::int64_t> completed_at;
  std::optional<RunUsage> usage;
  std::optional<std::string> error;
  std::vector<RunNotice> notices;

  bool operator==(const AssistantRun&) const = default;
  VELK_RECORD(AssistantRun, required("id", &T::id), required("sessionId", &T::session_id),
              required("status", &T::status), required("trigger", &T::trigger),
              required("connectionId", &T::connection_id), required("protocolId", &T::protocol_id),
              required("modelId", &T::model_id), required("startedAt", &T::started_at),
              optional("completedAt", &T::completed_at), optional("usage", &T::usage),
              optional("error", &T::error), defaulted("notices", &T::notices).omitted_when_empty());
};

struct ToolInvocation {
  std::string id;  // chosen by whoever records the call
  std::string run_id;
  std::string session_id;
  std::string tool_name;
  Json params;
  ToolCallStatus status = ToolCallStatus::Pending;
  std::optional<Json> result;  // a present null is written as null
  std::optional<std::string> error;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> completed_at;

  bool operator==(const ToolInvocation&) const = default;
  VELK_RECORD(ToolInvocation, required("id", &T::id), required("runId", &T::run_id),
              required("sessionId", &T::session_id), required("toolName", &T::tool_name),
              required("params", &T::params).keys_sorted(), required("status", &T::status),
              optional("result", &T::result).keys_sorted(), optional("error", &T::error),
              required("startedAt", &T::started_at), optional("completedAt", &T::completed_at));
};

}  // namespace velk::assistant

template <>
struct velk::json::Enum<velk::assistant::RunStatus> {
  using E = velk::assistant::RunStatus;
  static constexpr std::string_view name = "RunStatus";
  static constexpr std::array values = {
      std::pair{E::Queued, std::string_view("queued")},
      std::pair{E::Running, std::string_view("running")},
      std::pair{E::WaitingForTool, std::string_view("waiting_for_tool")},
      std::pair{E::Completed, std::string_view("completed")},
      std::pair{E::CompletedWithWarnings, std::string_view("completed_with_warnings")},
      std::pair{E::Failed, std::string_view("failed")},
      std::pair{E::Cancelled, std::string_view("cancelled")}};
};

template <>
struct velk::json::Enum<velk::assistant::RunTrigger> {
  using E = velk::assistant::RunTrigger;
  static constexpr std::string_view name = "RunTrigger";
  static constexpr std::array values = {
      std::pair{E::UserMessage, std::string_view("user_message")},
      std::pair{E::Retry, std::string_view("retry")},
      std::pair{E::Scheduled, std::string_view("scheduled")},
      std::pair{E::ManualAutomation, std::string_view("manual_automation")},
      std::pair{E::InterAgentCall, std::string_view("inter_agent_call")},
      std::pair{E::WorkspaceTask, std::string_view("workspace_task")}};
};

template <>
struct velk::json::Enum<velk::assistant::ToolCallStatus> {
  using E = velk::assistant::ToolCallStatus;
  static constexpr std::string_view name = "ToolCallStatus";
  static constexpr std::array values = {std::pair{E::Pending, std::string_view("pending")},
                                        std::pair{E::Running, std::string_view("running")},
                                        std::pair{E::Completed, std::string_view("completed")},
                                        std::pair{E::Failed, std::string_view("failed")}};
};

template <>
struct velk::json::Enum<velk::assistant::RunNoticeKind> {
  using E = velk::assistant::RunNoticeKind;
  static constexpr std::string_view name = "RunNoticeKind";
  static constexpr std::array values = {
      std::pair{E::CommandDenied, std::string_view("command_denied")},
      std::pair{E::PathDenied, std::string_view("path_denied")},
      std::pair{E::SandboxUnavailable, std::string_view("sandbox_unavailable")},
      std::pair{E::PathGranted, std::string_view("path_granted")},
      std::pair{E::PathGrantDenied, std::string_view("path_grant_denied")}};
};

// `optional`, not `defaulted`: the array form holds exactly four counts.
