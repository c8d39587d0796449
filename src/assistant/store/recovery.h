// The session store's share of start-up recovery: runs and tool calls that
// an earlier process left active. Part of the repository; the application
// hands it to the workspace database's open as a recovery step
// (the application's `open_workspace_db`, db::RecoveryStep).
#pragma once

#include <expected>
#include <string>

#include "db/pool.h"

namespace velk::assistant::store {

// Fails every run still queued, running or waiting for a tool, and every
// tool call still pending or running, with "App restarted while running".
// Each statement commits by itself: runs failed before a tool-call failure
// stay failed. The error is "Failed to recover stale runs: {}" or "Failed to
// recover stale tool calls: {}".
// Runs on the blocking pool, on a connection the caller holds.
std::expected<void, std::string> recover_stale_runs(SQLite::Database& db);

}  // namespace velk::assistant::store
