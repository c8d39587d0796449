#include "assistant/repository_recovery.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <optional>

#include "core/ids.h"
#include "core/log.h"

namespace velk::repository {

// Statuses are stored as JSON text, so the quotes are part of the values.
boost::asio::awaitable<std::expected<void, std::string>> recover_stale_runs(
    std::shared_ptr<db::Pool> pool) {
  auto now = now_ms();
  // Both statements in one visit to the blocking pool, each committing by
  // itself: a failed tool-call statement leaves the runs failed. A clean
  // database, the usual case, is only read (see db/recovery.cpp).
  struct Counts {
    int runs = 0;
    int calls = 0;
    std::optional<std::string> failed_calls;  // the runs went through
  };
  auto recover = [now](SQLite::Database& db) {
    Counts counts;
    SQLite::Statement any_runs(db,
                               "SELECT EXISTS (SELECT 1 FROM assistant_runs WHERE status IN "
                               "('\"queued\"', '\"running\"', '\"waiting_for_tool\"'))");
    if (any_runs.executeStep() && any_runs.getColumn(0).getInt() != 0) {
      SQLite::Statement fail(db,
                             "UPDATE assistant_runs SET status = '\"failed\"', "
                             "error = 'App restarted while running', completed_at = ? "
                             "WHERE status IN ('\"queued\"', '\"running\"', '\"waiting_for_tool\"')");
      fail.bind(1, now);
      counts.runs = fail.exec();
    }
    // The completion time stays as it was: the call never completed.
    try {
      SQLite::Statement any_calls(db,
                                  "SELECT EXISTS (SELECT 1 FROM assistant_tool_calls WHERE status IN "
                                  "('\"pending\"', '\"running\"'))");
      if (any_calls.executeStep() && any_calls.getColumn(0).getInt() != 0) {
        counts.calls = db.exec(
            "UPDATE assistant_tool_calls SET status = '\"failed\"', "
            "error = 'App restarted while running' "
            "WHERE status IN ('\"pending\"', '\"running\"')");
      }
    } catch (const SQLite::Exception& e) {
      counts.failed_calls = db::Error::from(e).message;
    }
    return counts;
  };
  auto done = co_await pool->run(recover);
  if (!done) {
    co_return std::unexpected(
        fmt::format("Failed to recover stale runs: {}", done.error().message));
  }
  if (done->failed_calls) {
    co_return std::unexpected(
        fmt::format("Failed to recover stale tool calls: {}", *done->failed_calls));
  }
  if (done->runs + done->calls > 0) {
    log::info("velk_lib::assistant::repository",
              fmt::format("Recovered {} stale runs and {} stale tool calls from previous session",
                          done->runs, done->calls));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace velk::repository
