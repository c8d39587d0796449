#include "db/recovery.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/ids.h"
#include "core/log.h"
#include "db/error.h"

namespace velk::db {

std::expected<void, std::string> sweep_orphaned_running_state(SQLite::Database& db) {
  const auto now = now_ms();
  int changed = 0;
  try {
    // This table keeps its status as a bare word, not JSON text. A queued
    // task is failed too: only the process that queued it would start it. A clean
    // database, the usual case, is only read: no write lock, no wait on
    // another writer, and the file stays as it was.
    SQLite::Statement any(
        db, "SELECT EXISTS (SELECT 1 FROM workspace_tasks WHERE status IN ('running', 'queued'))");
    if (any.executeStep() && any.getColumn(0).getInt() != 0) {
      SQLite::Statement sweep(
          db,
          "UPDATE workspace_tasks SET status = 'failed', "
          "error = COALESCE(error, 'task interrupted by app restart'), "
          "updated_at = ?, completed_at = ? WHERE status IN ('running', 'queued')");
      sweep.bind(1, now);
      sweep.bind(2, now);
      changed = sweep.exec();
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(
        fmt::format("Failed to sweep orphaned workspace_tasks: {}", Error::from(e).message));
  }
  if (changed > 0) {
    log::info(
        kLogTarget,
        fmt::format("Marked {} workspace_tasks as failed (orphaned 'running' state from previous "
                    "app session)",
                    changed));
  }
  return {};
}

}  // namespace velk::db
