// The waits on the two registries of requests waiting for the user (shell
// commands waiting for approval and paths waiting for a grant; the
// registries themselves are in assistant/waits/pending_requests.h, kept in
// the application state for the life of the process), their events, and
// the workspace deletion's view of them.
//
// A waiting call owns a guard (registry.cpp) that withdraws the request,
// emits the resolved and attention events and cancels the run when the call
// is dropped before an answer arrived. No event is emitted while a
// registry's lock is held.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/app.h"
#include "app/run_services.h"
#include "assistant/tools/approval_requests.h"
#include "assistant/tools/command_splitter.h"
#include "assistant/waits/pending_requests.h"
#include "config/execution.h"
#include "config/workspace_config.h"
#include "core/cancel.h"
#include "core/codec.h"
#include "core/runtime.h"

namespace velk::assistant::tools {
class ShellApprovals;
}

namespace velk::assistant::approvals {

// The request records, shared with the tools that ask
// (assistant/tools/approval_requests.h).
using tools::PathGrantDecision;
using tools::PathGrantRequest;
using tools::PermissionRequest;
using tools::PermissionScope;
namespace path_grant_decision = tools::path_grant_decision;

// The registries and their entries (assistant/waits/pending_requests.h).
using waits::PendingApproval;
using waits::PendingApprovalOutcome;
using waits::PendingApprovals;
using waits::PendingCounts;
using waits::PendingPathGrant;
using waits::PendingPathGrantOutcome;
using waits::PendingPathGrants;
using waits::PendingRequests;
using waits::Superseded;

// The payload of the attention events of both registries.
struct AttentionUpdate {
  std::optional<std::string> workspace_id;
  std::uint32_t pending_count = 0;
  VELK_RECORD(AttentionUpdate, optional("workspaceId", &T::workspace_id).written_as_null(),
              required("pendingCount", &T::pending_count));
};

// The workspace deletion's view of one registry.
template <class Entry>
class RegistryPurger final : public PendingRequestPurger {
 public:
  explicit RegistryPurger(PendingRequests<Entry>& registry) : registry_(registry) {}
  boost::asio::awaitable<std::vector<std::string>> purge_workspace_canceling_runs(
      std::string workspace_id, CancelRun cancel) override {
    auto runs = co_await registry_.purge_workspace_canceling_runs(std::move(workspace_id),
                                                                  std::move(cancel));
    co_return runs;
  }

 private:
  PendingRequests<Entry>& registry_;  // a sibling member of the same application state
};

// ---- events -------------------------------------------------------------------

namespace permissions {
// "permissions://resolved" with {"requestId"}; "permissions://attention"
// with an AttentionUpdate; "permissions://request" with the request. A
// failing emitter is logged as a warning and changes nothing else.
void emit_permission_resolved(const AppHandle& app, const std::string& request_id);
void emit_attention(const AppHandle& app, const std::optional<std::string>& workspace_id,
                    std::uint32_t count);
void emit_request(const AppHandle& app, const PermissionRequest& request);
}  // namespace permissions

namespace path_grants {
void emit_path_grant_resolved(const AppHandle& app, const std::string& request_id);
void emit_attention(const AppHandle& app, const std::optional<std::string>& workspace_id,
                    std::uint32_t count);
void emit_request(const AppHandle& app, const PathGrantRequest& request);
}  // namespace path_grants

// ---- the wait -------------------------------------------------------------------

// The user's answer to a request, or nothing when a newer request of the
// same run superseded it. Supersedes the run's older requests for the same
// command (emitting resolved and attention for each), registers the request,
// emits the request and attention events and waits without a time limit.
// When the request goes away unanswered the run is cancelled, and when the
// run is cancelled the call answers "run cancelled" (callers race it
// against the run's token and drop it first); either way the request is
// withdrawn with its resolved and attention events.
boost::asio::awaitable<std::expected<std::optional<std::vector<SegmentDecision>>, std::string>>
await_permission(const AppHandle& app, std::string run_id, rt::CancellationToken run_cancel,
                 PermissionRequest request);

boost::asio::awaitable<std::expected<std::optional<PathGrantDecision>, std::string>>
await_path_grant(const AppHandle& app, std::string run_id, rt::CancellationToken run_cancel,
                 PathGrantRequest request);

// The shell tool's approval service over the application's registry
// (assistant/tools/approvals_seam.h).
std::shared_ptr<tools::ShellApprovals> registry_shell_approvals();

}  // namespace velk::assistant::approvals
