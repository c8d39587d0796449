/*
 * Settles requests for file system access that wait in the state's `pending_path_grants`.
 * Submitting a decision takes the entry out of that store, checks that the decision does not
 * exceed the request, saves a lasting grant to the agent's configuration, sends the outcome to the
 * waiting call and announces the new count. The order matters: an entry can be taken once, and the
 * outcome is sent only after the check and any save have succeeded. The two list commands read the
 * same store.
 */
#include "commands/path_grants.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "app/app_state.h"
#include "assistant/sandbox/profile.h"
#include "commands/pending_lists.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/runtime.h"
#include "workspaces/config.h"

namespace velk::commands {

namespace approvals = assistant::approvals;
namespace decision = approvals::path_grant_decision;
namespace profile = assistant::sandbox::profile;
namespace fs = std::filesystem;

namespace {

// The location with its links followed as far as it exists.
fs::path real_location(const fs::path& p) {
  std::error_code ec;
  // Example: if `/req/link` leads to `/etc`, then `/req/link/new` becomes `/etc/new` even though
  // `new` does not exist, and so no longer lies under `/req`.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : profile::normalize_path(r);
}

}  // namespace

std::expected<approvals::PathGrantDecision, std::string> validate_decision_against_request(
    const approvals::PathGrantRequest& request, approvals::PathGrantDecision decision) {
  if (std::holds_alternative<decision::Deny>(decision)) return decision;
  // Takes the decision by reference because it also rewrites the path. `/req/a/../b` for a request
  // of `/req` is accepted as `/req/b`, while `/req/../x` becomes `/x` and is refused.
  auto check = [&](auto& d) -> std::expected<void, std::string> {
    const fs::path requested(request.requested_path);
    // Compared without ".." and "." components, and again where the links
    // lead, so neither /req/../../x nor a link below /req widens the grant.
    const fs::path asked = profile::normalize_path(fs::path(d.path));
    if (!asked.is_absolute() || !profile::starts_with(asked, requested) ||
        !profile::starts_with(real_location(asked), real_location(requested)))
      return std::unexpected(
          fmt::format("Approval path `{}` is not the requested path `{}` or a descendant of it; "
                      "the modal may only narrow, "
                      "not widen",
                      d.path, request.requested_path));
    // Only the step from read-only to read-write is refused; the same or a lower access passes.
    if (request.requested_access == FilesystemPathAccess::ReadOnly &&
        d.access == FilesystemPathAccess::ReadWrite)
      return std::unexpected(
          std::string("Approval may not upgrade access from read_only to read_write; the modal may "
                      "only downgrade"));
    // From here on the checked spelling is the one that is saved and sent, not the text that was
    // submitted.
    d.path = asked.string();
    return {};
  };
  if (auto* once = std::get_if<decision::AllowOnce>(&decision)) {
    VELK_TRY_VOID(check(*once));
  } else if (auto* always = std::get_if<decision::AllowAlways>(&decision)) {
    VELK_TRY_VOID(check(*always));
  }
  return decision;
}

boost::asio::awaitable<std::expected<void, std::string>> persist_grant_to_agent(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string agent_id,
    std::string path, FilesystemPathAccess access, std::string reason) {
  // The closure copies its values, so it does not depend on this coroutine's parameters when the
  // update runs it.
  workspaces::ConfigEdit edit = [agent_id, path, access, reason](
                                    WorkspaceConfig& config) -> std::expected<void, std::string> {
    WorkspaceAgent* agent = config.find_agent(agent_id);
    if (!agent)
      return std::unexpected(fmt::format(
          "Cannot persist path grant: workspace agent not found for id `{}`", agent_id));
    auto& grants = agent->execution.filesystem.extra_paths;
    // Grants are matched by exact path text, so a grant on a parent directory does not count as a
    // match.
    auto it = std::find_if(grants.begin(), grants.end(),
                           [&](const FilesystemPathGrant& g) { return g.path == path; });
    // The same path with the same access is already granted: the edit succeeds and leaves origin
    // and timestamps as they were.
    if (it != grants.end() && it->access == access) return {};
    const std::int64_t now = now_ms();
    GrantOrigin origin = grant_origin::Approval{reason, now};
    // A different access replaces the one in place, so read-only `/req` approved as read-write
    // stays a single entry with a new origin.
    if (it != grants.end()) {
      it->access = access;
      it->origin = std::move(origin);
    } else {
      grants.push_back({path, access, std::move(origin)});
    }
    agent->updated_at = now;
    config.updated_at = now;
    return {};
  };
  VELK_CO_TRY_VOID(co_await workspaces::update_workspace_config(
      std::move(state), std::move(workspace_id), std::move(edit)));
  co_return std::expected<void, std::string>{};
}

// Not a coroutine itself: it returns the shared template's awaitable, with the member pointer
// choosing the store.
boost::asio::awaitable<CallResult> list_pending_path_grant_counts(AppHandle app, Args args) {
  return list_pending_counts<&AppState::pending_path_grants>(std::move(app), std::move(args));
}

boost::asio::awaitable<CallResult> list_pending_path_grant_requests(AppHandle app, Args args) {
  return list_pending_requests<&AppState::pending_path_grants>(std::move(app), std::move(args));
}

boost::asio::awaitable<CallResult> submit_path_grant_decision(AppHandle app, Args args) {
  VELK_CO_TRY(auto request_id, args.req<std::string>("requestId"));
  VELK_CO_TRY(auto given, args.req<approvals::PathGrantDecision>("decision"));
  // Both arguments are decoded before this, so a malformed call leaves the request pending.
  auto taken = co_await app.state->pending_path_grants.take(request_id);
  if (!taken)
    co_return std::unexpected(fmt::format(
        "No pending path-grant with request_id `{}` (already resolved or cleared)", request_id));
  // From here on a refusal drops the entry unanswered: its call sees the
  // channel close and ends its run.
  auto& entry = taken->entry;
  // Validation follows links on disk, so it runs on the blocking pool with its own copy of the
  // request.
  auto validate = [request = entry.request, given = std::move(given)]() mutable {
    return validate_decision_against_request(request, std::move(given));
  };
  VELK_CO_TRY(auto checked, co_await rt::blocking(std::move(validate)));
  // Only a lasting approval is written to the configuration, and it needs both ids to find the
  // agent. A one-time approval or a denial goes straight to the send.
  if (const auto* always = std::get_if<decision::AllowAlways>(&checked)) {
    if (!entry.agent_id)
      co_return std::unexpected(
          std::string("Cannot persist path grant: pending entry has no agent_id"));
    if (!entry.workspace_id)
      co_return std::unexpected(
          std::string("Cannot persist path grant: pending entry has no workspace_id"));
    VELK_CO_TRY_VOID(co_await persist_grant_to_agent(app.state, *entry.workspace_id,
                                                     *entry.agent_id, always->path, always->access,
                                                     entry.request.reason));
  }
  (void)entry.sender.send(approvals::PendingPathGrantOutcome(std::move(checked)));
  // Captures by reference are enough here, since `app` and `entry` live in this frame until the
  // announcement has been awaited.
  auto emit = [&app, &entry](std::uint32_t n) {
    approvals::path_grants::emit_attention(app, entry.workspace_id, n);
  };
  co_await app.state->pending_path_grants.announce_count(entry.workspace_id, emit);
  co_return Json(nullptr);
}

}  // namespace velk::commands
