/*
 * Turns a shell command or a path that needs the user's consent into a suspended call that resumes
 * with the decision. await_permission and await_path_grant each build an entry holding the sending
 * half of a oneshot; the shared wait_for_user then displaces older requests with the same key,
 * registers the entry, emits its events and waits on the receiving half. Kind maps the entry type
 * to its registry and events, so one body serves both. The registry, the UI's view and the run's
 * cancellation token have to stay in step, and AbandonedRequestGuard sees to that when no answer
 * comes.
 */
#include "assistant/approvals/registry.h"

#include <fmt/format.h>

#include <exception>

#include "assistant/services.h"
#include "assistant/tools/shell_approvals.h"
#include "core/json.h"
#include "core/log.h"
#include "core/try.h"

namespace velk::assistant::approvals {

namespace {

// Log targets for failed emits. A failed permission request event is logged under the shell tool's
// target, while the resolved and attention events of the same registry use the permissions one.
constexpr std::string_view kPermissionsTarget = "velk_lib::assistant::approvals::permissions";
constexpr std::string_view kPathGrantsTarget = "velk_lib::assistant::approvals::path_grants";
constexpr std::string_view kShellToolTarget = "velk_lib::assistant::tools::local";

// The emitter's failure is the listener's business: it is logged, and the
// request goes on as if the event had been seen.
void emit_logged(const AppHandle& app, std::string_view event, const Json& payload,
                 std::string_view target, std::string_view failure) {
  // `failure` is a format string known only at run time, hence fmt::runtime; it needs one {} for
  // the error text. The second handler takes exceptions not derived from std::exception, so
  // neither kind reaches the waiting call.
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    log::warn(target, fmt::format(fmt::runtime(failure), e.what()));
  } catch (...) {
    log::warn(target, fmt::format(fmt::runtime(failure), "unknown error"));
  }
}

Json resolved_payload(const std::string& request_id) {
  Json out = Json::object();
  out["requestId"] = request_id;
  return out;
}

// The count is the total still waiting, not a change, so a listener can replace its number with
// it.
Json attention_payload(const std::optional<std::string>& workspace_id, std::uint32_t count) {
  return json::to_value(AttentionUpdate{workspace_id, count});
}

// What differs between the two registries for the shared wait below.
template <class Entry>
struct Kind;

// The primary template has no definition, so an entry type without its own specialization fails to
// compile instead of using the wrong registry or events.
template <>
struct Kind<PendingApproval> {
  static PendingApprovals& registry(AssistantServices& services) {
    return services.waiting_approvals();
  }
  static void resolved(const AppHandle& app, const std::string& id) {
    permissions::emit_permission_resolved(app, id);
  }
  static void attention(const AppHandle& app, const std::optional<std::string>& ws,
                        std::uint32_t n) {
    permissions::emit_attention(app, ws, n);
  }
  static void request(const AppHandle& app, const PermissionRequest& r) {
    permissions::emit_request(app, r);
  }
};

template <>
struct Kind<PendingPathGrant> {
  static PendingPathGrants& registry(AssistantServices& services) {
    return services.waiting_path_grants();
  }
  static void resolved(const AppHandle& app, const std::string& id) {
    path_grants::emit_path_grant_resolved(app, id);
  }
  static void attention(const AppHandle& app, const std::optional<std::string>& ws,
                        std::uint32_t n) {
    path_grants::emit_attention(app, ws, n);
  }
  static void request(const AppHandle& app, const PathGrantRequest& r) {
    path_grants::emit_request(app, r);
  }
};

// Tells the UI the workspace's current count of the registry's requests.
template <class Entry>
boost::asio::awaitable<void> announce(const AppHandle& app, AssistantServices& services,
                                      std::optional<std::string> workspace_id) {
  // The lambda borrows from this coroutine's frame and its caller's. That works because
  // announce_count is awaited right here and announce is awaited by its callers; a spawned
  // announce would need copies, such as withdraw takes.
  auto emit = [&app, &workspace_id](std::uint32_t n) {
    Kind<Entry>::attention(app, workspace_id, n);
  };
  co_await Kind<Entry>::registry(services).announce_count(workspace_id, emit);
}

// Takes the request out if it is still pending and tells the UI it is gone.
template <class Entry>
boost::asio::awaitable<void> withdraw(AppHandle app, std::string request_id,
                                      std::optional<std::string> workspace_id) {
  // The parameters are held by value because the guard's destructor spawns this coroutine, and the
  // guard may be gone by the time it runs.
  auto services = app.services();
  if (!services) co_return;
  auto taken = co_await Kind<Entry>::registry(*services).take(request_id);
  // An empty result means the request has already left the registry, so this call emits nothing
  // for it.
  if (!taken) co_return;
  Kind<Entry>::resolved(app, request_id);
  co_await announce<Entry>(app, *services, workspace_id);
}

// Owned by a waiting call from registration on. Dropped while still armed
// (the run's task ended, the MCP request was abandoned), it cancels the run
// and withdraws the request from a task of its own: a destructor cannot
// wait for the registry's lock.
template <class Entry>
class AbandonedRequestGuard {
 public:
  AbandonedRequestGuard(AppHandle app, std::string request_id,
                        std::optional<std::string> workspace_id, rt::CancellationToken run_cancel)
      : app_(std::move(app)),
        request_id_(std::move(request_id)),
        workspace_id_(std::move(workspace_id)),
        run_cancel_(std::move(run_cancel)) {}
  // A copy would carry its own armed flag, and its destruction would cancel the run even after the
  // original was disarmed.
  AbandonedRequestGuard(const AbandonedRequestGuard&) = delete;
  AbandonedRequestGuard& operator=(const AbandonedRequestGuard&) = delete;

  void disarm() { armed_ = false; }

  // The request went away without an answer while the run goes on: nothing
  // will answer, so the request is withdrawn and the run ends.
  boost::asio::awaitable<void> expire_and_stop() {
    // The guard stays armed during the withdrawal: if this coroutine is destroyed while it waits,
    // the destructor still cancels and withdraws. Disarming comes before the cancel because
    // cancelling may tear down the waiting call, and an armed guard would then start a second
    // withdrawal.
    co_await withdraw<Entry>(app_, request_id_, workspace_id_);
    disarm();
    run_cancel_.cancel();
  }

  // The run is cancelled at once and the withdrawal follows in its task. If the request has been
  // taken meanwhile, withdraw finds nothing and stays silent.
  ~AbandonedRequestGuard() {
    if (!armed_) return;
    run_cancel_.cancel();
    rt::spawn(withdraw<Entry>(app_, request_id_, workspace_id_), "withdraw abandoned request");
  }

 private:
  AppHandle app_;
  std::string request_id_;
  std::optional<std::string> workspace_id_;
  rt::CancellationToken run_cancel_;
  bool armed_ = true;
};

std::string no_state() { return std::string(kRequestsNeedState); }

// The wait shared by both registries; the answer, or nothing when
// superseded.
template <class Entry, class... Key>
boost::asio::awaitable<std::expected<std::optional<typename Entry::Outcome>, std::string>>
wait_for_user(AppHandle app, rt::CancellationToken run_cancel, Entry entry,
              rt::OneshotReceiver<typename Entry::Outcome> receiver, Key... key) {
  using Result = std::expected<std::optional<typename Entry::Outcome>, std::string>;
  // Without the services the call fails here, before anything is registered or emitted, and leaves
  // the run's token alone.
  auto services = app.services();
  if (!services) co_return Result(std::unexpected(no_state()));
  auto& registry = Kind<Entry>::registry(*services);
  // Copied before `entry` is moved into the registry, as the events and the guard below still need
  // both.
  const auto request = entry.request;
  const auto workspace_id = entry.workspace_id;

  // Older requests of this run with the same key leave before the new one enters. If two wait in a
  // workspace and one is displaced, the UI gets its resolved event and count 1, then the new
  // request and count 2, provided nothing else changes meanwhile. A displaced entry is announced
  // under its own workspace id, not the new request's.
  auto displaced = co_await registry.take_superseded(entry.run_id, key...);
  for (const auto& d : displaced) {
    Kind<Entry>::resolved(app, d.request_id);
    co_await announce<Entry>(app, *services, d.workspace_id);
  }
  (void)co_await registry.register_entry(request.request_id, std::move(entry));
  // Emitted only after registration, so that an answer sent on seeing the event finds the request.
  Kind<Entry>::request(app, request);
  co_await announce<Entry>(app, *services, workspace_id);

  AbandonedRequestGuard<Entry> guard(app, request.request_id, workspace_id, run_cancel);
  auto outcome = co_await receiver.recv();
  if (outcome) {
    // Superseded arrives as an outcome too, so it disarms the guard just as a decision does, and
    // the run goes on.
    guard.disarm();
    co_return Result(std::move(*outcome));
  }
  // Nothing was received. In a run already cancelled the guard stays armed, and its destructor
  // withdraws the request when this coroutine ends; otherwise the guard withdraws it first and
  // then cancels the run.
  if (run_cancel.is_cancelled()) {
    run_cancel.cancel();
  } else {
    co_await guard.expire_and_stop();
  }
  // The run's cancellation ends the caller's race; this call awaits nothing
  // more once it has cancelled the token, as the race's other side tears
  // down this side's cancellation slot from whichever thread it runs on.
  co_return Result(std::unexpected(std::string("run cancelled")));
}

class RegistryShellApprovals final : public tools::ShellApprovals {
 public:
  boost::asio::awaitable<std::expected<std::vector<SegmentDecision>, std::string>> decide(
      const AppHandle& app, const tools::ToolExecutionContext& context,
      PermissionRequest request) override {
    VELK_CO_TRY(auto answer, co_await await_permission(app, context.run_id, context.cancel_token,
                                                       std::move(request)));
    // The empty optional that stands for a superseded request becomes an error text here, since
    // this interface returns either decisions or a reason.
    if (!answer)
      co_return std::unexpected(
          std::string("Permission request was superseded by a newer request for the same command "
                      "before a decision was made"));
    co_return std::move(*answer);
  }
};

}  // namespace

namespace permissions {

void emit_permission_resolved(const AppHandle& app, const std::string& request_id) {
  emit_logged(app, "permissions://resolved", resolved_payload(request_id), kPermissionsTarget,
              "Failed to emit permission resolved event: {}");
}

void emit_attention(const AppHandle& app, const std::optional<std::string>& workspace_id,
                    std::uint32_t count) {
  emit_logged(app, "permissions://attention", attention_payload(workspace_id, count),
              kPermissionsTarget, "Failed to emit permission attention event: {}");
}

void emit_request(const AppHandle& app, const PermissionRequest& request) {
  emit_logged(app, "permissions://request", json::to_value(request), kShellToolTarget,
              "Failed to emit permission request event: {}");
}

}  // namespace permissions

namespace path_grants {

void emit_path_grant_resolved(const AppHandle& app, const std::string& request_id) {
  emit_logged(app, "path-grants://resolved", resolved_payload(request_id), kPathGrantsTarget,
              "Failed to emit path-grant resolved event: {}");
}

void emit_attention(const AppHandle& app, const std::optional<std::string>& workspace_id,
                    std::uint32_t count) {
  emit_logged(app, "path-grants://attention", attention_payload(workspace_id, count),
              kPathGrantsTarget, "Failed to emit path-grant attention event: {}");
}

void emit_request(const AppHandle& app, const PathGrantRequest& request) {
  emit_logged(app, "path-grants://request", json::to_value(request), kPathGrantsTarget,
              "Failed to emit path-grant request event: {}");
}

}  // namespace path_grants

boost::asio::awaitable<std::expected<std::optional<std::vector<SegmentDecision>>, std::string>>
await_permission(const AppHandle& app, std::string run_id, rt::CancellationToken run_cancel,
                 PermissionRequest request) {
  auto [sender, receiver] = rt::oneshot<PendingApprovalOutcome>();
  // Copied before `request` is moved into the entry; the command is the key by which a later
  // request of the same run displaces this one.
  std::string command = request.command;
  std::optional<std::string> workspace_id = request.workspace_id;
  PendingApproval entry{std::move(run_id), std::move(request), std::move(workspace_id),
                        std::move(sender)};
  VELK_CO_TRY(auto outcome, co_await wait_for_user(app, run_cancel, std::move(entry),
                                                   std::move(receiver), command));
  // A successful wait_for_user carries a value on each path, so the dereference holds. Superseded
  // is turned into the empty optional, and the variant's first alternative holds the decisions.
  if (std::holds_alternative<Superseded>(*outcome))
    co_return std::optional<std::vector<SegmentDecision>>();
  co_return std::optional<std::vector<SegmentDecision>>(std::get<0>(std::move(*outcome)));
}

boost::asio::awaitable<std::expected<std::optional<PathGrantDecision>, std::string>>
await_path_grant(const AppHandle& app, std::string run_id, rt::CancellationToken run_cancel,
                 PathGrantRequest request) {
  auto [sender, receiver] = rt::oneshot<PendingPathGrantOutcome>();
  // Path and access form the key together: a request for the same path with a different access has
  // another key. They are copied because `request` is moved into the entry below.
  std::string path = request.requested_path;
  FilesystemPathAccess access = request.requested_access;
  std::optional<std::string> workspace_id = request.workspace_id;
  std::optional<std::string> agent_id = request.agent_id;
  PendingPathGrant entry{std::move(run_id), std::move(request), std::move(workspace_id),
                         std::move(agent_id), std::move(sender)};
  VELK_CO_TRY(auto outcome, co_await wait_for_user(app, run_cancel, std::move(entry),
                                                   std::move(receiver), path, access));
  // An empty optional means superseded, not refused; a failed wait has already returned as an
  // error above.
  if (std::holds_alternative<Superseded>(*outcome)) co_return std::optional<PathGrantDecision>();
  co_return std::optional<PathGrantDecision>(std::get<0>(std::move(*outcome)));
}

// The object has no state of its own. Pending requests live in the registry reached through the
// AppHandle given to decide, so separate instances work on the same requests when given the same
// application.
std::shared_ptr<tools::ShellApprovals> registry_shell_approvals() {
  return std::make_shared<RegistryShellApprovals>();
}

}  // namespace velk::assistant::approvals
