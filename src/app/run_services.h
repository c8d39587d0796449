// What the workspace commands need of two subsystems that own it: the run
// registry's cancellation (the engine's, assistant/run_registry.h) and the
// purge of a workspace's waiting requests (the approvals'). AppState holds
// one of each. Until the approvals replace theirs, the purge stand-in below
// answers as an empty registry would: no request ever waits, so it purges
// nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// The process-wide registry of running runs, as far as cancelling goes.
class RunCanceller {
 public:
  virtual ~RunCanceller() = default;
  // Cancels the token of the registered run with this id and answers true;
  // false when no run with the id is registered. Any thread; never waits.
  virtual bool cancel_run(std::string_view run_id) = 0;
  // Whether a run with this id is registered now.
  virtual bool is_registered(std::string_view run_id) const = 0;
};

// One registry of requests waiting for the user (shell approvals or path
// grants), as far as a deleted workspace goes.
class PendingRequestPurger {
 public:
  using CancelRun = std::function<bool(std::string_view run_id)>;

  virtual ~PendingRequestPurger() = default;
  // Under the registry's lock: collects the workspace's requests and the
  // distinct ids of the runs they wait for (sorted), calls `cancel` once per
  // run id, removes the requests (their waiting calls see the channel close)
  // and the workspace's pending count, and answers the run ids. No event.
  virtual boost::asio::awaitable<std::vector<std::string>> purge_workspace_canceling_runs(
      std::string workspace_id, CancelRun cancel) = 0;
};

}  // namespace velk
