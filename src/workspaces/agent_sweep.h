// One edit of the agents of every workspace, as the deletion of something
// agents select (a skill source, an MCP server) needs it. Each workspace is
// first checked read-only, so a workspace whose agents hold nothing of the
// deleted item is left alone whoever has it open; only the others have their
// database opened (its lock is what lets this instance change the workspace)
// and are changed under UPDATE_LOCK, then their index entry refreshed.
//
// A workspace open in another instance always stops the sweep with the
// open's sentence ("Workspace {root} is open in another VELK instance.").
// Other failures follow the sweep's rule: skipped with a warning, or the
// end of the sweep with that failure's text (workspaces before it stay
// changed).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/workspace_config.h"
#include "workspaces/services.h"

namespace velk::workspaces {

enum class SweepFailure {
  SkipAndLog,  // a workspace that does not load or open is logged and left out
  Stop,        // the first failure ends the sweep with its text
};

struct AgentSweep {
  // Changes the configuration, stamping what it changed with `now` (Unix
  // milliseconds); true when anything changed. The read-only check runs it
  // on a copy that is dropped.
  std::function<bool(WorkspaceConfig&, std::int64_t now)> edit;
  SweepFailure on_failure = SweepFailure::Stop;
  std::string_view log_target;  // for skipped workspaces
};

// In the index's recency order. Errors: "Workspace index lock error: {}",
// the open's sentence, and, under Stop, a load, open or save failure.
boost::asio::awaitable<std::expected<void, std::string>> sweep_workspace_agents(
    std::shared_ptr<WorkspaceServices> services, AgentSweep sweep);

}  // namespace velk::workspaces
