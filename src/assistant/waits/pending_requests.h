// The two registries of requests that wait for the user: shell commands
// waiting for approval and paths waiting for a grant. Each is one
// rt::AsyncMutex around its maps, created empty at start-up and kept in
// the application state for the life of the process (reached through
// AssistantServices::waiting_approvals and waiting_path_grants); the
// approvals (assistant/approvals/registry.h) put requests in and wait on
// them.
//
// A waiting call parks on a one-shot channel whose sender sits in the
// registry's entry; it receives the user's answer or `Superseded` (a newer
// request of the same run for the same command or path replaced it). An
// entry removed without an answer (purged with its workspace, refused by the
// decision command) drops its sender, and the waiting call sees the channel
// close.
//
// Threads: every operation takes the registry's async mutex for its whole
// body and never awaits anything else while it holds it; no event is
// emitted while it is held.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "assistant/records/path_grant.h"
#include "assistant/records/permission_request.h"
#include "config/execution.h"
#include "config/workspace_config.h"
#include "core/runtime.h"

namespace velk::assistant::waits {

// Waiting requests are counted per workspace; a request without a workspace
// is counted under the absent key. A count that drops to 0 is removed, so no
// stored count is 0.
using PendingCounts = std::unordered_map<std::optional<std::string>, std::uint32_t>;

// The answer a waiting call gets when a newer request displaced its own.
struct Superseded {};

// The request records (assistant/records/), named as the tools name them.
using tools::PathGrantDecision;
using tools::PathGrantRequest;
using tools::PermissionRequest;

// ---- shell-command approvals ------------------------------------------------

using PendingApprovalOutcome = std::variant<std::vector<SegmentDecision>, Superseded>;

struct PendingApproval {
  using Outcome = PendingApprovalOutcome;
  using Request = PermissionRequest;

  std::string run_id;
  PermissionRequest request;
  std::optional<std::string> workspace_id;
  rt::OneshotSender<Outcome> sender;

  // A newer request of the same run displaces this one for the same command
  // line, byte for byte.
  bool displaced_by(const std::string& command) const { return request.command == command; }
};

// ---- path grants ------------------------------------------------------------

using PendingPathGrantOutcome = std::variant<PathGrantDecision, Superseded>;

struct PendingPathGrant {
  using Outcome = PendingPathGrantOutcome;
  using Request = PathGrantRequest;

  std::string run_id;
  PathGrantRequest request;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_id;
  rt::OneshotSender<Outcome> sender;

  bool displaced_by(const std::string& path, FilesystemPathAccess access) const {
    return request.requested_path == path && request.requested_access == access;
  }
};

// ---- the registry -------------------------------------------------------------

// Requests waiting for the user, by request id, with their counts per
// workspace. `Entry` is one waiting request: its run, the request as shown
// to the UI, its workspace (and agent) and the sender the waiting call
// listens on.
template <class Entry>
class PendingRequests {
 public:
  using Request = typename Entry::Request;
  // Told a run id to cancel; the same type as PendingRequestPurger's
  // (app/run_services.h), which the workspace deletion hands in.
  using CancelRun = std::function<bool(std::string_view run_id)>;

  struct Inner {
    std::unordered_map<std::string, Entry> entries;  // by request id
    PendingCounts counts;
  };

  // An entry taken out, with its workspace's count after the removal.
  struct Taken {
    Entry entry;
    std::uint32_t remaining = 0;
  };

  // A request displaced by a newer one of the same run.
  struct Displaced {
    std::string request_id;
    std::optional<std::string> workspace_id;
    std::uint32_t pending_count = 0;  // the workspace's count right after its removal
  };

  PendingRequests() = default;
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;

  // Stores the entry under the id (dropping one already stored there) and
  // answers its workspace's new count.
  boost::asio::awaitable<std::uint32_t> register_entry(std::string request_id, Entry entry) {
    auto inner = co_await inner_.lock();
    if (auto old = inner->entries.find(request_id); old != inner->entries.end()) {
      lower(*inner, old->second.workspace_id);
      inner->entries.erase(old);
    }
    std::uint32_t& count = inner->counts[entry.workspace_id];
    ++count;
    const std::uint32_t now = count;
    inner->entries.insert_or_assign(std::move(request_id), std::move(entry));
    co_return now;
  }

  boost::asio::awaitable<std::optional<Taken>> take(std::string request_id) {
    auto inner = co_await inner_.lock();
    co_return take_locked(*inner, request_id);
  }

  // Takes the entry only when `check` passes on it; a refusal leaves it
  // pending and answers the check's text. Nothing stored: no entry, no text.
  template <class Check>
  boost::asio::awaitable<std::expected<std::optional<Taken>, std::string>> take_checked(
      std::string request_id, Check check) {
    auto inner = co_await inner_.lock();
    auto it = inner->entries.find(request_id);
    if (it == inner->entries.end()) co_return std::optional<Taken>();
    if (auto refused = check(std::as_const(it->second)); !refused)
      co_return std::unexpected(refused.error());
    co_return take_locked(*inner, request_id);
  }

  // Removes every entry of the run that a new request for `key...` displaces
  // (Entry::displaced_by), answering each one's call with Superseded.
  template <class... Key>
  boost::asio::awaitable<std::vector<Displaced>> take_superseded(std::string run_id,
                                                                 const Key&... key) {
    auto inner = co_await inner_.lock();
    std::vector<std::string> ids;
    for (const auto& [id, e] : inner->entries)
      if (e.run_id == run_id && e.displaced_by(key...)) ids.push_back(id);
    std::vector<Displaced> out;
    for (const auto& id : ids) {
      auto taken = take_locked(*inner, id);
      (void)taken->entry.sender.send(typename Entry::Outcome(Superseded{}));
      out.push_back({id, taken->entry.workspace_id, taken->remaining});
    }
    co_return out;
  }

  // Hands `emit` the workspace's count as it stands now, under the lock: a
  // count taken at a change and sent after the lock could overtake a newer
  // one, leaving the page with a stale count; read and sent under it, the
  // last count sent is always the latest. `emit` must only hand the event
  // on, never wait or touch this registry.
  template <class Emit>
  boost::asio::awaitable<void> announce_count(std::optional<std::string> workspace_id, Emit emit) {
    auto inner = co_await inner_.lock();
    const auto c = inner->counts.find(workspace_id);
    emit(c == inner->counts.end() ? std::uint32_t{0} : c->second);
  }

  boost::asio::awaitable<std::vector<Request>> list_for_workspace(std::string workspace_id) {
    auto inner = co_await inner_.lock();
    std::vector<Request> out;
    for (const auto& [id, e] : inner->entries)
      if (e.workspace_id == workspace_id) out.push_back(e.request);
    co_return out;
  }

  // The counts of the requests that have a workspace.
  boost::asio::awaitable<std::map<std::string, std::uint32_t>> counts_snapshot() {
    auto inner = co_await inner_.lock();
    std::map<std::string, std::uint32_t> out;
    for (const auto& [ws, n] : inner->counts)
      if (ws) out.emplace(*ws, n);
    co_return out;
  }

  // Clears the workspace's entries (their calls see their channels close)
  // and its count; `cancel` is called once per distinct run, still under the
  // lock, so it must not touch this registry. The run ids, sorted.
  boost::asio::awaitable<std::vector<std::string>> purge_workspace_canceling_runs(
      std::string workspace_id, CancelRun cancel) {
    std::vector<Entry> dropped;  // released after the lock
    auto inner = co_await inner_.lock();
    std::vector<std::string> runs;
    for (auto it = inner->entries.begin(); it != inner->entries.end();) {
      if (it->second.workspace_id == workspace_id) {
        runs.push_back(it->second.run_id);
        dropped.push_back(std::move(it->second));
        it = inner->entries.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(runs.begin(), runs.end());
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    if (cancel)
      for (const auto& run : runs) (void)cancel(run);
    inner->counts.erase(std::optional<std::string>(workspace_id));
    inner.unlock();
    dropped.clear();
    co_return runs;
  }

 private:
  static void lower(Inner& inner, const std::optional<std::string>& workspace_id,
                    std::uint32_t* left = nullptr) {
    std::uint32_t remaining = 0;
    if (auto c = inner.counts.find(workspace_id); c != inner.counts.end() && c->second > 0) {
      remaining = --c->second;
      if (remaining == 0) inner.counts.erase(c);
    }
    if (left) *left = remaining;
  }

  static std::optional<Taken> take_locked(Inner& inner, const std::string& request_id) {
    auto it = inner.entries.find(request_id);
    if (it == inner.entries.end()) return std::nullopt;
    Taken taken{std::move(it->second), 0};
    inner.entries.erase(it);
    lower(inner, taken.entry.workspace_id, &taken.remaining);
    return taken;
  }

  rt::AsyncGuarded<Inner> inner_;
};

using PendingApprovals = PendingRequests<PendingApproval>;
using PendingPathGrants = PendingRequests<PendingPathGrant>;

}  // namespace velk::assistant::waits
