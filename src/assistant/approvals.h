// The two process-wide registries of requests that wait for the user: shell
// commands waiting for approval and paths waiting for a grant. Each is one
// rt::AsyncMutex around its maps, created empty at start-up and kept in
// AppState for the life of the process; the request and decision operations
// come with the approvals themselves.
//
// Threads: every operation takes the registry's async mutex for its whole
// body, and no event is emitted while it is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/runtime.h"

namespace velk::assistant::approvals {

// Waiting requests are counted per workspace; a request without a workspace
// is counted under the absent key. A count that drops to 0 is removed, so no
// stored count is 0.
using PendingCounts = std::unordered_map<std::optional<std::string>, std::uint32_t>;

// Requests waiting for the user, by request id, with their counts per
// workspace. `Entry` is one waiting request: its run, the request as shown
// to the UI, its workspace (and agent) and the sender the waiting call
// listens on; filled in by the approvals and the path grants.
template <class Entry>
class PendingRequests {
 public:
  struct Inner {
    std::unordered_map<std::string, Entry> entries;  // by request id
    PendingCounts counts;
  };

  PendingRequests() = default;
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;

 private:
  rt::AsyncGuarded<Inner> inner_;
};

struct PendingApproval {};   // a shell command waiting for the user's decisions
struct PendingPathGrant {};  // a path waiting for the user's grant

using PendingApprovals = PendingRequests<PendingApproval>;
using PendingPathGrants = PendingRequests<PendingPathGrant>;

}  // namespace velk::assistant::approvals
