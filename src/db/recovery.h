// Start-up recovery of the work an earlier process left behind: every row
// still in an active state when a database is opened is taken to be
// orphaned and marked failed. Runs inside the open, before the pool is
// shared (see workspace_db.h).
#pragma once

#include <expected>
#include <string>

#include "db/pool.h"

namespace velk::db {

// Fails the delegated workspace tasks left 'running' or 'queued' (nothing
// starts a queued task after a restart), keeping an error they already
// carry. The error is "Failed to sweep orphaned workspace_tasks: {}".
// Runs on the blocking pool, on a connection the caller holds: the open runs
// it in the job that migrated the database.
std::expected<void, std::string> sweep_orphaned_running_state(SQLite::Database& db);

}  // namespace velk::db
