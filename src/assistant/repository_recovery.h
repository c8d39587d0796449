// The session store's share of start-up recovery: runs and tool calls that
// an earlier process left active. Part of the repository, called only by the
// workspace database's open (db/workspace_db.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "db/pool.h"

namespace velk::repository {

// Fails every run still queued, running or waiting for a tool, and every
// tool call still pending or running, with "App restarted while running".
// Each statement commits by itself: runs failed before a tool-call failure
// stay failed. The error is "Failed to recover stale runs: {}" or "Failed to
// recover stale tool calls: {}".
boost::asio::awaitable<std::expected<void, std::string>> recover_stale_runs(
    std::shared_ptr<db::Pool> pool);
// The same on a connection the caller holds, on the blocking pool.
std::expected<void, std::string> recover_stale_runs(SQLite::Database& db);

}  // namespace velk::repository
