#include "db/recovery.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/ids.h"
#include "core/log.h"

namespace velk::db {

boost::asio::awaitable<std::expected<void, std::string>> sweep_orphaned_running_state(
    std::shared_ptr<Pool> pool) {
  auto now = now_ms();
  // A named closure, not a temporary, in the co_await (g++ 12, see
  // core/runtime.h).
  auto fail_tasks = [now](SQLite::Database& db) {
    // This table keeps its status as a bare word, not JSON text. A clean
    // database, the usual case, is only read: no write lock, no wait on
    // another writer, and the file stays as it was.
    SQLite::Statement any(db, "SELECT EXISTS (SELECT 1 FROM workspace_tasks WHERE status = 'running')");
    if (any.executeStep() && any.getColumn(0).getInt() == 0) return 0;
    SQLite::Statement sweep(db,
                            "UPDATE workspace_tasks SET status = 'failed', "
                            "error = COALESCE(error, 'task interrupted by app restart'), "
                            "updated_at = ?, completed_at = ? WHERE status = 'running'");
    sweep.bind(1, now);
    sweep.bind(2, now);
    return sweep.exec();
  };
  auto changed = co_await pool->run(fail_tasks);
  if (!changed) {
    co_return std::unexpected(
        fmt::format("Failed to sweep orphaned workspace_tasks: {}", changed.error().message));
  }
  if (*changed > 0) {
    log::info(
        "velk_lib::db",
        fmt::format("Marked {} workspace_tasks as failed (orphaned 'running' state from previous "
                    "app session)",
                    *changed));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace velk::db
