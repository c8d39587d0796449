/*
 * Answers the page's shell-approval calls from the `pending_approvals` registry and writes the
 * lasting decisions into the agent's configuration. The count and list calls only forward to the
 * templates shared with the other waiting room. A decision runs in a fixed order: the request is
 * checked and taken out, the always-decisions are saved, the waiting call is answered, and last
 * the new pending count is announced. So the call gets no answer before the save has succeeded.
 */
#include "commands/permissions.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/app_state.h"
#include "assistant/approvals/registry.h"
#include "commands/pending_lists.h"
#include "config/text.h"
#include "core/json.h"
#include "workspaces/config.h"

namespace velk::commands {

namespace approvals = assistant::approvals;

boost::asio::awaitable<std::expected<void, std::string>> persist_decisions_to_agent(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string agent_id,
    std::vector<SegmentDecision> decisions) {
  // A prefix of blanks counts as none: a list holding just an AllowAlways of "  " leaves this
  // false, while one DenyAlways of "rm" makes it true and the whole list goes to the edit.
  const bool saves = std::any_of(decisions.begin(), decisions.end(), [](const SegmentDecision& d) {
    if (const auto* a = std::get_if<segment_decision::AllowAlways>(&d))
      return !config::trim_white_space(a->prefix).empty();
    if (const auto* b = std::get_if<segment_decision::DenyAlways>(&d))
      return !config::trim_white_space(b->prefix).empty();
    return false;
  });
  if (!saves) co_return std::expected<void, std::string>{};
  workspaces::ConfigEdit edit = [agent_id, decisions](WorkspaceConfig& config) {
    return config::workspace_config::persist_decisions(config, agent_id, decisions);
  };
  VELK_CO_TRY_VOID(co_await workspaces::update_workspace_config(
      std::move(state), std::move(workspace_id), std::move(edit)));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<CallResult> list_pending_permission_counts(AppHandle app, Args args) {
  return list_pending_counts<&AppState::pending_approvals>(std::move(app), std::move(args));
}

boost::asio::awaitable<CallResult> list_pending_permission_requests(AppHandle app, Args args) {
  return list_pending_requests<&AppState::pending_approvals>(std::move(app), std::move(args));
}

boost::asio::awaitable<CallResult> submit_permission_decision(AppHandle app, Args args) {
  VELK_CO_TRY(auto request_id, args.req<std::string>("requestId"));
  VELK_CO_TRY(auto decisions, args.req<std::vector<SegmentDecision>>("decisions"));
  const std::size_t given = decisions.size();
  // Runs against the entry the registry finds. A request without segments therefore accepts only
  // an empty list.
  auto one_per_segment =
      [given](const approvals::PendingApproval& e) -> std::expected<void, std::string> {
    const std::size_t wanted = e.request.segments.size();
    if (given == wanted) return {};
    return std::unexpected(
        fmt::format("The decisions must hold exactly one decision per command segment: the request "
                    "has {} segment{}, "
                    "but {} decision{} were given.",
                    wanted, wanted == 1 ? "" : "s", given, given == 1 ? "" : "s"));
  };
  // An error from the check goes straight back to the page, while an empty result means no such
  // request is waiting.
  VELK_CO_TRY(auto taken,
              co_await app.state->pending_approvals.take_checked(request_id, one_per_segment));
  if (!taken)
    co_return std::unexpected(fmt::format(
        "No pending approval with request_id `{}` (already resolved or cleared)", request_id));
  auto& entry = taken->entry;
  // Without both a workspace and an agent there is no policy to save into, so the decisions then
  // count for this request alone.
  if (entry.workspace_id && entry.request.agent_id) {
    // A refusal drops the entry unanswered: its call sees the channel close
    // and ends its run.
    VELK_CO_TRY_VOID(co_await persist_decisions_to_agent(app.state, *entry.workspace_id,
                                                         *entry.request.agent_id, decisions));
  }
  (void)entry.sender.send(approvals::PendingApprovalOutcome(std::move(decisions)));
  // Borrows `app` and `entry` from this frame, which stays alive until the awaited announcement is
  // done.
  auto emit = [&app, &entry](std::uint32_t n) {
    approvals::permissions::emit_attention(app, entry.workspace_id, n);
  };
  co_await app.state->pending_approvals.announce_count(entry.workspace_id, emit);
  co_return Json(nullptr);
}

}  // namespace velk::commands
